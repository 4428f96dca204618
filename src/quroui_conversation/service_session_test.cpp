// The agent options, the workspace write-back, the skill links of the
// automatic workspace and the warm-up of ConversationService, over a real
// database, the real worker task manager and a scripted agent factory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "base/utf8.h"
#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_auth/middleware.h"
#include "quroui_conversation/create_steps_test_support.h"
#include "quroui_conversation/routes.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/session_context.h"
#include "quroui_conversation/state.h"

namespace quroui::conversation {
namespace {
namespace service_session_test {

namespace fs = std::filesystem;
using ai_agent::AgentError;
using ai_agent::AgentInstance;
using ai_agent::BuildTaskOptions;
using base::Json;
using db::models::ConversationRow;
using Kind = ConversationError::Kind;

// Builds engine agents for the real task manager and records each build.
// The agent reports the workspace of its options unless `report_workspace`
// says otherwise; `fail_with` makes every build fail; `during_build` runs
// inside a build.
struct ScriptedFactory {
  std::vector<BuildTaskOptions> builds;
  std::optional<std::string> report_workspace;
  std::optional<AgentError> fail_with;
  std::function<void()> during_build;

  ai_agent::AgentFactory factory() {
    return [this](BuildTaskOptions options) { return build(this, std::move(options)); };
  }

  static base::Task<std::expected<AgentInstance, AgentError>> build(ScriptedFactory* self,
                                                                    BuildTaskOptions options) {
    if (self->during_build) self->during_build();
    std::string workspace = self->report_workspace.value_or(options.workspace.workspace);
    std::string id = options.conversation.id;
    self->builds.push_back(std::move(options));
    if (self->fail_with) co_return std::unexpected(*self->fail_with);
    co_return AgentInstance(std::make_shared<ai_agent::testing::FakeEngineAgent>(
        std::move(id), common::ConversationStatus::Pending, std::vector<common::Confirmation>{},
        std::move(workspace)));
  }
};

class ServiceSessionTest : public create_test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<db::SqliteConversationRepository>(*db_);
    seed_users();
    work_dir_ = dir() / "work";
    fs::create_directories(work_dir_);
    tasks_ = std::make_shared<ai_agent::WorkerTaskManagerImpl>(factory_.factory());
    service_.emplace(work_dir_, nullptr, skills_, tasks_, repo_,
                     std::make_shared<db::SqliteAgentMetadataRepository>(*db_),
                     std::make_shared<db::SqliteAcpSessionRepository>(*db_));
    service_->with_runtime_state(runtime_);
  }
  void TearDown() override {
    if (tasks_) run(tasks_->clear());
    service_.reset();
    DatabaseTest::TearDown();
  }

  ConversationService& service() { return *service_; }

  void seed(const std::string& id, const std::string& extra, const std::string& type = "acp",
            const std::string& user = "u1") {
    ConversationRow row{id,           user,       "Chat " + id, type,         extra,
                        std::nullopt, "finished", std::nullopt, std::nullopt, false,
                        std::nullopt, 1,          1000};
    auto created = run(repo_->create(std::move(row)));
    ASSERT_TRUE(created) << created.error().message();
  }
  std::optional<ConversationRow> stored(const std::string& id) {
    auto row = run(repo_->get(id));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  fs::path auto_dir(std::string_view label, std::string_view id) const {
    return work_dir_ / "conversations" / (std::string(label) + "-temp-" + std::string(id));
  }

  std::shared_ptr<db::SqliteConversationRepository> repo_;
  std::shared_ptr<create_test_support::RecordingSkillResolver> skills_ =
      std::make_shared<create_test_support::RecordingSkillResolver>();
  std::shared_ptr<ConversationRuntimeStateService> runtime_ =
      std::make_shared<ConversationRuntimeStateService>();
  ScriptedFactory factory_;
  std::shared_ptr<ai_agent::WorkerTaskManagerImpl> tasks_;
  fs::path work_dir_;
  std::optional<ConversationService> service_;
};

// --- task options -----------------------------------------------------------------------

TEST_F(ServiceSessionTest, TaskOptionsRefuseRetiredTypesBeforeMakingAnything) {
  seed("g1", "{}", "gemini");
  auto row = stored("g1");
  auto refused = run(service().build_task_options(*row));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            ConversationError::archived("g1", std::string(kArchivedConversationReason)));
  EXPECT_FALSE(fs::exists(work_dir_ / "conversations"));
}

TEST_F(ServiceSessionTest, TaskOptionsNameTheAutomaticWorkspaceEveryTime) {
  seed("c1", R"({"backend":"claude"})");
  auto row = stored("c1");
  for (int round = 0; round < 2; ++round) {
    auto options = run(service().build_task_options(*row));
    ASSERT_TRUE(options) << options.error().to_string();
    EXPECT_EQ(options->workspace.workspace, auto_dir("claude", "c1").string());
    EXPECT_FALSE(options->workspace.is_custom);
    EXPECT_TRUE(fs::is_directory(auto_dir("claude", "c1")));
  }
}

// --- write-back -----------------------------------------------------------------------------

TEST_F(ServiceSessionTest, WriteBackMergesIntoTheStoredExtra) {
  struct Case {
    const char* extra;
    const char* expected;  // nullptr: left as stored
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"z":2,"y":1},"workspace":"/old"})",
       R"({"a":{"y":1,"z":2},"b":1,"workspace":"/new"})"},
      {"null", R"({"workspace":"/new"})"},
      // Only a database written before the JSON index existed can hold
      // such text; the index is dropped below to stand for one.
      {"not json", R"({"workspace":"/new"})"},
      {"[1,2]", nullptr},
      {"\"text\"", nullptr},
  };
  exec("DROP INDEX idx_conversations_cron_job_id");
  exec("DROP INDEX idx_conversations_cron_job_id_snake");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string id = "w" + std::to_string(n++);
    seed(id, c.extra);
    base::testing::LogCapture logs;
    auto done = run(service().maybe_persist_workspace(id, "/old", "/new"));
    ASSERT_TRUE(done) << done.error().to_string();
    auto row = stored(id);
    if (c.expected != nullptr) {
      EXPECT_EQ(row->extra, c.expected);
      EXPECT_GT(row->updated_at, 1000);
      auto lines = logs.with_message("Persisted auto-resolved workspace to conversation.extra");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].fields["conversation_id"], id);
      EXPECT_EQ(lines[0].fields["workspace"], "/new");
    } else {
      EXPECT_EQ(row->extra, c.extra);
      EXPECT_EQ(row->updated_at, 1000);
      bool warned = false;
      for (const auto& e : logs.events()) warned |= e.level == "warning" || e.level == "warn";
      EXPECT_TRUE(warned) << logs.all_text();
    }
  }
}

TEST_F(ServiceSessionTest, WriteBackSkipsWhatNeedsNoWrite) {
  // Neither the gate nor the row is consulted: the conversation does not
  // even exist.
  EXPECT_TRUE(run(service().maybe_persist_workspace("missing", "/a", "")));
  EXPECT_TRUE(run(service().maybe_persist_workspace("missing", "/a", "/a")));
  // The plain text comparison: a trailing separator is a change.
  seed("s1", R"({"workspace":"/a"})");
  ASSERT_TRUE(run(service().maybe_persist_workspace("s1", "/a", "/a/")));
  EXPECT_EQ(stored("s1")->extra, R"({"workspace":"/a/"})");
}

TEST_F(ServiceSessionTest, WriteBackRefusedByTheGateWritesNothingAndSucceeds) {
  struct Case {
    const char* name;
    std::function<void(ConversationRuntimeStateService&, const std::string&)> mark;
  };
  const std::vector<Case> cases = {
      {"cancelling", [](auto& s, const std::string& id) { s.mark_cancelling(id); }},
      {"deleting", [](auto& s, const std::string& id) { s.mark_deleting(id); }},
      {"shutting down", [](auto& s, const std::string&) { s.mark_shutting_down(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "g" + std::to_string(n++);
    seed(id, R"({"workspace":"/a"})");
    c.mark(*runtime_, id);
    base::testing::LogCapture logs;
    ASSERT_TRUE(run(service().maybe_persist_workspace(id, "/a", "/b")));
    EXPECT_EQ(stored(id)->extra, R"({"workspace":"/a"})");
    EXPECT_EQ(logs.with_message("runtime persistence write skipped").size(), 1u);
  }
}

TEST_F(ServiceSessionTest, WriteBackOnAVanishedRowIsInternal) {
  auto done = run(service().maybe_persist_workspace("gone", "", "/b"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            ConversationError::internal("Conversation vanished during workspace sync"));
}

// --- skill links -----------------------------------------------------------------------------

TEST_F(ServiceSessionTest, SkillLinksOnlyIntoTheAutomaticWorkspace) {
  skills_->known = {{"a", dir() / "store" / "a"}, {"b", dir() / "store" / "b"}};
  const std::string auto_claude = auto_dir("claude", "k1").string();
  struct Case {
    const char* name;
    std::optional<std::string> backend;
    std::string workspace;
    bool is_custom;
    std::vector<std::string> skills;
    bool resolves;
    std::optional<std::vector<std::string>> linked_dirs;  // absent: no link call
  };
  const std::vector<Case> cases = {
      {"automatic",
       "claude",
       auto_claude,
       false,
       {"b", "a"},
       true,
       std::vector<std::string>{".claude/skills"}},
      {"automatic with blanks and separator",
       "claude",
       "  " + auto_claude + "/ ",
       false,
       {"a"},
       true,
       std::vector<std::string>{".claude/skills"}},
      {"custom flag", "claude", auto_claude, true, {"a"}, false, std::nullopt},
      {"other workspace",
       "claude",
       (dir() / "elsewhere").string(),
       false,
       {"a"},
       false,
       std::nullopt},
      {"no skills", "claude", auto_claude, false, {}, false, std::nullopt},
      {"no catalogue dirs",
       "copilot",
       auto_dir("copilot", "k1").string(),
       false,
       {"a"},
       false,
       std::nullopt},
      {"unknown backend",
       "mine",
       auto_dir("mine", "k1").string(),
       false,
       {"a"},
       false,
       std::nullopt},
      {"backend with a separator",
       "x/y",
       (work_dir_ / "conversations/x/y-temp-k1").string(),
       false,
       {"a"},
       false,
       std::nullopt},
      {"unknown skills", "claude", auto_claude, false, {"zzz"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    skills_->resolve_calls.clear();
    skills_->link_calls.clear();
    skills_->links_made = 2;
    ConversationRow row;
    row.id = "k1";
    BuildTaskOptions options;
    ai_agent::AcpSessionBuildContext acp;
    acp.extra.backend = c.backend;
    options.kind = std::move(acp);
    options.workspace = {c.workspace, "", c.is_custom};
    options.skills = c.skills;
    base::testing::LogCapture logs;
    run(service().ensure_auto_workspace_skill_links(row, options));
    EXPECT_EQ(skills_->resolve_calls.size(), c.resolves ? 1u : 0u);
    auto lines = logs.with_message("ensured skill symlinks in auto workspace");
    if (!c.linked_dirs) {
      EXPECT_TRUE(skills_->link_calls.empty());
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(skills_->link_calls.size(), 1u);
    const auto& call = skills_->link_calls[0];
    EXPECT_EQ(call.workspace.string(), std::string(base::trim_unicode(c.workspace)));
    EXPECT_EQ(call.dirs, *c.linked_dirs);
    std::vector<std::string> names;
    for (const auto& s : call.skills) names.push_back(s.name);
    EXPECT_EQ(names.size(), c.skills.size());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields["conversation_id"], "k1");
    EXPECT_EQ(lines[0].fields["links"], 2);
    EXPECT_EQ(lines[0].fields["workspace"], std::string(base::trim_unicode(c.workspace)));
  }
}

// --- warm-up -----------------------------------------------------------------------------------

TEST_F(ServiceSessionTest, WarmupAnswersAnotherUsersConversationLikeAMissingOne) {
  seed("o1", "{}", "acp", "u2");
  for (const char* id : {"o1", "nope"}) {
    auto refused = run(service().warmup("u1", id));
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), ConversationError::not_found(id));
    EXPECT_EQ(refused.error().to_api_error().status(), 404u);
  }
  EXPECT_TRUE(factory_.builds.empty());
  EXPECT_FALSE(fs::exists(work_dir_ / "conversations"));
}

TEST_F(ServiceSessionTest, WarmupRefusesRetiredTypesBeforeAnything) {
  seed("r1", "{}", "qurors");
  auto refused = run(service().warmup("u1", "r1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Archived);
  EXPECT_EQ(refused.error().to_api_error().status(), 410u);
  EXPECT_TRUE(factory_.builds.empty());
  EXPECT_FALSE(fs::exists(work_dir_ / "conversations"));
}

TEST_F(ServiceSessionTest, WarmupBuildsOnceAndWritesTheWorkspaceOnce) {
  seed("c1", R"({"backend":"claude","skills":["a"]})");
  skills_->known = {{"a", dir() / "store" / "a"}};
  base::testing::LogCapture logs;
  ASSERT_TRUE(run(service().warmup("u1", "c1")));
  ASSERT_EQ(factory_.builds.size(), 1u);
  EXPECT_TRUE(tasks_->get_task("c1").has_value());
  const std::string auto_path = auto_dir("claude", "c1").string();
  auto first = stored("c1");
  EXPECT_EQ(Json::parse(first->extra)["workspace"], auto_path);
  EXPECT_EQ(skills_->link_calls.size(), 1u);
  auto warmed = logs.with_message("Agent warmed up");
  ASSERT_EQ(warmed.size(), 1u);
  EXPECT_EQ(warmed[0].level, "debug");
  EXPECT_EQ(warmed[0].fields["conversation_id"], "c1");

  ASSERT_TRUE(run(service().warmup("u1", "c1")));
  EXPECT_EQ(factory_.builds.size(), 1u);
  auto second = stored("c1");
  EXPECT_EQ(second->extra, first->extra);
  EXPECT_EQ(second->updated_at, first->updated_at);
}

TEST_F(ServiceSessionTest, WarmupWritesBackWhereTheAgentReallyWorks) {
  struct Case {
    std::optional<std::string> reported;
    std::string expected_workspace;
  };
  const fs::path chosen = dir() / "chosen";
  fs::create_directories(chosen);
  const std::vector<Case> cases = {
      {"/agent/elsewhere", "/agent/elsewhere"},
      {"", chosen.string()},
      {chosen.string(), chosen.string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.value_or("<options>"));
    const std::string id = "b" + std::to_string(n++);
    seed(id, Json{{"workspace", chosen.string()}}.dump());
    factory_.report_workspace = c.reported;
    ASSERT_TRUE(run(service().warmup("u1", id)));
    auto row = stored(id);
    EXPECT_EQ(Json::parse(row->extra)["workspace"], c.expected_workspace);
    EXPECT_EQ(row->updated_at != 1000, c.expected_workspace != chosen.string());
  }
}

TEST_F(ServiceSessionTest, WarmupMapsTheAgentsFailure) {
  struct Case {
    AgentError error;
    Kind kind;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {AgentError::conflict("busy building"), Kind::Busy, 409},
      {AgentError::not_found("no such agent"), Kind::NotFoundReason, 404},
      {AgentError::timeout("session/new timed out"), Kind::Timeout, 504},
      {AgentError::bad_gateway("agent went away"), Kind::BadGateway, 502},
      {AgentError::acp(ai_agent::AcpError::disconnected(1, std::nullopt, "")), Kind::Acp, 502},
      {AgentError::internal("boom"), Kind::Internal, 500},
      {AgentError::conversation_archived("old"), Kind::Archived, 410},
  };
  seed("f1", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    factory_.fail_with = c.error;
    auto failed = run(service().warmup("u1", "f1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind);
    EXPECT_EQ(failed.error().to_api_error().status(), c.status);
    if (c.kind == Kind::Acp) {
      EXPECT_EQ(failed.error().source(), c.error.acp_error());
    } else {
      EXPECT_EQ(failed.error().reason(), c.error.text());
      EXPECT_EQ(failed.error().to_agent_error().kind(), c.error.kind());
    }
    EXPECT_FALSE(tasks_->get_task("f1").has_value());
  }
  // Nothing was written back for a failed build.
  EXPECT_EQ(stored("f1")->extra, "{}");
}

TEST_F(ServiceSessionTest, WarmupFailsWhenTheRowVanishesButKeepsTheAgent) {
  seed("v1", "{}");
  factory_.during_build = [this] { exec("DELETE FROM conversations WHERE id = 'v1'"); };
  auto failed = run(service().warmup("u1", "v1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            ConversationError::internal("Conversation vanished during workspace sync"));
  EXPECT_EQ(failed.error().to_api_error().status(), 500u);
  EXPECT_TRUE(tasks_->get_task("v1").has_value());
}

TEST_F(ServiceSessionTest, WarmupRouteAnswersSuccessOnly) {
  seed("h1", "{}");
  seed("h2", "{}", "acp", "u2");
  auto router = conversation_routes(ConversationRouterState{service(), tasks_});
  auto post = [&](const std::string& id) {
    base::http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/conversations/" + id + "/warmup";
    req.set_extension(auth::CurrentUser{"u1", "alice"});
    return run(router.handle(req));
  };
  auto ok = post("h1");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"success":true})");
  EXPECT_TRUE(tasks_->get_task("h1").has_value());

  auto other = post("h2");
  EXPECT_EQ(other.status, 404u);
  auto body = Json::parse(other.body);
  EXPECT_EQ(body["code"], "NOT_FOUND");
  EXPECT_EQ(body["success"], false);
  EXPECT_FALSE(tasks_->get_task("h2").has_value());
}

}  // namespace service_session_test
}  // namespace
}  // namespace quroui::conversation
