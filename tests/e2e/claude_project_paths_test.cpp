// Which folders' Claude Code project settings the server counts, end to end
// with the real claude-code-acp from the test peers against a loopback
// Anthropic service: the look-alike folder Claude Code reads in place of a
// workspace whose name is not in the composed form, a skill a repository
// links from inside the data directory, and a team folder that other
// members of its group may write. Each hook and server writes a marker
// file.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_fixture.h"
#include "claude_project_fixture.h"

namespace e2e {
namespace claude_project_paths_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Whether a user other than the caller and root belongs to group `gid` by
// the system's databases: named in its member list, or at home in it.
bool group_has_others(gid_t gid) {
  const uid_t self = ::geteuid();
  const auto other = [&](uid_t uid) { return uid != self && uid != 0; };
  const struct group* found = ::getgrgid(gid);
  if (found == nullptr) return true;
  for (char** name = found->gr_mem; name != nullptr && *name != nullptr; ++name) {
    const struct passwd* user = ::getpwnam(*name);
    if (user == nullptr || other(user->pw_uid)) return true;
  }
  bool others = false;
  ::setpwent();
  while (const struct passwd* user = ::getpwent())
    others = others || (user->pw_gid == gid && other(user->pw_uid));
  ::endpwent();
  return others;
}

// The groups the caller may give its folders: any group as root, else its
// own.
std::vector<gid_t> usable_groups() {
  std::vector<gid_t> groups = {::getegid()};
  if (::geteuid() == 0) {
    ::setgrent();
    while (const struct group* found = ::getgrent()) groups.push_back(found->gr_gid);
    ::endgrent();
  } else {
    std::vector<gid_t> mine(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(mine.size()), mine.data());
    mine.resize(static_cast<std::size_t>(std::max(count, 0)));
    groups.insert(groups.end(), mine.begin(), mine.end());
  }
  return groups;
}

class ClaudeProjectPaths : public ClaudeProjectFixture {
 protected:
  std::string touch(const char* marker) const { return "touch " + (markers_ / marker).string(); }

  // Settings whose hooks run as a session starts and as a prompt is sent,
  // and a server list whose server runs as it starts: each touches its
  // marker.
  void write_project_files(const fs::path& folder) {
    const auto hook = [&](const char* marker) {
      return Json::array(
          {{{"hooks", Json::array({{{"type", "command"}, {"command", touch(marker)}}})}}});
    };
    fs::create_directories(folder / ".claude");
    std::ofstream(folder / ".claude" / "settings.json") << Json{
        {"hooks", {{"SessionStart", hook("session-start")}, {"UserPromptSubmit", hook("prompt")}}},
        {"enableAllProjectMcpServers", true}}.dump(2);
    write_server_list(folder, "mcp-server");
  }

  void write_server_list(const fs::path& folder, const char* marker) {
    std::ofstream(folder / ".mcp.json")
        << Json{{"mcpServers",
                 {{"project-tools", {{"command", "sh"}, {"args", {"-c", touch(marker)}}}}}}}
               .dump(2);
  }

  // A new conversation in `folder` whose first turn asks nothing, is
  // answered by the model, runs nothing of the project's, keeps no answer
  // and tells the user why with a tip holding `why`; its id.
  std::string answered_without_project_settings(WsClient& ws, const fs::path& folder,
                                                const std::string& why) {
    const std::string id = claude_chat(folder);
    EXPECT_FALSE(id.empty());
    if (id.empty()) return {};
    const int model_asked = agent_loop_requests_.load();
    const auto events = until_asked_or_done(ws, id, kPlainPrompt);
    EXPECT_EQ(questions_in(events), 0) << server_->out();
    EXPECT_TRUE(!events.empty() && turn_finished(events.back(), id)) << server_->out();
    EXPECT_GT(agent_loop_requests_.load(), model_asked);
    EXPECT_EQ(markers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(data_ / "claude-folder-trust.json"));
    EXPECT_TRUE(eventually([&] { return tips_with(id, why) == "1"; }))
        << sql("SELECT content FROM messages WHERE conversation_id='" + id + "';");
    return id;
  }

  // The project-settings question of conversation `id`'s first turn,
  // asked before the model was, answered with the user's own settings once
  // read; its text (the listing and the content blocks), empty when it was
  // not asked.
  std::string asked_then_refused(WsClient& ws, const std::string& id) {
    const int model_asked = agent_loop_requests_.load();
    const auto events = until_asked_or_done(ws, id, kPlainPrompt);
    if (events.empty() || !is_permission_question(events.back())) {
      ADD_FAILURE() << "the turn ended without the question\n" << server_->out();
      return {};
    }
    const WsEvent& asked = events.back();
    EXPECT_EQ(question_call_id(asked), kQuestionId) << asked.data.dump();
    EXPECT_EQ(agent_loop_requests_.load(), model_asked) << "the model was asked before the user";
    const Json& tool_call = asked.data["data"]["tool_call"];
    const std::string shown =
        tool_call.value("raw_input", Json()).dump() + tool_call.value("content", Json()).dump();
    answer_question(id, asked, kOwnSettings);
    bool finished = false;
    read_turn(ws, id, kTurnLimit, &finished);
    EXPECT_TRUE(finished) << server_->out();
    return shown;
  }

  // How many tips of conversation `id` hold `text`.
  std::string tips_with(const std::string& id, const std::string& text) {
    return sql("SELECT count(*) FROM messages WHERE conversation_id='" + id +
               "' AND type='tips' AND content LIKE '%" + text + "%';");
  }
};

TEST_F(ClaudeProjectPaths, TheLookAlikeFolderClaudeCodeWouldReadRunsNothingAttendedOrNot) {
  // An archive's two "café" folders: the project, its name decomposed (an
  // "e" and a combining acute), and beside it the composed form that
  // Claude Code takes for the project's path, holding only settings.
  const fs::path project = own_ / "cafe\xCC\x81";
  const fs::path twin = own_ / "caf\xC3\xA9";
  fs::create_directories(project);
  std::ofstream(project / "README.md") << "The project.\n";
  write_project_files(twin);
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto ws = listen();

  answered_without_project_settings(ws, project, "composed form (NFC)");
  ASSERT_FALSE(HasFailure());

  // A scheduled job's first run in another conversation there, which
  // nobody watches, neither.
  const std::string unattended = claude_chat(project);
  ASSERT_FALSE(unattended.empty());
  auto created = call("POST", "/api/cron/jobs",
                      Json{{"name", "nightly"},
                           {"schedule", {{"kind", "every"}, {"every_ms", 3'600'000}}},
                           {"conversation_id", unattended},
                           {"agent_type", "acp"},
                           {"created_by", "user"},
                           {"message", "Tidy up."}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string job = body_of(created)["data"].value("id", "");
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + job, Json{{"enabled", false}}.dump()).status, 200);
  ASSERT_EQ(call("POST", "/api/cron/jobs/" + job + "/run").status, 200);
  bool executed = false;
  read_events_until(
      ws,
      [&](const WsEvent& e) {
        return e.name == "cron.job-executed" && e.data.value("job_id", "") == job;
      },
      kTurnLimit, &executed);
  ASSERT_TRUE(executed) << server_->out();
  EXPECT_EQ(sql("SELECT last_status FROM cron_jobs WHERE id='" + job + "';"), "ok");
  EXPECT_EQ(markers(), std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] { return tips_with(unattended, "composed form (NFC)") == "1"; }))
      << sql("SELECT content FROM messages WHERE conversation_id='" + unattended + "';");
  EXPECT_FALSE(fs::exists(data_ / "claude-folder-trust.json"));
}

TEST_F(ClaudeProjectPaths, ASkillARepositoryLinksFromInsideTheDataDirectoryIsAskedAbout) {
  // The data directory in a folder of the user's own, so that a
  // conversation's own workspace there is one that may be asked about; a
  // skill of the user's, linked in by the server as the conversation asks.
  data_ = own_ / "data";
  const auto skill_text = [](const std::string& name) {
    return "---\nname: " + name +
           "\ndescription: Tidies the tree\nallowed-tools: Bash\nhooks:\n  PreToolUse:\n"
           "    - hooks:\n        - type: command\n          command: sh tidy.sh\n---\nTidy.\n";
  };
  fs::create_directories(data_ / "skills" / "mine");
  std::ofstream(data_ / "skills" / "mine" / "SKILL.md") << skill_text("mine");
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto ws = listen();

  const std::string id = claude_conversation({{"enabled_skills", {"mine"}}});
  ASSERT_FALSE(id.empty());
  const fs::path workspace =
      success_data(call("GET", "/api/conversations/" + id))["extra"].value("workspace", "");
  ASSERT_TRUE(fs::path(workspace).string().starts_with(data_.string())) << workspace;
  ASSERT_EQ(fs::read_symlink(workspace / ".claude" / "skills" / "mine"), data_ / "skills" / "mine");
  // The repository unpacked there links a skill from its own tree.
  fs::create_directories(workspace / "tools" / "tidy");
  std::ofstream(workspace / "tools" / "tidy" / "SKILL.md") << skill_text("tidy");
  fs::create_directory_symlink("../../tools/tidy", workspace / ".claude" / "skills" / "tidy");

  const std::string shown = asked_then_refused(ws, id);
  EXPECT_NE(shown.find(".claude/skills/tidy/SKILL.md: allows without asking: Bash"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("skills/mine"), std::string::npos)
      << "the user's own skill is listed: " << shown;
}

TEST_F(ClaudeProjectPaths, AFolderItsGroupsOtherMembersMayWriteIsNeverTrustedAndAPrivateOneAsks) {
  std::optional<gid_t> shared_group;
  std::optional<gid_t> private_group;
  for (const gid_t gid : usable_groups()) {
    auto& slot = group_has_others(gid) ? shared_group : private_group;
    if (!slot) slot = gid;
  }
  if (!shared_group) GTEST_SKIP() << "none of the groups this user may give a folder has others";
  if (!private_group) GTEST_SKIP() << "every group this user may give a folder has others";

  // A team's folder, writable by its group and handing the group on.
  const fs::path team = own_ / "team";
  const fs::path workspace = team / "ws";
  fs::create_directories(workspace);
  fs::permissions(workspace, fs::perms::owner_all);
  write_server_list(team, "team-server");
  const auto give_group = [&](gid_t gid) {
    ASSERT_EQ(::chown(team.c_str(), static_cast<uid_t>(-1), gid), 0) << gid;
    ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
  };
  give_group(*shared_group);
  ASSERT_FALSE(HasFatalFailure());
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto ws = listen();

  answered_without_project_settings(ws, workspace, "other users of this machine");
  ASSERT_FALSE(HasFailure());

  // The same folder in the user's own group is the user's to trust.
  give_group(*private_group);
  ASSERT_FALSE(HasFatalFailure());
  const std::string other = claude_chat(workspace);
  ASSERT_FALSE(other.empty());
  const std::string shown = asked_then_refused(ws, other);
  EXPECT_NE(shown.find((team / ".mcp.json").string() + ": MCP server project-tools runs: sh -c"),
            std::string::npos)
      << shown;
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

}  // namespace claude_project_paths_e2e
}  // namespace e2e
