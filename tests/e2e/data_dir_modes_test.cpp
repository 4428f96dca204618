// Who may read what the server keeps in its data directory: the logs, the
// runtime folder with the agent process registry, and the state files are
// the user's alone (folders 0700, files 0600), whatever umask the host
// started the server with, and entries an earlier run left open to others
// are tightened at start without losing their content.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "server_process.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"

namespace e2e {
namespace data_dir_modes_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using quroui::testkit::ScopedUmask;

// The permission bits of `path` as "0644", or "missing".
std::string mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& path, std::string_view text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Every regular file directly in `dir`, with its mode.
std::vector<std::pair<std::string, std::string>> file_modes(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> modes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) modes.emplace_back(entry.path().string(), mode_of(entry.path()));
  }
  return modes;
}

class DataDirModes : public ChatFixture {
 protected:
  fs::path extensions_ = dir_ / "extensions";
  ScopedEnv extensions_path_{"QUROUI_EXTENSIONS_PATH", extensions_.string()};
};

// A run that writes every kind of private file: the logs, the registry (a
// conversation's agent), the extension states (a switch) and the custom
// skill paths (an added folder), under the most permissive umask there is.
TEST_F(DataDirModes, WhatTheServerWritesIsOwnerOnlyWhateverTheUmask) {
  put_file(extensions_ / "demo" / "quro-extension.json", R"({"name":"demo","version":"1.0.0"})",
           fs::perms(0644));
  fs::create_directories(dir_ / "extra-skills");
  const fs::path registry = data_ / "runtime" / "agent-process-registry.json";
  {
    ScopedUmask permissive(0);
    start();
    if (HasFatalFailure()) return;
    auto ws = listen();
    const std::string id = chat_with(
        "modes-agent",
        {{"methods",
          {{"session/prompt",
            Json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}});
    ASSERT_FALSE(id.empty());
    auto sent = send_text(id, "hello");
    ASSERT_EQ(sent.status, 202) << sent.body;
    bool completed = false;
    read_turn(ws, id, std::chrono::seconds(30), &completed);
    EXPECT_TRUE(completed) << server_->err();
    EXPECT_TRUE(eventually([&] { return fs::exists(registry); }));

    auto off = call("POST", "/api/extensions/disable", R"({"name":"demo"})");
    EXPECT_EQ(off.status, 200) << off.body;
    auto added = call("POST", "/api/skills/external-paths",
                      Json{{"name", "Extra"}, {"path", (dir_ / "extra-skills").string()}}.dump());
    EXPECT_EQ(added.status, 200) << added.body;
    // The shutdown writes the extension states still waiting for their delay.
    EXPECT_EQ(server_->stop(), 0);
  }

  EXPECT_EQ(mode_of(data_ / "logs"), "0700");
  EXPECT_EQ(mode_of(data_ / "runtime"), "0700");
  const auto logs = file_modes(data_ / "logs");
  EXPECT_EQ(logs.size(), 2u);  // the backend's and the engine's file of today
  for (const auto& [path, mode] : logs) EXPECT_EQ(mode, "0600") << path;
  for (const auto& [path, mode] : file_modes(data_ / "runtime")) EXPECT_EQ(mode, "0600") << path;
  for (const fs::path& file : {registry, data_ / "extension-states.json",
                               data_ / "custom-skill-paths.json", data_ / "pellix-backend.db"}) {
    EXPECT_EQ(mode_of(file), "0600") << file;
  }
  EXPECT_NE(text_of(data_ / "extension-states.json").find("\"enabled\": false"), std::string::npos);
  EXPECT_NE(text_of(data_ / "custom-skill-paths.json").find("extra-skills"), std::string::npos);
}

// What an earlier run (or an older version, or a host's umask) left open
// to everyone is tightened when the server starts, content untouched.
TEST(DataDirModesAtStart, LooseEntriesOfAnEarlierRunAreTightened) {
  TempDir dir("e2e-modes-start");
  const fs::path data = dir.path() / "data";
  const std::string old_log = R"({"message":"an earlier day"})"
                              "\n";
  const std::string registry = "{\n  \"version\": 1,\n  \"processes\": []\n}";
  // In the form the server writes it: the extension start-up may save the
  // states again while the test reads (later on a loaded machine).
  const std::string states = "{\n  \"version\": 1,\n  \"extensions\": {}\n}";
  const std::string skill_paths = R"([{"name":"Mine","path":"/nowhere/skills"}])";
  put_file(data / "logs" / "2001-02-03.pellixcore.log", old_log, fs::perms(0644));
  put_file(data / "logs" / "2001-02-03.qurors.log", old_log, fs::perms(0666));
  put_file(data / "runtime" / "agent-process-registry.json", registry, fs::perms(0644));
  put_file(data / "extension-states.json", states, fs::perms(0644));
  put_file(data / "custom-skill-paths.json", skill_paths, fs::perms(0664));
  fs::permissions(data / "logs", fs::perms(0755));
  fs::permissions(data / "runtime", fs::perms(0777));

  auto server = ServerProcess::local(data);
  EXPECT_EQ(server.get("/health").status, 200);

  EXPECT_EQ(mode_of(data / "logs"), "0700");
  EXPECT_EQ(mode_of(data / "runtime"), "0700");
  const std::pair<fs::path, std::string> files[] = {
      {data / "logs" / "2001-02-03.pellixcore.log", old_log},
      {data / "logs" / "2001-02-03.qurors.log", old_log},
      {data / "runtime" / "agent-process-registry.json", registry},
      {data / "extension-states.json", states},
      {data / "custom-skill-paths.json", skill_paths},
  };
  for (const auto& [path, text] : files) {
    EXPECT_EQ(mode_of(path), "0600") << path;
    EXPECT_EQ(text_of(path), text) << path;
  }
  for (const auto& [path, mode] : file_modes(data / "logs")) EXPECT_EQ(mode, "0600") << path;
  EXPECT_EQ(server.stop(), 0);
}

// A log directory named on the command line is the server's to lock only
// when the server creates it; one that exists may be shared, and keeps its
// mode, while the server's own files in it are still 0600.
TEST(DataDirModesAtStart, AGivenLogDirIsOwnerOnlyWhenTheServerCreatesIt) {
  TempDir dir("e2e-modes-log-dir");
  ScopedUmask usual(022);
  const fs::path created = dir.path() / "new" / "logs";
  const fs::path shared = dir.path() / "shared-logs";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755));
  const std::pair<const char*, fs::path> runs[] = {{"data-created", created},
                                                   {"data-shared", shared}};
  for (const auto& [data, log_dir] : runs) {
    auto server = ServerProcess::local(dir.path() / data, {"--log-dir", log_dir.string()});
    EXPECT_EQ(server.get("/health").status, 200);
    EXPECT_EQ(server.stop(), 0);
    const auto logs = file_modes(log_dir);
    EXPECT_EQ(logs.size(), 2u) << log_dir;
    for (const auto& [path, mode] : logs) EXPECT_EQ(mode, "0600") << path;
  }
  EXPECT_EQ(mode_of(created), "0700");
  EXPECT_EQ(mode_of(shared), "0755");
}

}  // namespace data_dir_modes_e2e
}  // namespace e2e
