// Warming a conversation's agent up through POST
// /api/conversations/{id}/warmup on a local-mode server: the scripted ACP
// agent as a custom agent started once in the conversation's automatic
// workspace (also for two warm-ups at once), the skill links made there,
// the workspace written back and left alone by a later warm-up;
// the refusals that start nothing and make no directory; and the real
// codex-acp bridge without credentials, which must end in an error answer
// rather than a hanging request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat_fixture.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/process_table.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"

namespace e2e {
namespace warmup_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::live_processes_below;
using quroui::testkit::ScopedEnv;
using sqlite::sql_text;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kLocalUser = "system_default_user";
constexpr std::string_view kOtherUser = "other_user";
constexpr std::string_view kArchivedReason =
    "This historical conversation can no longer be continued. Please start a new conversation.";

// A store skill: a directory holding a SKILL.md.
void write_skill(const fs::path& store, const std::string& name) {
  fs::create_directories(store / name);
  std::ofstream(store / name / "SKILL.md") << "---\nname: " << name << "\ndescription: Skill "
                                           << name << " for tests\n---\n\nUse " << name << ".\n";
}

class Warmup : public testing::Test {
 protected:
  void SetUp() override {
    if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    fs::create_directories(bin_);
    fs::create_directories(home_dir_);
  }

  void start() {
    server_.emplace(ServerProcess::local(data_));
    // The port is announced before the database is migrated; a conversation
    // route answers once the schema is there.
    ASSERT_TRUE(
        eventually([&] { return call("GET", "/api/conversations").status == 200; }, seconds(30)))
        << server_->err();
  }

  std::string sql(const std::string& statements) {
    return sqlite::run_sql(data_ / "pellix-backend.db", statements);
  }

  void seed_conversation(std::string_view id, std::string_view user_id, std::string_view type,
                         std::string_view extra) {
    sql("INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
        "updated_at) VALUES (" +
        sql_text(id) + ", " + sql_text(user_id) + ", 'Chat', " + sql_text(type) + ", " +
        sql_text(extra) + ", 'finished', 1000, 1000);");
  }

  HttpResult call(const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return server_->call(method, target, body);
  }

  HttpResult warmup(const std::string& id) {
    return call("POST", "/api/conversations/" + id + "/warmup");
  }

  // Creates an ACP conversation over the API and answers its id.
  std::string create_conversation(const Json& extra) {
    auto r = call("POST", "/api/conversations", Json{{"type", "acp"}, {"extra", extra}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return body_of(r)["data"].value("id", "");
  }

  fs::path auto_workspace(std::string_view label, std::string_view id) const {
    return data_ / "conversations" / (std::string(label) + "-temp-" + std::string(id));
  }

  // The entries under the work directory's "conversations" folder.
  std::vector<std::string> conversation_dirs() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "conversations", ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_{"e2e-warmup"};
  fs::path data_ = dir_ / "data";
  fs::path bin_ = dir_ / "bin";
  fs::path home_dir_ = dir_ / "home";
  ScopedEnv path_{"PATH", bin_.string() + ":" +
                              quroui::testkit::find_executable("node")
                                  .value_or("/usr/bin/node")
                                  .parent_path()
                                  .string() +
                              ":/usr/bin:/bin"};
  // Neither the login shell nor the home of whoever runs the tests has a
  // say in the agents' environment (credentials included).
  ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  ScopedEnv home_{"HOME", home_dir_.string()};
  ScopedEnv work_dir_{"QUROUI_WORK_DIR", std::nullopt};
  ScopedEnv openai_key_{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv codex_key_{"CODEX_API_KEY", std::nullopt};
  std::optional<ServerProcess> server_;
};

TEST_F(Warmup, StartsOneAgentInTheLinkedAutoWorkspaceAndWritesItBack) {
  if (auto why = quroui::testkit::scripted_agent_unavailable()) GTEST_SKIP() << *why;
  const fs::path store = data_ / "skills";
  write_skill(store, "a");
  write_skill(store, "b");
  fs::create_directories(dir_ / "script");
  const fs::path pid_file = dir_ / "agent.pid";
  quroui::testkit::ScriptedAgent scripted(dir_ / "script", {{"pid_file", pid_file.string()}});
  const fs::path launcher = bin_ / "mock-acp";
  scripted.install_as(launcher);
  start();
  ASSERT_FALSE(HasFatalFailure());

  auto created =
      call("POST", "/api/agents/custom", Json{{"name", "Mock"}, {"command", "mock-acp"}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string agent_id = body_of(created)["data"].value("id", "");
  ASSERT_FALSE(agent_id.empty()) << created.body;
  const std::string id = create_conversation({{"backend", "claude"}, {"agent_id", agent_id}});
  ASSERT_FALSE(id.empty());

  // A conversation that never ran: no stored workspace, no folder, skills
  // listed out of order and keys stored out of order.
  const fs::path workspace = auto_workspace("claude", id);
  fs::remove_all(workspace);
  const std::string extra_text = R"({"skills":["b","a"],"note":{"y":1,"x":2},"backend":"claude",)"
                                 R"("agent_id":")" +
                                 agent_id + R"("})";
  sql("UPDATE conversations SET extra = " + sql_text(extra_text) +
      ", updated_at = 1000 WHERE id = " + sql_text(id) + ";");
  const std::string row_query =
      "SELECT extra || char(10) || updated_at FROM conversations WHERE id = " + sql_text(id) + ";";

  // The connection check of the creation started the agent once already.
  const auto agents = [&] { return live_processes_below(server_->pid(), launcher.string(), true); };
  ASSERT_TRUE(eventually([&] { return agents().empty(); })) << "the checked agent still runs";
  const std::size_t started_before = scripted.events("started").size();

  // Two warm-ups at once share one build.
  auto other = std::async(std::launch::async, [&] { return warmup(id); });
  auto first = warmup(id);
  auto second = other.get();
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"success":true})");
  }
  const auto running = agents();
  ASSERT_EQ(running.size(), 1u) << "agent processes of the server";
  pid_t announced = 0;
  std::ifstream(pid_file) >> announced;
  EXPECT_EQ(running[0], announced);
  EXPECT_EQ(scripted.events("started").size(), started_before + 1);
  // The session is opened in the automatic workspace, and nothing is sent.
  const auto sessions = scripted.received("session/new");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["params"]["cwd"], workspace.string());
  EXPECT_TRUE(scripted.received("session/prompt").empty());

  EXPECT_TRUE(fs::is_directory(workspace));
  for (const std::string skill : {"a", "b"}) {
    SCOPED_TRACE(skill);
    const fs::path link = workspace / ".claude" / "skills" / skill;
    EXPECT_TRUE(fs::is_symlink(link));
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(link, store / skill, ec)) << ec.message();
  }

  Json expected = Json::parse(extra_text);
  expected["workspace"] = workspace.string();
  const std::string after_first = sql(row_query);
  const auto newline = after_first.find('\n');
  ASSERT_NE(newline, std::string::npos) << after_first;
  // Compact, every object's keys in ascending order, the rest untouched.
  EXPECT_EQ(after_first.substr(0, newline), expected.dump());
  EXPECT_GT(std::stoll(after_first.substr(newline + 1)), 1000);

  // A later warm-up finds the running agent and has nothing to write.
  auto again = warmup(id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"success":true})");
  EXPECT_EQ(agents(), running);
  EXPECT_EQ(scripted.events("started").size(), started_before + 1);
  EXPECT_EQ(scripted.received("session/new").size(), 1u);
  EXPECT_EQ(sql(row_query), after_first);
}

TEST_F(Warmup, RefusalsStartNothingAndMakeNoWorkspace) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  sql("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES (" +
      sql_text(kOtherUser) + ", 'other', 'x', 1, 1);");
  seed_conversation("gem-1", kLocalUser, "gemini", "{}");
  seed_conversation("foreign-1", kOtherUser, "acp", R"({"backend":"claude"})");
  seed_conversation("slash-1", kLocalUser, "acp", R"({"backend":"a/b"})");

  struct Case {
    std::string id;
    int status;
    std::string code;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"gem-1", 410, "CONVERSATION_ARCHIVED", std::string(kArchivedReason)},
      {"foreign-1", 404, "NOT_FOUND", "Conversation foreign-1 not found"},
      {"never-was", 404, "NOT_FOUND", "Conversation never-was not found"},
      // A backend holding a path separator would name a folder outside
      // "conversations".
      {"slash-1", 400, "BAD_REQUEST", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    expect_error(warmup(c.id), c.status, c.code, c.error);
  }
  // Each of them would otherwise have made its automatic workspace first.
  EXPECT_EQ(conversation_dirs(), std::vector<std::string>{});
  EXPECT_EQ(sql("SELECT extra FROM conversations WHERE id = 'foreign-1';"),
            R"({"backend":"claude"})");
}

// The real codex-acp bridge, from the test peers, as the builtin codex
// agent's managed tool: without credentials its session cannot open.
TEST_F(Warmup, ACodexAgentWithoutCredentialsAnswersAnErrorAndLeavesNothingRunning) {
  const fs::path peers = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules";
  if (!fs::exists(peers / "@zed-industries" / "codex-acp-linux-x64" / "bin" / "codex-acp"))
    GTEST_SKIP() << "the test peers are not installed";
  const auto node = quroui::testkit::find_executable("node");
  if (!node) GTEST_SKIP() << "node is not on PATH";

  // The managed Node runtime is the system's node, shipped beside the
  // binary; the bridge is already installed in the runtime cache, so
  // nothing is downloaded.
  const fs::path shipped = dir_ / "shipped";
  const fs::path node_root = shipped / "node" / "node-v24.11.0-linux-x64" / "bin";
  fs::create_directories(node_root);
  for (const char* tool : {"node", "npm", "npx"}) {
    const auto found = quroui::testkit::find_executable(tool);
    fs::create_symlink(found.value_or(*node), node_root / tool);
  }
  ScopedEnv resources("QUROUI_BUNDLED_MANAGED_RESOURCES", shipped.string());
  const fs::path tool_root =
      data_ / "runtime" / "managed-tools" / "acp" / "codex-acp" / "0.14.0" / "linux-x64";
  fs::create_directories(tool_root);
  fs::create_directory_symlink(peers, tool_root / "node_modules");
  std::ofstream(tool_root / "manifest.json")
      << "{\n  \"entrypoint\": \"node_modules/@zed-industries/codex-acp/bin/codex-acp.js\",\n"
         "  \"path_entries\": [\n    \"node_modules/.bin\"\n  ]\n}";
  // The catalogue row wants the user's own codex CLI on PATH; the bridge
  // carries its own engine and never runs it.
  std::ofstream(bin_ / "codex") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin_ / "codex", fs::perms::owner_all);
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = create_conversation({{"backend", "codex"}});
  ASSERT_FALSE(id.empty());
  const std::string extra_query =
      "SELECT extra || char(10) || updated_at FROM conversations WHERE id = " + sql_text(id) + ";";
  const std::string stored_before = sql(extra_query);

  // Well past the server's own bounds (handshake and session opening);
  // past it the server is killed, which ends the request too.
  auto request = std::async(std::launch::async, [&] { return warmup(id); });
  if (request.wait_for(seconds(120)) != std::future_status::ready) {
    server_->stop(SIGKILL);
    FAIL() << "the warm-up did not answer within 120 s";
  }
  // The bridge answers the session request with a protocol error.
  expect_error(request.get(), 502, "BAD_GATEWAY", "Upstream service unavailable.");
  // It did run, under the test's home.
  EXPECT_TRUE(fs::is_directory(home_dir_ / ".codex"));
  // A failed build stops what it started, and nothing is written back.
  EXPECT_TRUE(eventually([&] {
    return live_processes_below(server_->pid(), "codex-acp", false).empty();
  })) << "a codex-acp process of the server still runs";
  EXPECT_EQ(sql(extra_query), stored_before);
}

}  // namespace warmup_e2e
}  // namespace e2e
