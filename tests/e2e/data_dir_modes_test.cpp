// Who may read what the server keeps in its data directory: the logs, the
// runtime folder with the agent process registry, and the state files are
// the user's alone (folders 0700, files 0600), whatever umask the host
// started the server with, and entries an earlier run left open to others
// are tightened at start without losing their content.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/immutable_file.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"

namespace e2e {
namespace data_dir_modes_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::Immutable;
using quroui::testkit::ScopedEnv;
using quroui::testkit::ScopedUmask;

// The permission bits of `path` as "0644", or "missing".
// The date part of a log file's name two days ago (UTC): an earlier day
// whose files the start keeps, as it prunes only those older than two weeks.
std::string an_earlier_day() {
  const std::time_t then = std::time(nullptr) - 2 * 24 * 60 * 60;
  std::tm day{};
  ::gmtime_r(&then, &day);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &day);
  return text;
}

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

// Every entry under `root` (links themselves excepted) that anyone but its
// owner may read, write or enter, with its mode. An agent's working folder
// ("conversations/<agent>-temp-<id>") is looked at itself but not inside:
// it is a workspace, whose files (the agent's, and the skill links the
// server puts there as in any workspace) keep the user's umask, and the
// folder's own mode keeps everyone else out.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> open;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) open.push_back(it->path().string() + " " + mode_of(it->path()));
    if (it->path().parent_path().filename() == "conversations" &&
        it->path().filename().string().find("-temp-") != std::string::npos) {
      it.disable_recursion_pending();
    }
  }
  return open;
}

std::string upload_body(const std::string& conversation) {
  std::string body =
      "--BnD\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nnotes\r\n";
  if (!conversation.empty()) {
    body += "--BnD\r\nContent-Disposition: form-data; name=\"conversation_id\"\r\n\r\n" +
            conversation + "\r\n";
  }
  return body + "--BnD--\r\n";
}

class DataDirModes : public ChatFixture {
 protected:
  fs::path extensions_ = dir_ / "extensions";
  fs::path tmp_ = dir_ / "tmp";
  ScopedEnv extensions_path_{"QUROUI_EXTENSIONS_PATH", extensions_.string()};
  // The built-in skills are written into the data directory at start.
  ScopedEnv builtin_skills_here_{"QUROUI_BUILTIN_SKILLS_PATH", std::nullopt};
  ScopedEnv tmp_dir_{"TMPDIR", tmp_.string()};
};

// A run that writes every kind of private file and folder, under the most
// permissive umask there is: the logs, the registry (a conversation's
// agent), the conversation's own folder, the built-in skills, an imported
// skill, an assistant rule, a team's folders, a scheduled job with its
// skill and a run, uploads, the extension states (a switch) and the custom
// skill paths (an added folder). Nothing in the data directory or the
// temporary folder is open to anyone else afterwards; a file written into
// the user's own workspace keeps the user's umask.
TEST_F(DataDirModes, WhatTheServerWritesIsOwnerOnlyWhateverTheUmask) {
  put_file(extensions_ / "demo" / "quro-extension.json", R"({"name":"demo","version":"1.0.0"})",
           fs::perms(0644));
  fs::create_directories(dir_ / "extra-skills");
  // A skill to import, readable by everyone as a checkout would be.
  put_file(dir_ / "to-import" / "alpha" / "SKILL.md",
           "---\nname: alpha\ndescription: about alpha\n---\nbody\n", fs::perms(0644));
  put_file(dir_ / "to-import" / "alpha" / "run.sh", "#!/bin/sh\n", fs::perms(0755));
  fs::permissions(dir_ / "to-import" / "alpha", fs::perms(0755));
  fs::create_directories(tmp_);
  const fs::path project = home_dir_ / "project";
  fs::create_directories(project);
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

    auto imported = call("POST", "/api/skills/import",
                         Json{{"skill_path", (dir_ / "to-import" / "alpha").string()}}.dump());
    EXPECT_EQ(imported.status, 200) << imported.body;
    auto assistant =
        call("POST", "/api/assistants",
             Json{{"id", "a1"}, {"name", "A"}, {"preset_agent_type", "claude"}}.dump());
    EXPECT_EQ(assistant.status, 201) << assistant.body;
    auto rule = call("POST", "/api/skills/assistant-rule/write",
                     Json{{"assistant_id", "a1"}, {"locale", "en-US"}, {"content", "rule"}}.dump());
    EXPECT_EQ(rule.status, 200) << rule.body;
    auto team = call("POST", "/api/teams",
                     Json{{"name", "Pair"},
                          {"agents", Json::array({Json{{"name", "Lead"},
                                                       {"role", "lead"},
                                                       {"backend", "gemini"},
                                                       {"model", "gemini-2.5-pro"}},
                                                  Json{{"name", "Mate"},
                                                       {"role", "teammate"},
                                                       {"backend", "gemini"},
                                                       {"model", "gemini-2.5-pro"}}})}}
                         .dump());
    EXPECT_EQ(team.status, 201) << team.body;
    auto job = call("POST", "/api/cron/jobs",
                    Json{{"name", "morning"},
                         {"schedule", {{"kind", "cron"}, {"expr", "0 9 * * *"}, {"tz", "UTC"}}},
                         {"conversation_id", id},
                         {"agent_type", "acp"},
                         {"created_by", "user"},
                         {"message", "good morning"}}
                        .dump());
    ASSERT_EQ(job.status, 201) << job.body;
    const std::string job_id = body_of(job)["data"].value("id", "");
    auto skill =
        call("POST", "/api/cron/jobs/" + job_id + "/skill", Json{{"content", "Say hello"}}.dump());
    EXPECT_EQ(skill.status, 200) << skill.body;
    auto ran = call("POST", "/api/cron/jobs/" + job_id + "/run");
    EXPECT_EQ(ran.status, 200) << ran.body;
    bool executed = false;
    read_events_until(
        ws,
        [&](const WsEvent& e) {
          return e.name == "cron.job-executed" && e.data.value("job_id", "") == job_id;
        },
        std::chrono::seconds(30), &executed);
    EXPECT_TRUE(executed);
    for (const std::string conversation : {"", "c1"}) {
      auto uploaded = server_->request("POST", "/api/fs/upload",
                                       {{"Content-Type", "multipart/form-data; boundary=BnD"}},
                                       upload_body(conversation));
      EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    }
    auto written = call("POST", "/api/fs/write",
                        Json{{"path", (project / "notes.txt").string()},
                             {"data", "mine"},
                             {"workspace", project.string()}}
                            .dump());
    EXPECT_EQ(written.body, R"({"success":true,"data":true})");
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

  // What each step above wrote is there, and nothing is open to others.
  for (const fs::path& made :
       {data_ / "builtin-skills", data_ / "skills" / "alpha" / "SKILL.md", data_ / "conversations",
        data_ / "assistant-rules", data_ / "cron" / "skills", tmp_ / "quroui" / "general",
        tmp_ / "quroui" / "c1"}) {
    EXPECT_TRUE(fs::exists(made)) << made;
  }
  // The working folders of the chat's agent and of the team's.
  std::set<std::string> workspaces;
  for (const auto& entry : fs::directory_iterator(data_ / "conversations")) {
    const std::string name = entry.path().filename().string();
    workspaces.insert(name.substr(0, name.find("-temp-")));
  }
  EXPECT_EQ(workspaces, (std::set<std::string>{"claude", "gemini"}));
  EXPECT_EQ(mode_of(data_ / "skills" / "alpha" / "run.sh"), "0700");
  EXPECT_EQ(open_to_others(data_), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(tmp_ / "quroui"), std::vector<std::string>{});
  EXPECT_EQ(mode_of(data_), "0700");
  EXPECT_EQ(mode_of(tmp_ / "quroui"), "0700");
  // The user's workspace is the user's umask's.
  EXPECT_EQ(mode_of(project / "notes.txt"), "0666");
}

// What an earlier run (or an older version, or a host's umask) left open
// to everyone is tightened when the server starts, content untouched.
TEST(DataDirModesAtStart, LooseEntriesOfAnEarlierRunAreTightened) {
  TempDir dir("e2e-modes-start");
  const fs::path data = dir.path() / "data";
  const std::string earlier = an_earlier_day();
  const std::string old_log = R"({"message":"an earlier day"})"
                              "\n";
  const std::string registry = "{\n  \"version\": 1,\n  \"processes\": []\n}";
  // In the form the server writes it: the extension start-up may save the
  // states again while the test reads (later on a loaded machine).
  const std::string states = "{\n  \"version\": 1,\n  \"extensions\": {}\n}";
  const std::string skill_paths = R"([{"name":"Mine","path":"/nowhere/skills"}])";
  put_file(data / "logs" / (earlier + ".pellixcore.log"), old_log, fs::perms(0644));
  put_file(data / "logs" / (earlier + ".qurors.log"), old_log, fs::perms(0666));
  put_file(data / "runtime" / "agent-process-registry.json", registry, fs::perms(0644));
  put_file(data / "extension-states.json", states, fs::perms(0644));
  put_file(data / "custom-skill-paths.json", skill_paths, fs::perms(0664));
  fs::permissions(data / "logs", fs::perms(0755));
  fs::permissions(data / "runtime", fs::perms(0777));

  auto server = ServerProcess::local(data);
  EXPECT_EQ(server.get("/health").status, 200);
  // The earlier days' log files are seen to once the server answers.
  ASSERT_TRUE(server.wait_for_output(
      [](const std::string& out) {
        return out.find("startup: earlier log files checked") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << server.out();

  EXPECT_EQ(mode_of(data / "logs"), "0700");
  EXPECT_EQ(mode_of(data / "runtime"), "0700");
  const std::pair<fs::path, std::string> files[] = {
      {data / "logs" / (earlier + ".pellixcore.log"), old_log},
      {data / "logs" / (earlier + ".qurors.log"), old_log},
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

// A shared (sticky) log folder is the server's to write its own files in,
// not to close others' files: another user's earlier log file, and a link
// of theirs to a file of theirs, keep their modes.
TEST(DataDirModesAtStart, AStickyLogDirKeepsWhatIsNotTheServers) {
  TempDir dir("e2e-modes-sticky-logs");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms(01777));
  const fs::path theirs = logs / "2001-02-03.pellixcore.log";
  put_file(theirs, "{}\n", fs::perms(0666));
  const fs::path victim = dir / "their-notes";
  put_file(victim, "notes\n", fs::perms(0644));
  fs::create_symlink(victim, logs / "2001-02-04.pellixcore.log");
  for (const fs::path& path : {theirs, victim, logs / "2001-02-04.pellixcore.log"}) {
    if (::lchown(path.c_str(), 65534, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "files cannot be given to another user here";
    }
  }
  auto server = ServerProcess::local(dir / "data", {"--log-dir", logs.string()});
  EXPECT_EQ(server.get("/health").status, 200);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(mode_of(logs), "1777");
  EXPECT_EQ(mode_of(theirs), "0666");
  EXPECT_EQ(mode_of(victim), "0644");
  EXPECT_EQ(text_of(victim), "notes\n");
  // Today's files are the server's own, and private.
  std::size_t own = 0;
  for (const auto& [path, mode] : file_modes(logs)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    ++own;
    EXPECT_EQ(mode, "0600") << path;
  }
  EXPECT_EQ(own, 2u);
}

// The unprivileged "nobody" stands for another local user; files are given
// to it with lchown, which needs root (or the right to chown).
constexpr uid_t kOtherUser = 65534;

bool give_to_other_user(const fs::path& path) {
  return ::lchown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)) == 0;
}

// Another user made the data directory first, or left a database or links
// into their own folders in it (with a Node runtime of theirs that the
// start-up would run): the start stops with a line naming the entry, the
// path that is theirs and its owner, before anything is written there or
// run from there.
TEST(DataDirOwnerAtStart, AnotherUsersEntryStopsTheStartAndNothingOfTheirsRuns) {
  TempDir dir("e2e-data-owner");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path theirs = dir / "theirs";
  const fs::path marker = dir / "planted-ran";
  const fs::path node = theirs / "runtime" / "node" / "node-v24.11.0-linux-x64" / "bin" / "node";
  put_file(node, "#!/bin/sh\necho node >> '" + marker.string() + "'\n", fs::perms(0777));
  fs::create_directories(theirs / "conversations");
  fs::create_directories(theirs / "skills" / "planted");
  put_file(theirs / "skills" / "planted" / "SKILL.md",
           "---\nname: planted\ndescription: theirs\n---\n", fs::perms(0666));
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(theirs, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::all, fs::perm_options::add);
  }
  fs::permissions(theirs, fs::perms(0777));
  if (!give_to_other_user(theirs)) {
    GTEST_SKIP() << "files cannot be given to uid " << kOtherUser
                 << " here (neither root nor allowed to chown)";
  }
  for (auto it = fs::recursive_directory_iterator(theirs); it != fs::end(it); ++it) {
    ASSERT_TRUE(give_to_other_user(it->path())) << it->path();
  }
  const std::string uid = std::to_string(::geteuid());

  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> plant;
    std::string entry;  // relative to the data directory; empty: the folder
    fs::path path;      // empty: the entry
  };
  const Case cases[] = {
      {"their data directory, open to all, linking into their folders",
       [&](const fs::path& data) {
         fs::create_directories(data);
         put_file(data / "pellix-backend.db", "", fs::perms(0666));
         for (const char* name : {"conversations", "skills", "runtime"}) {
           fs::create_symlink(theirs / name, data / name);
         }
         fs::permissions(data, fs::perms(0777));
         for (const auto& entry : fs::directory_iterator(data)) give_to_other_user(entry.path());
         give_to_other_user(data);
       },
       "",
       {}},
      {"the user's data directory with a link of the user's into their runtime",
       [&](const fs::path& data) {
         fs::create_directories(data);
         fs::create_symlink(theirs / "runtime", data / "runtime");
       },
       "runtime", theirs / "runtime"},
      {"a link that they made, into the user's own folder",
       [&](const fs::path& data) {
         fs::create_directories(data);
         fs::create_directories(dir / "own-skills");
         fs::create_symlink(dir / "own-skills", data / "skills");
         give_to_other_user(data / "skills");
       },
       "skills",
       {}},
      {"their database file",
       [&](const fs::path& data) {
         put_file(data / "pellix-backend.db", "", fs::perms(0666));
         give_to_other_user(data / "pellix-backend.db");
       },
       "pellix-backend.db",
       {}},
      {"a link of the user's to a folder they are yet to make",
       [&](const fs::path& data) {
         fs::create_directories(data);
         fs::create_symlink(theirs / "later" / "conversations", data / "conversations");
       },
       "conversations", theirs},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir / ("data" + std::to_string(n++));
    c.plant(data);
    const fs::path entry = c.entry.empty() ? data : data / c.entry;
    const fs::path path = c.path.empty() ? entry : c.path;
    auto run = run_to_exit(ServerProcess::local_arguments(data), std::chrono::seconds(60));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.owner entry=" + entry.string() +
                           " path=" + path.string() + " owner_uid=65534 uid=" + uid +
                           ": a data directory entry belongs to another user; remove it or make "
                           "it yours (chown), or start with a data directory of your own\n");
    EXPECT_EQ(run.out.find("PELLIXCORE_LISTENING"), std::string::npos) << run.out;
    // Nothing was written into the data directory.
    EXPECT_FALSE(fs::exists(data / "logs")) << c.name;
    EXPECT_FALSE(fs::exists(data / "pellix-backend.db-wal")) << c.name;
  }
  EXPECT_FALSE(fs::exists(marker)) << "their node ran";
  EXPECT_TRUE(fs::is_empty(theirs / "conversations"));
  EXPECT_EQ(mode_of(theirs), "0777");
}

// A data directory of the user's that others could write, with a database
// they could read and a skills folder moved elsewhere through a link, keeps
// starting: what was open is made private with a warning line, the link
// stays and so does the mode of the folder it leads to (not the server's
// own data, and closed to others already), and the database's -wal and
// -shm are the user's alone.
TEST(DataDirOwnerAtStart, TheUsersOwnLooseDataDirectoryIsMadePrivateAndStarts) {
  TempDir dir("e2e-data-loose");
  const fs::path data = dir / "data";
  const fs::path skills = dir / "disk" / "skills";
  fs::create_directories(skills);
  fs::create_directories(data);
  put_file(data / "pellix-backend.db", "", fs::perms(0666));
  fs::create_symlink(skills, data / "skills");
  fs::permissions(skills, fs::perms(0755));
  fs::permissions(data, fs::perms(0777));

  auto server = ServerProcess::local(data);
  // Answered once the database is open, its -wal and -shm beside it.
  auto listed = server.get("/api/skills");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(mode_of(data), "0700");
  EXPECT_EQ(mode_of(skills), "0755");
  EXPECT_TRUE(fs::is_symlink(data / "skills"));
  for (const char* file : {"pellix-backend.db", "pellix-backend.db-wal", "pellix-backend.db-shm"}) {
    EXPECT_EQ(mode_of(data / file), "0600") << file;
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string warning = "a data directory entry that others could write was made private";
  for (const auto& [path, mode] :
       {std::pair{data.string(), "777"}, {(data / "pellix-backend.db").string(), "666"}}) {
    bool found = false;
    std::istringstream lines(server.out());
    for (std::string line; std::getline(lines, line);) {
      found = found || (line.find(warning) != std::string::npos &&
                        line.find(std::string("path=") + path) != std::string::npos &&
                        line.find(std::string("mode=") + mode) != std::string::npos);
    }
    EXPECT_TRUE(found) << path << "\n" << server.out();
  }
}

// A field value as a start-up failure line writes it.
std::string report_value(std::string text) {
  for (char& c : text) c = c == ' ' || c == ':' ? '_' : c;
  return text;
}

// Today's name of the backend's log file.
std::string todays_log_name() {
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  ::gmtime_r(&now, &day);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &day);
  return std::string(text) + ".pellixcore.log";
}

// Folders the server would write into that another user owns or may
// change, shared folders the user gave it (the system's temporary folder as
// root does), and log files planted for it: the start stops with the
// reason, before any mode is changed and before anything is written there.
TEST(DataDirOwnerAtStart, SharedOrForeignFoldersStopTheStartAndKeepTheirModes) {
  TempDir dir("e2e-shared-folders");
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directories(dir / "probe");
  if (!give_to_other_user(dir / "probe")) {
    GTEST_SKIP() << "files cannot be given to uid " << kOtherUser
                 << " here (neither root nor allowed to chown)";
  }
  const std::string uid = std::to_string(::geteuid());
  const fs::path victim = dir / "victim-bashrc";
  put_file(victim, "# theirs\n", fs::perms(0644));
  give_to_other_user(victim);

  struct Case {
    std::string name;
    // Lays out the case under `root`; answers the data directory and the
    // extra arguments.
    std::function<std::pair<fs::path, std::vector<std::string>>(const fs::path& root)> plant;
    std::string stderr_start;                             // the line up to the message
    std::vector<std::pair<fs::path, std::string>> modes;  // kept as they were
  };
  std::vector<Case> cases;
  std::vector<fs::path> roots;  // each case's own folder
  {
    const fs::path root = dir / "c0";
    roots.push_back(root);
    cases.push_back(
        {"a sticky folder open to all, holding another sticky one, as the data directory",
         [](const fs::path& r) {
           fs::create_directories(r / "tmp" / ".X11-unix");
           fs::permissions(r / "tmp" / ".X11-unix", fs::perms(01777));
           fs::permissions(r / "tmp", fs::perms(01777));
           return std::pair{r / "tmp", std::vector<std::string>{}};
         },
         "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.shared entry=" + (root / "tmp").string() +
             " path=" + (root / "tmp").string() + " mode=1777",
         {{root / "tmp", "1777"}, {root / "tmp" / ".X11-unix", "1777"}}});
  }
  {
    const fs::path root = dir / "c1";
    roots.push_back(root);
    cases.push_back({"a link to a group folder elsewhere, in a loose data directory",
                     [](const fs::path& r) {
                       fs::create_directories(r / "group");
                       fs::permissions(r / "group", fs::perms(02775));
                       fs::create_directories(r / "data");
                       fs::create_symlink(r / "group", r / "data" / "skills");
                       fs::permissions(r / "data", fs::perms(0777));
                       return std::pair{r / "data", std::vector<std::string>{}};
                     },
                     "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.shared entry=" +
                         (root / "data" / "skills").string() +
                         " path=" + (root / "group").string() + " mode=2775",
                     {{root / "group", "2775"}, {root / "data", "0777"}}});
  }
  {
    const fs::path root = dir / "c2";
    roots.push_back(root);
    cases.push_back({"another user's entry in a loose data directory",
                     [](const fs::path& r) {
                       fs::create_directories(r / "data");
                       put_file(r / "data" / "pellix-backend.db", "", fs::perms(0666));
                       give_to_other_user(r / "data" / "pellix-backend.db");
                       fs::permissions(r / "data", fs::perms(0777));
                       return std::pair{r / "data", std::vector<std::string>{}};
                     },
                     "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.owner entry=" +
                         (root / "data" / "pellix-backend.db").string(),
                     {{root / "data", "0777"}}});
  }
  {
    const fs::path root = dir / "c3";
    roots.push_back(root);
    cases.push_back({"a data directory inside another user's folder open to all",
                     [](const fs::path& r) {
                       fs::create_directories(r / "theirs" / "data");
                       fs::permissions(r / "theirs", fs::perms(0777));
                       give_to_other_user(r / "theirs");
                       return std::pair{r / "theirs" / "data", std::vector<std::string>{}};
                     },
                     "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.parent path=" +
                         (root / "theirs").string() + " owner_uid=65534 mode=777 uid=" + uid,
                     {{root / "theirs", "0777"}}});
  }
  {
    const fs::path root = dir / "c4";
    roots.push_back(root);
    cases.push_back({"another user's log folder with a link to their start-up file",
                     [&](const fs::path& r) {
                       fs::create_directories(r / "logs");
                       fs::create_symlink(victim, r / "logs" / todays_log_name());
                       fs::permissions(r / "logs", fs::perms(0777));
                       give_to_other_user(r / "logs");
                       give_to_other_user(r / "logs" / todays_log_name());
                       return std::pair{r / "data", std::vector<std::string>{
                                                        "--log-dir", (r / "logs").string()}};
                     },
                     "BOOTSTRAP_LOGGING_INIT_FAILED stage=log_dir.owner path=" +
                         (root / "logs").string() + " owner_uid=65534 mode=777 uid=" + uid,
                     {{root / "logs", "0777"}}});
  }
  {
    const fs::path root = dir / "c5";
    roots.push_back(root);
    cases.push_back({"the user's own log folder open to all without the sticky bit",
                     [](const fs::path& r) {
                       fs::create_directories(r / "logs");
                       fs::permissions(r / "logs", fs::perms(0777));
                       return std::pair{r / "data", std::vector<std::string>{
                                                        "--log-dir", (r / "logs").string()}};
                     },
                     "BOOTSTRAP_LOGGING_INIT_FAILED stage=log_dir.owner path=" +
                         (root / "logs").string() + " owner_uid=" + uid + " mode=777 uid=" + uid,
                     {{root / "logs", "0777"}}});
  }
  // In a sticky folder the system itself may refuse to open another
  // user's link (protected symlinks); either way nothing is written.
  for (const char* planted : {"link", "file"}) {
    const fs::path root = dir / (std::string("c6-") + planted);
    const bool link = std::string_view(planted) == "link";
    const fs::path day = root / "logs" / todays_log_name();
    roots.push_back(root);
    cases.push_back(
        {std::string("a sticky log folder open to all with another user's day ") + planted,
         [&, link, day](const fs::path& r) {
           fs::create_directories(r / "logs");
           fs::permissions(r / "logs", fs::perms(01777));
           if (link) {
             fs::create_symlink(victim, day);
           } else {
             put_file(day, "", fs::perms(0666));
           }
           give_to_other_user(day);
           return std::pair{r / "data",
                            std::vector<std::string>{"--log-dir", (r / "logs").string()}};
         },
         "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.appender logDir=" + (root / "logs").string() +
             " reason=" +
             (link ? std::string()
                   : report_value("log file " + day.string() +
                                  " belongs to another user (uid 65534); remove it or make it "
                                  "yours (chown)")),
         {{root / "logs", "1777"}}});
  }
  {
    // A link in the user's own folder is never followed either.
    const fs::path root = dir / "c6-own-link";
    const fs::path day = root / "logs" / todays_log_name();
    roots.push_back(root);
    cases.push_back(
        {"a link as the day file in the user's own log folder",
         [&, day](const fs::path& r) {
           fs::create_directories(r / "logs");
           fs::create_symlink(victim, day);
           return std::pair{r / "data",
                            std::vector<std::string>{"--log-dir", (r / "logs").string()}};
         },
         "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.appender logDir=" + (root / "logs").string() +
             " reason=" + report_value("log file " + day.string() + " is a link; remove it") +
             ": failed to initialize logging\n",
         {}});
  }
  {
    const fs::path root = dir / "c7";
    roots.push_back(root);
    cases.push_back({"another user's work folder",
                     [](const fs::path& r) {
                       fs::create_directories(r / "work");
                       fs::permissions(r / "work", fs::perms(0777));
                       give_to_other_user(r / "work");
                       return std::pair{r / "data", std::vector<std::string>{
                                                        "--work-dir", (r / "work").string()}};
                     },
                     "BOOTSTRAP_DATA_INIT_FAILED stage=work_dir.owner path=" +
                         (root / "work").string() + " owner_uid=65534 mode=777 uid=" + uid,
                     {{root / "work", "0777"}}});
  }
  {
    const fs::path root = dir / "c8";
    roots.push_back(root);
    cases.push_back({"their conversations folder in the user's work folder",
                     [](const fs::path& r) {
                       fs::create_directories(r / "work" / "conversations");
                       give_to_other_user(r / "work" / "conversations");
                       return std::pair{r / "data", std::vector<std::string>{
                                                        "--work-dir", (r / "work").string()}};
                     },
                     "BOOTSTRAP_DATA_INIT_FAILED stage=work_dir.owner path=" +
                         (root / "work" / "conversations").string() + " owner_uid=65534",
                     {}});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path& root = roots[i];
    fs::create_directories(root);
    auto [data, extra] = c.plant(root);
    auto run = run_to_exit(ServerProcess::local_arguments(data, extra), std::chrono::seconds(60));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with(c.stderr_start)) << run.err;
    EXPECT_EQ(run.out.find("PELLIXCORE_LISTENING"), std::string::npos) << run.out;
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(mode_of(path), mode) << path;
    // Nothing of the server's was written.
    EXPECT_FALSE(fs::exists(data / "logs")) << data;
    EXPECT_FALSE(fs::exists(data / "pellix-backend.db-wal")) << data;
  }
  EXPECT_EQ(text_of(victim), "# theirs\n");
  EXPECT_EQ(text_of(dir / "c6-file" / "logs" / todays_log_name()), "");
}

// An entry of the user's that others may write but that cannot be made
// private stops the start with the reason, instead of running with it open.
TEST(DataDirOwnerAtStart, AnEntryThatCannotBeMadePrivateStopsTheStart) {
  TempDir dir("e2e-data-stuck");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0700));
  put_file(data / "pellix-backend.db", "", fs::perms(0666));
  Immutable stuck(data / "pellix-backend.db");
  if (!stuck.ok()) GTEST_SKIP() << "the immutable attribute cannot be set here";
  auto run = run_to_exit(ServerProcess::local_arguments(data), std::chrono::seconds(60));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.private path=" +
                         (data / "pellix-backend.db").string() +
                         " mode=666 reason=Operation_not_permitted: a data directory entry that "
                         "others may write could not be made private; close it yourself (chmod "
                         "go-w), or start with a data directory of your own\n");
  EXPECT_EQ(run.out.find("PELLIXCORE_LISTENING"), std::string::npos) << run.out;
}

// After a run as root (sudo) made the data directory, a run as the user
// gets the ownership refusal and its way out, not a logging failure.
TEST(DataDirOwnerAtStart, ARootMadeDataDirectoryIsAnotherUsersForAUserWhoIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as another user";
  const auto setpriv = quroui::testkit::find_executable("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  TempDir dir("e2e-root-made");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path data = dir / "data";
  {
    auto as_root = ServerProcess::local(data);
    EXPECT_EQ(as_root.get("/health").status, 200);
    EXPECT_EQ(as_root.stop(), 0);
  }
  // The user may look in (as after a chmod by hand), not change.
  fs::permissions(data, fs::perms(0755));
  std::vector<std::string> argv = {setpriv->string(), "--reuid=65534", "--regid=65534",
                                   "--clear-groups", server_binary()};
  for (auto& arg : ServerProcess::local_arguments(data, {"--managed-resources-mode", "bundled"})) {
    argv.push_back(arg);
  }
  auto run = quroui::testkit::run_process(argv, std::chrono::seconds(60),
                                          {.env = {"NO_COLOR=1", "HOME=" + dir.path().string()}});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.owner entry=" + data.string() +
                         " path=" + data.string() +
                         " owner_uid=0 uid=65534: a data directory entry belongs to another user; "
                         "remove it or make it yours (chown), or start with a data directory of "
                         "your own\n");
}

// A folder shared with everyone (sticky and open to all, as the system's
// temporary folder; root's) stops the start as a shared folder both for root
// and for a user, and the way out never lies in changing its owner or mode.
TEST(DataDirOwnerAtStart, ASharedFolderStopsRootAndUserAlikeWithoutAdviceToChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the server as root and as a user";
  const auto setpriv = quroui::testkit::find_executable("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  TempDir dir("e2e-shared-tmp");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path shared = dir / "tmp";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const std::string expected =
      "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.shared entry=" + shared.string() +
      " path=" + shared.string() +
      " mode=1777: a data directory entry is a folder others may write "
      "(shared, or reached through a link out of the data directory), "
      "whose mode is theirs as much as yours; start with a data "
      "directory of your own\n";
  const std::vector<std::string> as_user = {setpriv->string(), "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
  for (const bool root : {true, false}) {
    SCOPED_TRACE(root ? "as root" : "as a user");
    std::vector<std::string> argv = root ? std::vector<std::string>{} : as_user;
    argv.push_back(server_binary());
    for (auto& arg :
         ServerProcess::local_arguments(shared, {"--managed-resources-mode", "bundled"})) {
      argv.push_back(arg);
    }
    auto run = quroui::testkit::run_process(argv, std::chrono::seconds(60),
                                            {.env = {"NO_COLOR=1", "HOME=" + dir.path().string()}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out.find("PELLIXCORE_LISTENING"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_empty(shared)) << "the refused start wrote into the shared folder";
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms(01777));
  }
}

}  // namespace data_dir_modes_e2e
}  // namespace e2e
