// The folder settings and environment of the server's Gemini processes.
#include "quroui_ai_agent/factory/gemini_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t entries_of(const fs::path& dir) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  return entries;
}

TEST(GeminiEnv, FolderSettingsTurnSessionCleanupOffAndNeverReplaceAFileFoundThere) {
  testkit::TempDir dir("gemini_env");
  const fs::path workspace = dir.path() / "data" / "conversations" / "c1";
  ASSERT_FALSE(write_gemini_workspace_settings(workspace));
  const fs::path file = gemini_workspace_settings_path(workspace);
  ASSERT_TRUE(fs::is_regular_file(file));
  // What Gemini CLI reads: general.sessionRetention.enabled, false.
  auto parsed = base::parse_json(read_all(file));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value["general"]["sessionRetention"]["enabled"], base::Json(false));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entries_of(file.parent_path()), 1u) << "a staged copy stayed behind";

  // A file that is there already, even a broken one, is not the server's
  // to replace; a link is not followed.
  { std::ofstream(file, std::ios::trunc) << "{\"general\":"; }
  ASSERT_FALSE(write_gemini_workspace_settings(workspace));
  EXPECT_EQ(read_all(file), "{\"general\":");
  const fs::path other = dir.path() / "other";
  fs::create_directories(other / ".gemini");
  const fs::path outside = dir.path() / "outside.json";
  fs::create_symlink(outside, gemini_workspace_settings_path(other));
  ASSERT_FALSE(write_gemini_workspace_settings(other));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(entries_of(other / ".gemini"), 1u);
}

// Gemini CLI however the user registered it; nothing else is taken for it.
TEST(GeminiEnv, GeminiCliIsKnownByItsBackendItsProgramOrItsOwnName) {
  struct Case {
    const char* name;
    std::string backend;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string_view> agent_info;
    bool gemini;
  };
  const Case cases[] = {
      {"the built-in row", "gemini", "/usr/bin/gemini", {"--experimental-acp"}, {}, true},
      {"node and the bundle",
       "custom",
       "/opt/node/bin/node",
       {"/home/u/.npm/node_modules/@google/gemini-cli/bundle/gemini.js", "--acp"},
       {},
       true},
      {"node with options first", "custom", "node", {"--no-warnings", "/x/gemini.js"}, {}, true},
      {"npx and the package",
       "custom",
       "npx",
       {"-y", "@google/gemini-cli@0.72.0", "--acp"},
       {},
       true},
      {"gemini on PATH", "custom", "gemini", {"--acp"}, {}, true},
      {"a wrapper naming itself", "custom", "/home/u/bin/my-agent", {}, "gemini-cli", true},
      {"a model named gemini", "custom", "/usr/bin/other-agent", {"--model", "gemini"}, {}, false},
      {"a script beside it", "custom", "node", {"/x/gemini-helper.js"}, {}, false},
      {"a package of the same family", "custom", "npx", {"@google/gemini-cli-core"}, {}, false},
      {"another agent's name", "claude", "claude-code-acp", {}, "claude-code", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_gemini_cli(c.backend, c.program, c.args, c.agent_info), c.gemini) << c.name;
  }
}

TEST(GeminiEnv, OnlyAFolderInsideTheDataDirectoryCountsAsTheServers) {
  const fs::path data = "/home/u/.quroui";
  struct Case {
    const char* workspace;
    bool inside;
  };
  const Case cases[] = {
      {"/home/u/.quroui/conversations/acp-temp-1", true},
      {"/home/u/.quroui/conversations/acp-temp-1/", true},
      {"/home/u/.quroui/a/../conversations/x", true},
      {"/home/u/project", false},
      // A neighbour whose name starts the same is not inside.
      {"/home/u/.quroui-other/x", false},
      {"/home/u/.quroui/../project", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    EXPECT_EQ(path_is_within(c.workspace, data), c.inside);
  }
  EXPECT_FALSE(path_is_within("/home/u/.quroui/x", ""));
}

TEST(GeminiEnv, TheEnvironmentFileIsTheFirstOnTheWayUpThenTheHomeFolders) {
  testkit::TempDir dir("gemini_env_file");
  const fs::path root = fs::canonical(dir.path());
  const fs::path ws = root / "a" / "b" / "ws";
  const fs::path home = root / "home";
  fs::create_directories(ws);
  fs::create_directories(home / ".gemini");
  const auto touch = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "GEMINI_API_KEY=x\n";
  };
  // Only the part of the walk inside the test's folder is the test's: a
  // file found above it belongs to the machine.
  const auto found = [&]() -> std::string {
    const auto file = gemini_env_file(ws, home);
    if (!file || !file->string().starts_with(root.string())) return "";
    return file->lexically_relative(root).string();
  };
  EXPECT_EQ(found(), "");
  touch(home / ".env");
  const bool machine_has_one = gemini_env_file(ws, fs::path()).has_value();
  if (!machine_has_one) EXPECT_EQ(found(), "home/.env");
  touch(home / ".gemini" / ".env");
  if (!machine_has_one) EXPECT_EQ(found(), "home/.gemini/.env");
  touch(root / "a" / ".env");
  EXPECT_EQ(found(), "a/.env");
  touch(root / "a" / "b" / ".gemini" / ".env");
  EXPECT_EQ(found(), "a/b/.gemini/.env");
  touch(ws / ".env");
  EXPECT_EQ(found(), "a/b/ws/.env");
}

}  // namespace
}  // namespace quroui::ai_agent
