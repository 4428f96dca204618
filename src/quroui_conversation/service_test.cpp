// The conversation service over a real, migrated SQLite database in a
// scratch directory, with a recording event bus, a scripted worker task
// manager and recording delete hooks around it.
#include "quroui_conversation/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing.h"
#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_conversation/convert.h"
#include "quroui_conversation/create_steps_test_support.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/repo_test_fixture.h"
#include "support/temp_dir.h"

namespace quroui::conversation {
namespace {
namespace service_test {

namespace fs = std::filesystem;
using api_types::ConversationRuntimeStateKind;
using api_types::UpdateConversationRequest;
using base::Json;
using db::models::ConversationRow;
using Kind = ConversationError::Kind;

constexpr std::string_view kListChanged = "conversation.listChanged";
constexpr std::string_view kImmutableText =
    "extra.skills and MCP snapshots are immutable post-creation";
constexpr std::string_view kAcpRuntimeText =
    "ACP runtime current mode/model must be changed via /config-options, not conversation.extra";

// Every event the service publishes, in order.
class RecordingBroadcaster final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WsMessage message) override {
    if (on_broadcast) on_broadcast(message);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(message));
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // The payloads of the events called `name`.
  std::vector<Json> named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& event : events_) {
      if (event.name == name) out.push_back(event.data);
    }
    return out;
  }

  // Runs as each event is published; set it before the service runs.
  std::function<void(const api_types::WsMessage&)> on_broadcast;

 private:
  mutable std::mutex mu_;
  std::vector<api_types::WsMessage> events_;
};

// An engine agent in `status` with `confirmations` open questions.
std::shared_ptr<ai_agent::IEngineAgent> make_agent(const std::string& conversation_id,
                                                   common::ConversationStatus status,
                                                   std::size_t confirmations) {
  std::vector<common::Confirmation> questions;
  for (std::size_t i = 0; i < confirmations; ++i) {
    common::Confirmation question;
    question.id = "q" + std::to_string(i);
    question.call_id = "call-" + std::to_string(i);
    question.description = "Run it?";
    questions.push_back(std::move(question));
  }
  return std::make_shared<ai_agent::testing::FakeEngineAgent>(conversation_id, status,
                                                              std::move(questions));
}

// Live agents by conversation id; records every stop and fails it on demand.
class FakeTaskManager final : public ai_agent::IWorkerTaskManager {
 public:
  struct Kill {
    std::string conversation_id;
    std::optional<common::AgentKillReason> reason;
  };

  void add_agent(const std::string& conversation_id,
                 std::shared_ptr<ai_agent::IEngineAgent> agent) {
    std::lock_guard lock(mu_);
    agents_.insert_or_assign(conversation_id, ai_agent::AgentInstance(std::move(agent)));
  }
  std::optional<ai_agent::AgentInstance> get_task(
      const std::string& conversation_id) const override {
    std::lock_guard lock(mu_);
    auto it = agents_.find(conversation_id);
    if (it == agents_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t active_count() const override {
    std::lock_guard lock(mu_);
    return agents_.size();
  }
  std::expected<void, ai_agent::AgentError> kill(
      const std::string& conversation_id, std::optional<common::AgentKillReason> reason) override {
    {
      std::lock_guard lock(mu_);
      kills_.push_back({conversation_id, reason});
    }
    if (fail_kills) return std::unexpected(ai_agent::AgentError::internal("agent refused to stop"));
    return {};
  }
  // The service never builds, awaits a stop or scans for idle agents.
  base::Task<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> get_or_build_task(
      std::string, ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(ai_agent::AgentError::internal("no agents are built here"));
  }
  base::Task<void> kill_and_wait(const std::string&,
                                 std::optional<common::AgentKillReason>) override {
    co_return;
  }
  base::Task<void> kill_if_idle_and_wait(const std::string&, const ai_agent::AgentInstance&,
                                         std::uint64_t) override {
    co_return;
  }
  base::Task<void> clear() override { co_return; }
  std::vector<std::string> collect_idle(std::uint64_t) const override { return {}; }
  std::vector<Kill> kills() const {
    std::lock_guard lock(mu_);
    return kills_;
  }

  std::atomic<bool> fail_kills{false};

 private:
  mutable std::mutex mu_;
  std::map<std::string, ai_agent::AgentInstance> agents_;
  std::vector<Kill> kills_;
};

// Answers fixed names and counts the questions. `before_answer` runs inside
// a question, after the service has read the row it is about to repair: the
// place where another request's write lands.
class CountingSkillResolver final : public SkillResolver {
 public:
  base::Task<std::vector<std::string>> auto_inject_names() override {
    ++calls;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(before_answer_, nullptr);
    }
    if (hook) hook();
    co_return std::vector<std::string>{"auto-b", "auto-a"};
  }
  base::Task<std::vector<ResolvedAgentSkill>> resolve_skills(std::vector<std::string>) override {
    co_return std::vector<ResolvedAgentSkill>{};
  }
  base::Task<std::size_t> link_workspace_skills(std::filesystem::path, std::vector<std::string>,
                                                std::vector<ResolvedAgentSkill>) override {
    co_return 0;
  }
  // Runs `hook` inside the next question only.
  void before_next_answer(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    before_answer_ = std::move(hook);
  }

  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::function<void()> before_answer_;
};

// What a delete hook saw when it ran.
struct HookCall {
  std::string hook;
  std::string conversation_id;
  bool row_present = false;
  bool acp_session_present = false;
  bool deleting = false;

  friend bool operator==(const HookCall&, const HookCall&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HookCall& c) {
    return os << c.hook << "(" << c.conversation_id << ", row=" << c.row_present
              << ", acp=" << c.acp_session_present << ", deleting=" << c.deleting << ")";
  }
};

class RecordingHook final : public common::OnConversationDelete {
 public:
  RecordingHook(std::string name, std::function<void(const std::string&, const std::string&)> seen)
      : name_(std::move(name)), seen_(std::move(seen)) {}
  base::Task<void> on_conversation_deleted(std::string conversation_id) override {
    seen_(name_, conversation_id);
    co_return;
  }

 private:
  std::string name_;
  std::function<void(const std::string&, const std::string&)> seen_;
};

// One conversation row to seed.
struct Seed {
  std::string id;
  std::string user_id = "u1";
  std::string type = "qurors";
  std::string extra = "{}";
  std::optional<std::string> model;
  std::optional<std::string> source;
  bool pinned = false;
  std::int64_t updated_at = 1000;
};

std::string model_text(std::string provider, std::string model,
                       std::optional<std::string> use_model = std::nullopt) {
  return base::write_json(
      common::ProviderWithModel{std::move(provider), std::move(model), std::move(use_model)});
}

UpdateConversationRequest request(std::string_view body) {
  auto read = base::read_json<UpdateConversationRequest>(body);
  if (!read) ADD_FAILURE() << body << ": " << read.error().message;
  return read ? std::move(*read) : UpdateConversationRequest{};
}

// The result without its value, for tables over operations of several types.
template <class T>
ConversationResult<void> outcome_of(ConversationResult<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

class ConversationServiceTest : public create_test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<db::SqliteConversationRepository>(*db_);
    seed_users();
    fs::create_directories(workspace_root());
    service_.emplace(make_service(tasks_));
  }
  void TearDown() override {
    service_.reset();
    DatabaseTest::TearDown();
  }

  fs::path workspace_root() const { return dir_ / "workspaces"; }

  // A service of its own (own slots) over this database, sharing the bus,
  // the skill resolver and the runtime state of the fixture.
  ConversationService make_service(std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) {
    ConversationService service(workspace_root(), bus_, skills_, std::move(task_manager), repo_,
                                std::make_shared<db::SqliteAgentMetadataRepository>(*db_),
                                std::make_shared<db::SqliteAcpSessionRepository>(*db_));
    service.with_runtime_state(runtime_);
    return service;
  }
  ConversationService& service() { return *service_; }

  // Attaches the assistant repositories the preference synchronisation
  // needs.
  void attach_assistant_repos(const ConversationService& service) {
    service.with_assistant_definition_repo(
        std::make_shared<db::SqliteAssistantDefinitionRepository>(*db_));
    service.with_assistant_preference_repo(
        std::make_shared<db::SqliteAssistantPreferenceRepository>(*db_));
  }

  std::int64_t count(std::string_view sql, const std::string& id) {
    return one<std::int64_t>(sql, id).value_or(-1);
  }

  void seed(const Seed& s) {
    ConversationRow row{s.id,         s.user_id,  "Chat " + s.id, s.type,       s.extra,
                        s.model,      "finished", s.source,       std::nullopt, s.pinned,
                        std::nullopt, 1,          s.updated_at};
    auto created = run(repo_->create(std::move(row)));
    ASSERT_TRUE(created) << s.id << ": " << created.error().message();
  }
  void seed_message(const std::string& id, const std::string& conversation_id,
                    const std::string& type, const std::string& content, std::int64_t created_at) {
    exec(
        "INSERT INTO messages (id, conversation_id, type, content, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        id, conversation_id, type, content, created_at);
  }
  void seed_artifact(const std::string& id, const std::string& conversation_id,
                     const std::string& kind, std::int64_t created_at) {
    exec(
        "INSERT INTO conversation_artifacts "
        "(id, conversation_id, cron_job_id, kind, status, payload, created_at, updated_at) "
        "VALUES (?, ?, 'job-1', ?, 'active', '{\"n\":1}', ?, ?)",
        id, conversation_id, kind, created_at, created_at);
  }
  void seed_acp_session(const std::string& conversation_id) {
    exec(
        "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, "
        "session_id) VALUES (?, 'claude', 'builtin', 'agent-1', 'sess-1')",
        conversation_id);
  }
  void seed_definition(const std::string& definition_id, const std::string& key,
                       const std::string& model_mode, const std::string& permission_mode) {
    exec(
        "INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, "
        "name, agent_backend, rule_resource_type, default_model_mode, default_permission_mode, "
        "default_skills_mode, default_mcps_mode, created_at, updated_at) "
        "VALUES (?, ?, 'user', 'user', 'Helper', 'claude', 'none', ?, ?, 'auto', 'auto', 1, 1)",
        definition_id, key, model_mode, permission_mode);
  }
  void seed_snapshot(const std::string& conversation_id, const std::string& definition_id,
                     const std::string& model_mode, const std::string& permission_mode) {
    exec(
        "INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, "
        "assistant_key, assistant_source, assistant_name, agent_backend, default_model_mode, "
        "resolved_model_id, default_permission_mode, resolved_permission_value, "
        "default_skills_mode, default_mcps_mode, created_at, updated_at) "
        "VALUES (?, ?, 'key', 'user', 'Helper', 'claude', ?, 'model-0', ?, 'perm-0', 'auto', "
        "'auto', 1, 1)",
        conversation_id, definition_id, model_mode, permission_mode);
  }

  ConversationRow stored(const std::string& id) {
    auto row = one<ConversationRow>("SELECT * FROM conversations WHERE id = ?", id);
    if (!row) {
      ADD_FAILURE() << "no conversation " << id;
      return {};
    }
    return *row;
  }
  Json stored_extra(const std::string& id) { return Json::parse(stored(id).extra); }

  // Registers the agent hook (through `agent_side`) and then the
  // scheduled-jobs hook (through `jobs_side`), as the application does; each
  // records what it saw into hook_calls_.
  void register_hooks(const ConversationService& agent_side, const ConversationService& jobs_side) {
    auto seen = [this](const std::string& hook, const std::string& id) {
      HookCall call{hook, id, count("SELECT COUNT(*) FROM conversations WHERE id = ?", id) > 0,
                    count("SELECT COUNT(*) FROM acp_session WHERE conversation_id = ?", id) > 0,
                    runtime_->is_deleting(id)};
      std::lock_guard lock(hooks_mu_);
      hook_calls_.push_back(std::move(call));
    };
    agent_side.with_delete_hook(std::make_shared<RecordingHook>("agent", seen));
    jobs_side.with_delete_hook(std::make_shared<RecordingHook>("jobs", seen));
  }
  std::vector<HookCall> hook_calls() {
    std::lock_guard lock(hooks_mu_);
    return hook_calls_;
  }

  base::testing::LogCapture logs_;
  std::shared_ptr<db::SqliteConversationRepository> repo_;
  std::shared_ptr<RecordingBroadcaster> bus_ = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<CountingSkillResolver> skills_ = std::make_shared<CountingSkillResolver>();
  std::shared_ptr<FakeTaskManager> tasks_ = std::make_shared<FakeTaskManager>();
  std::shared_ptr<ConversationRuntimeStateService> runtime_ =
      std::make_shared<ConversationRuntimeStateService>();
  std::optional<ConversationService> service_;
  std::mutex hooks_mu_;
  std::vector<HookCall> hook_calls_;
};

// --- the shell ---------------------------------------------------------------------

TEST_F(ConversationServiceTest, CopiesShareTheLateBoundSlots) {
  const ConversationService& first = service();
  EXPECT_EQ(first.current_cron_service(), nullptr);
  EXPECT_EQ(first.assistant_definition_repo(), nullptr);
  EXPECT_EQ(first.assistant_dispatcher(), nullptr);
  EXPECT_TRUE(first.delete_hooks().empty());

  ConversationService copy = first;
  std::shared_ptr<ICronService> cron = std::make_shared<SharedCronService>(nullptr);
  copy.with_cron_service(cron);
  EXPECT_EQ(first.current_cron_service(), cron);
  const ConversationService later = first;
  EXPECT_EQ(later.current_cron_service(), cron);
  first.with_cron_service(nullptr);
  EXPECT_EQ(copy.current_cron_service(), nullptr);
  EXPECT_EQ(later.current_cron_service(), nullptr);

  auto definitions = std::make_shared<db::SqliteAssistantDefinitionRepository>(*db_);
  struct NoRules final : AssistantRuleDispatcher {
    base::Task<std::expected<std::string, std::string>> read_rule(
        std::string, std::optional<std::string>) override {
      co_return std::string();
    }
  };
  std::shared_ptr<AssistantRuleDispatcher> dispatcher = std::make_shared<NoRules>();
  copy.with_assistant_definition_repo(definitions).with_assistant_dispatcher(dispatcher);
  EXPECT_EQ(first.assistant_definition_repo(), definitions);
  EXPECT_EQ(later.assistant_dispatcher(), dispatcher);

  auto agent_hook = std::make_shared<RecordingHook>("a", [](auto&, auto&) {});
  auto jobs_hook = std::make_shared<RecordingHook>("b", [](auto&, auto&) {});
  first.with_delete_hook(agent_hook);
  copy.with_delete_hook(jobs_hook);
  const std::vector<std::shared_ptr<common::OnConversationDelete>> both{agent_hook, jobs_hook};
  EXPECT_EQ(first.delete_hooks(), both);
  EXPECT_EQ(later.delete_hooks(), both);

  // The runtime state is the one thing a copy replaces for itself.
  auto own_state = std::make_shared<ConversationRuntimeStateService>();
  copy.with_runtime_state(own_state);
  EXPECT_EQ(copy.runtime_state(), own_state);
  EXPECT_EQ(first.runtime_state(), runtime_);

  // Another instance built with `new` has slots of its own.
  EXPECT_TRUE(make_service(tasks_).delete_hooks().empty());
}

// --- reading -------------------------------------------------------------------------

TEST_F(ConversationServiceTest, ListPagesNewestFirstWithAKeysetCursor) {
  seed({.id = "a", .updated_at = 100});
  seed({.id = "b", .pinned = true, .updated_at = 300});
  seed({.id = "c", .updated_at = 200});
  seed({.id = "d", .updated_at = 200});
  seed({.id = "e", .updated_at = 400});
  seed({.id = "f", .user_id = "u2", .updated_at = 500});

  struct Case {
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
    std::optional<bool> pinned;
    std::vector<std::string> ids;
    std::uint64_t total;
    bool has_more;
  };
  const Case cases[] = {
      // Ties on updated_at go by id, descending; pinned rows are not put first.
      {std::nullopt, std::nullopt, std::nullopt, {"e", "b", "d", "c", "a"}, 5, false},
      {std::nullopt, 0, std::nullopt, {"e", "b", "d", "c", "a"}, 5, false},
      {std::nullopt, 2, std::nullopt, {"e", "b"}, 5, true},
      {"b", 2, std::nullopt, {"d", "c"}, 5, true},
      {"d", 2, std::nullopt, {"c", "a"}, 5, false},
      {"c", 2, std::nullopt, {"a"}, 5, false},
      {"missing", 2, std::nullopt, {}, 5, false},
      {"f", 2, std::nullopt, {}, 5, false},  // another user's row is no cursor
      {std::nullopt, 10, true, {"b"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("-") + " limit " + std::to_string(c.limit.value_or(99)));
    api_types::ListConversationsQuery query;
    query.cursor = c.cursor;
    query.limit = c.limit;
    query.pinned = c.pinned;
    auto page = run(service().list("u1", query));
    ASSERT_TRUE(page) << page.error().to_string();
    std::vector<std::string> ids;
    for (const auto& item : page->items) {
      ids.push_back(item.id);
      EXPECT_FALSE(item.runtime.has_value()) << item.id;
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(page->has_more, c.has_more);
  }
}

TEST_F(ConversationServiceTest, ListRepairsThePageOnceAndNeverMovesUpdatedAt) {
  seed({.id = "cron", .extra = R"({"cronJobId":"j1","skills":[]})", .updated_at = 300});
  seed({.id = "legacy", .extra = R"({"enabled_skills":["docx"]})", .updated_at = 200});
  seed({.id = "clean", .extra = R"({"skills":["x"]})", .updated_at = 100});
  exec(
      "CREATE TABLE extra_writes (conversation_id TEXT);"
      "CREATE TRIGGER count_extra_writes AFTER UPDATE OF extra ON conversations "
      "BEGIN INSERT INTO extra_writes VALUES (NEW.id); END;");

  auto page = run(service().list("u1", {}));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(skills_->calls.load(), 1) << "the skill names are asked for once per page";

  EXPECT_EQ(page->items[0].extra["cron_job_id"], "j1");
  EXPECT_EQ(page->items[0].extra["cronJobId"], "j1");
  EXPECT_EQ(page->items[1].extra["skills"], Json::parse(R"(["auto-a","auto-b","docx"])"));
  EXPECT_FALSE(page->items[1].extra.contains("enabled_skills"));

  EXPECT_EQ(stored("cron").extra, R"({"cronJobId":"j1","cron_job_id":"j1","skills":[]})");
  EXPECT_EQ(stored("legacy").extra, R"({"skills":["auto-a","auto-b","docx"]})");
  EXPECT_EQ(stored("clean").extra, R"({"skills":["x"]})");
  EXPECT_EQ(stored("cron").updated_at, 300);
  EXPECT_EQ(stored("legacy").updated_at, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM extra_writes WHERE conversation_id <> ?", "clean"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM extra_writes WHERE conversation_id = ?", "clean"), 0);

  // Repaired rows need nothing more: a second listing writes nothing.
  ASSERT_TRUE(run(service().list("u1", {})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM extra_writes WHERE conversation_id <> ?", ""), 2);
  EXPECT_EQ(skills_->calls.load(), 2);
}

TEST_F(ConversationServiceTest, ReadRepairNeverOverwritesAChangeMadeMeanwhile) {
  using Read = std::function<std::optional<Json>(const std::string&)>;
  struct Case {
    const char* name;
    Read read;  // the answered extra of the conversation
  };
  const Case cases[] = {
      {"get",
       [this](const std::string& id) -> std::optional<Json> {
         auto got = run(service().get(id, "u1"));
         if (!got) return std::nullopt;
         return got->extra;
       }},
      {"list",
       [this](const std::string& id) -> std::optional<Json> {
         auto page = run(service().list("u1", {}));
         if (!page) return std::nullopt;
         for (auto& item : page->items) {
           if (item.id == id) return item.extra;
         }
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("race-") + c.name;
    seed({.id = id, .extra = R"({"cronJobId":"j1"})", .updated_at = 5000});
    skills_->before_next_answer([this, id] {
      exec("UPDATE conversations SET extra = '{\"written\":\"meanwhile\"}' WHERE id = ?", id);
    });
    auto extra = c.read(id);
    ASSERT_TRUE(extra);
    // The answer is the repair of what was read ...
    EXPECT_EQ((*extra)["cron_job_id"], "j1");
    // ... but the later write survives.
    EXPECT_EQ(stored(id).extra, R"({"written":"meanwhile"})");
    EXPECT_EQ(stored(id).updated_at, 5000);
    exec("DELETE FROM conversations WHERE id = ?", id);
  }
}

TEST_F(ConversationServiceTest, GetRepairsOnceAndAnswersTheRuntime) {
  seed({.id = "c1", .extra = R"({"cronJobId":"a"})", .updated_at = 1234});
  seed({.id = "c2"});
  tasks_->add_agent("c2", make_agent("c2", common::ConversationStatus::Running, 2));

  auto got = run(service().get("c1", "u1"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->extra["cron_job_id"], "a");
  EXPECT_EQ(got->extra["cronJobId"], "a");
  EXPECT_EQ(got->extra["skills"], Json::parse(R"(["auto-a","auto-b"])"));
  EXPECT_EQ(stored("c1").extra,
            R"({"cronJobId":"a","cron_job_id":"a","skills":["auto-a","auto-b"]})");
  EXPECT_EQ(stored("c1").updated_at, 1234);
  ASSERT_TRUE(got->runtime);
  EXPECT_EQ(got->runtime->state, ConversationRuntimeStateKind::Idle);
  EXPECT_FALSE(got->runtime->has_task);
  EXPECT_TRUE(got->runtime->can_send_message);
  EXPECT_EQ(skills_->calls.load(), 1);

  auto waiting = run(service().get("c2", "u1"));
  ASSERT_TRUE(waiting) << waiting.error().to_string();
  ASSERT_TRUE(waiting->runtime);
  EXPECT_EQ(waiting->runtime->state, ConversationRuntimeStateKind::WaitingConfirmation);
  EXPECT_TRUE(waiting->runtime->has_task);
  EXPECT_EQ(waiting->runtime->task_status, common::ConversationStatus::Running);
  EXPECT_EQ(waiting->runtime->pending_confirmations, 2u);
  EXPECT_FALSE(waiting->runtime->can_send_message);
  EXPECT_EQ(service().active_count(), 1u);

  // Without a task manager no conversation has an agent.
  auto bare = make_service(nullptr);
  auto idle = run(bare.get("c2", "u1"));
  ASSERT_TRUE(idle && idle->runtime);
  EXPECT_EQ(idle->runtime->state, ConversationRuntimeStateKind::Idle);
  EXPECT_FALSE(idle->runtime->has_task);
  EXPECT_EQ(idle->runtime->pending_confirmations, 0u);
  EXPECT_EQ(bare.active_count(), 0u);
}

TEST_F(ConversationServiceTest, AnotherUsersConversationIsAnsweredLikeAMissingOne) {
  seed({.id = "theirs", .user_id = "u2", .extra = R"({"workspace":"/tmp"})"});
  seed_message("m1", "theirs", "text", R"({"content":"hi"})", 1);
  seed_artifact("art", "theirs", "cron_trigger", 1);
  seed_acp_session("theirs");
  const ConversationRow before = stored("theirs");

  using Op = std::function<ConversationResult<void>(ConversationService&, const std::string&)>;
  const std::pair<const char*, Op> ops[] = {
      {"get", [this](auto& s, auto& id) { return outcome_of(run(s.get(id, "u1"))); }},
      {"associated",
       [this](auto& s, auto& id) { return outcome_of(run(s.list_associated(id, "u1"))); }},
      {"messages",
       [this](auto& s, auto& id) { return outcome_of(run(s.list_messages(id, "u1", {}))); }},
      {"message",
       [this](auto& s, auto& id) { return outcome_of(run(s.get_message(id, "m1", "u1"))); }},
      {"update",
       [this](auto& s, auto& id) {
         return outcome_of(run(s.update(id, "u1", request(R"({"name":"mine"})"))));
       }},
      {"delete", [this](auto& s, auto& id) { return run(s.remove(id, "u1")); }},
      {"reset", [this](auto& s, auto& id) { return run(s.reset(id, "u1")); }},
      {"artifacts",
       [this](auto& s, auto& id) { return outcome_of(run(s.list_artifacts(id, "u1"))); }},
      {"artifact",
       [this](auto& s, auto& id) {
         return outcome_of(
             run(s.update_artifact(id, "u1", "art", api_types::ConversationArtifactStatus::Saved)));
       }},
      {"workspace",
       [this](auto& s, auto& id) {
         return outcome_of(run(s.browse_workspace(id, "u1", {"/", std::nullopt})));
       }},
  };
  for (const auto& [name, op] : ops) {
    for (const std::string id : {"theirs", "nowhere"}) {
      SCOPED_TRACE(std::string(name) + " " + id);
      auto result = op(service(), id);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), Kind::NotFound) << result.error().to_string();
      EXPECT_EQ(result.error().id(), id);
    }
  }
  EXPECT_EQ(stored("theirs"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", "theirs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session WHERE conversation_id = ?", "theirs"), 1);
  EXPECT_EQ(one<std::string>("SELECT status FROM conversation_artifacts WHERE id = ?",
                             std::string("art")),
            "active");
  EXPECT_EQ(bus_->size(), 0u);
  EXPECT_TRUE(tasks_->kills().empty());
  EXPECT_FALSE(runtime_->is_deleting("theirs"));
}

TEST_F(ConversationServiceTest, AnswersLeaveOutToolServerTokensWhileTheRowKeepsThem) {
  seed({.id = "c1",
        .extra = R"({"guide_mcp_config":{"token":"g-secret","url":"http://127.0.0.1:9"},)"
                 R"("team_mcp_stdio_config":{"command":"node","token":"t-secret"}})"});
  auto check = [](Json extra, const char* where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(extra["team_mcp_stdio_config"], Json::parse(R"({"command":"node"})"));
    EXPECT_EQ(extra["guide_mcp_config"], Json::parse(R"({"url":"http://127.0.0.1:9"})"));
  };

  auto got = run(service().get("c1", "u1"));
  ASSERT_TRUE(got) << got.error().to_string();
  check(got->extra, "get");
  auto page = run(service().list("u1", {}));
  ASSERT_TRUE(page && page->items.size() == 1);
  check(page->items[0].extra, "list");
  auto updated = run(service().update("c1", "u1", request(R"({"extra":{"note":"n"}})")));
  ASSERT_TRUE(updated) << updated.error().to_string();
  check(updated->extra, "update");

  Json extra = stored_extra("c1");
  EXPECT_EQ(extra["team_mcp_stdio_config"]["token"], "t-secret");
  EXPECT_EQ(extra["guide_mcp_config"]["token"], "g-secret");
  EXPECT_TRUE(extra.contains("skills")) << "the repair was written back";
}

TEST_F(ConversationServiceTest, AssociatedConversationsShareTheWorkspaceUnrepaired) {
  seed({.id = "anchor", .extra = R"({"workspace":"/w/shared"})", .updated_at = 100});
  seed({.id = "peer",
        .extra = R"({"cronJobId":"j","enabled_skills":["a"],"workspace":"/w/shared"})",
        .updated_at = 200});
  seed({.id = "elsewhere", .extra = R"({"workspace":"/w/other"})"});
  seed({.id = "foreign", .user_id = "u2", .extra = R"({"workspace":"/w/shared"})"});
  seed({.id = "loose"});

  auto peers = run(service().list_associated("anchor", "u1"));
  ASSERT_TRUE(peers) << peers.error().to_string();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].id, "peer");
  EXPECT_TRUE((*peers)[0].extra.contains("enabled_skills"));
  EXPECT_FALSE((*peers)[0].runtime.has_value());
  EXPECT_EQ(stored("peer").extra,
            R"({"cronJobId":"j","enabled_skills":["a"],"workspace":"/w/shared"})");

  auto none = run(service().list_associated("loose", "u1"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(skills_->calls.load(), 0);
}

// --- messages --------------------------------------------------------------------------

TEST_F(ConversationServiceTest, MessagesArePagedCompactedFetchedAndSearched) {
  seed({.id = "c1"});
  seed({.id = "c2"});
  const std::string long_text(10000, 'x');
  const std::string big = Json{{"output", long_text}, {"pad", std::string(60000, 'y')}}.dump();
  seed_message("m1", "c1", "text", R"({"content":"hello"})", 1);
  seed_message("m2", "c1", "tool_call", big, 2);
  seed_message("m3", "c1", "cron_trigger", R"({"cronJobId":"j"})", 3);
  seed_message("m4", "c2", "text", R"({"content":"a needle here"})", 4);

  api_types::ListMessagesQuery full_query;
  auto full = run(service().list_messages("c1", "u1", full_query));
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_EQ(full->items.size(), 2u);
  EXPECT_EQ(full->total, 2u);
  EXPECT_EQ(full->items[0].id, "m1");
  EXPECT_EQ(full->items[1].content["output"], long_text);

  api_types::ListMessagesQuery compact_query;
  compact_query.order = "desc";
  compact_query.content_mode = "compact";
  auto compact = run(service().list_messages("c1", "u1", compact_query));
  ASSERT_TRUE(compact) << compact.error().to_string();
  ASSERT_EQ(compact->items.size(), 2u);
  EXPECT_EQ(compact->items[0].id, "m2");
  EXPECT_EQ(compact->items[0].content["output"],
            std::string(4096, 'x') + std::string(kTruncationMarker));
  EXPECT_EQ(compact->items[0].content["_compact"]["original_size"], big.size());
  EXPECT_EQ(logs_.with_message("Compacted tool message list response").size(), 1u);

  auto one_message = run(service().get_message("c1", "m2", "u1"));
  ASSERT_TRUE(one_message) << one_message.error().to_string();
  EXPECT_EQ(one_message->content["output"], long_text);
  EXPECT_EQ(logs_.with_message("Loaded full message content").size(), 1u);

  for (const char* id : {"m3", "m4", "m-none"}) {
    auto missing = run(service().get_message("c1", id, "u1"));
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().kind(), Kind::MessageNotFound) << id;
    EXPECT_EQ(missing.error().id(), id);
  }

  auto blank = run(service().search_messages("u1", {" \t ", std::nullopt, std::nullopt}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), Kind::BadRequest);
  EXPECT_EQ(blank.error().reason(), api_types::kEmptyKeyword);
  auto hits = run(service().search_messages("u1", {"NEEDLE", std::nullopt, std::nullopt}));
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->items.size(), 1u);
  EXPECT_EQ(hits->items[0].message_id, "m4");
  EXPECT_EQ(hits->items[0].conversation.id, "c2");
  EXPECT_TRUE(
      run(service().search_messages("u2", {"needle", std::nullopt, std::nullopt}))->items.empty());
}

// --- updating ------------------------------------------------------------------------------

TEST_F(ConversationServiceTest, UpdateRefusesPatchesByConversationType) {
  struct Case {
    const char* name;
    const char* type;
    const char* body;
    Kind kind;
    std::string reason;
  };
  const std::string missing_dir = (dir_ / "no-such-dir").string();
  const Case cases[] = {
      {"skills null", "qurors", R"({"extra":{"skills":null}})", Kind::BadRequest,
       std::string(kImmutableText)},
      {"mcp statuses", "acp", R"({"name":"x","extra":{"note":1,"mcp_statuses":[]}})",
       Kind::BadRequest, std::string(kImmutableText)},
      {"mcp server ids", "gemini", R"({"extra":{"mcp_server_ids":["a"]}})", Kind::BadRequest,
       std::string(kImmutableText)},
      {"session servers", "codex", R"({"extra":{"session_mcp_servers":{}}})", Kind::BadRequest,
       std::string(kImmutableText)},
      {"acp mode", "acp", R"({"extra":{"current_mode_id":"plan"}})", Kind::BadRequest,
       std::string(kAcpRuntimeText)},
      {"acp model id", "acp", R"({"pinned":true,"extra":{"current_model_id":"m"}})",
       Kind::BadRequest, std::string(kAcpRuntimeText)},
      {"acp top-level model", "acp", R"({"model":{"provider_id":"p","model":"m"}})",
       Kind::BadRequest,
       "top-level `model` is only accepted for qurors conversations; pass model via `extra` for "
       "acp"},
      {"gemini top-level model", "gemini", R"({"model":{"provider_id":"p","model":"m"}})",
       Kind::BadRequest,
       "top-level `model` is only accepted for qurors conversations; pass model via `extra` for "
       "gemini"},
      {"blank workspace", "qurors", R"({"extra":{"workspace":"   "}})", Kind::BadRequest,
       "Workspace directory is empty"},
      {"missing workspace", "qurors", nullptr, Kind::WorkspacePathUnavailable, missing_dir},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "refused-" + std::to_string(n++);
    seed({.id = id, .type = c.type, .extra = R"({"keep":true})"});
    const ConversationRow before = stored(id);
    const std::string body = c.body ? c.body : Json{{"extra", {{"workspace", missing_dir}}}}.dump();
    auto result = run(service().update(id, "u1", request(body)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
    EXPECT_EQ(result.error().reason(), c.reason);
    EXPECT_EQ(stored(id), before);
  }
  EXPECT_EQ(bus_->size(), 0u);
  EXPECT_TRUE(tasks_->kills().empty());
  EXPECT_EQ(
      logs_.with_message("Rejected ACP runtime current-state write through conversation.extra")
          .size(),
      2u);
}

TEST_F(ConversationServiceTest, UpdateMergesExtraPerType) {
  struct Case {
    const char* type;
    const char* stored;
    const char* patch;
    const char* expected;
    bool stripped;  // the WARN line of the qurors strip
  };
  const Case cases[] = {
      {"qurors", R"({"model":"legacy","keep":1,"obj":{"a":1}})",
       R"({"extra":{"model":"x","obj":{"b":2},"nul":null,"current_mode_id":"plan"}})",
       R"({"current_mode_id":"plan","keep":1,"nul":null,"obj":{"b":2}})", true},
      {"acp", R"({"model":"kept"})", R"({"extra":{"other":1}})", R"({"model":"kept","other":1})",
       false},
      // A patch that is not an object changes nothing but is accepted.
      {"gemini", R"({ "b" : 1 , "a":2 })", R"({"extra":["x"]})", R"({"a":2,"b":1})", false},
      {"qurors", R"({"w":1})", R"({"extra":{"workspace":""}})", R"({"w":1,"workspace":""})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    logs_.clear();
    const std::string id = "merge-" + std::to_string(n++);
    seed({.id = id, .type = c.type});
    exec("UPDATE conversations SET extra = ? WHERE id = ?", std::string(c.stored), id);
    auto result = run(service().update(id, "u1", request(c.patch)));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(stored(id).extra, c.expected);
    EXPECT_EQ(
        logs_.with_message("qurors update: stripped legacy `extra.model` from merged extra").size(),
        c.stripped ? 1u : 0u);
  }
}

TEST_F(ConversationServiceTest, PatchDropsServerOwnedKeysWhileUpdateExtraKeepsThem) {
  seed({.id = "c1", .extra = R"({"teamId":"team-1","team_mcp_stdio_config":{"token":"t"}})"});
  const Json owned = Json::parse(R"({
      "teamId": "hijack", "slot_id": "s9", "role": "lead", "user_id": "u2",
      "team_mcp_stdio_config": {"token": "mine"}, "guide_mcp_config": {"token": "g"},
      "note": "kept"})");

  auto patched = run(service().update("c1", "u1", request(Json{{"extra", owned}}.dump())));
  ASSERT_TRUE(patched) << patched.error().to_string();
  EXPECT_EQ(stored("c1").extra,
            R"({"note":"kept","teamId":"team-1","team_mcp_stdio_config":{"token":"t"}})");
  EXPECT_EQ(logs_.with_message("Dropped server-owned keys from conversation.extra patch").size(),
            1u);
  EXPECT_EQ(bus_->named(kListChanged).size(), 1u);

  // The internal merge is the server's own: it sets them, on any owner's
  // conversation, and announces nothing.
  exec("UPDATE conversations SET user_id = 'u2' WHERE id = 'c1'");
  ASSERT_TRUE(run(service().update_extra("c1", owned)));
  EXPECT_EQ(stored_extra("c1"), owned);
  EXPECT_EQ(bus_->size(), 1u);
}

TEST_F(ConversationServiceTest, UpdateExtraAppliesNoKeyRules) {
  seed({.id = "acp", .type = "acp", .extra = R"({"a":1})", .updated_at = 10});
  seed({.id = "q", .type = "qurors", .extra = R"({"a":1})", .updated_at = 10});
  const Json patch = Json::parse(R"({"skills":["s"],"current_mode_id":"plan","model":"m"})");
  for (const std::string id : {"acp", "q"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(run(service().update_extra(id, patch)));
    EXPECT_EQ(stored(id).extra, R"({"a":1,"current_mode_id":"plan","model":"m","skills":["s"]})");
    EXPECT_GT(stored(id).updated_at, 10);
  }

  auto missing = run(service().update_extra("nowhere", patch));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
  EXPECT_EQ(missing.error().id(), "nowhere");

  const ConversationRow before = stored("q");
  auto blank = run(service().update_extra("q", Json::parse(R"({"workspace":" ","b":2})")));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().reason(), "Workspace directory is empty");
  EXPECT_EQ(stored("q"), before);
  EXPECT_EQ(bus_->size(), 0u);
}

TEST_F(ConversationServiceTest, PinnedSetsAndClearsPinnedAt) {
  seed({.id = "c1", .updated_at = 1000});
  ASSERT_TRUE(run(service().update("c1", "u1", request(R"({"pinned":true})"))));
  const ConversationRow pinned = stored("c1");
  EXPECT_TRUE(pinned.pinned);
  ASSERT_TRUE(pinned.pinned_at);
  EXPECT_EQ(*pinned.pinned_at, pinned.updated_at);
  EXPECT_GT(pinned.updated_at, 1000);

  // A body without `pinned` leaves both columns.
  ASSERT_TRUE(run(service().update("c1", "u1", request(R"({"name":"renamed","pinned":null})"))));
  EXPECT_TRUE(stored("c1").pinned);
  EXPECT_EQ(stored("c1").pinned_at, pinned.pinned_at);
  EXPECT_EQ(stored("c1").name, "renamed");

  auto unpinned = run(service().update("c1", "u1", request(R"({"pinned":false})")));
  ASSERT_TRUE(unpinned);
  EXPECT_FALSE(stored("c1").pinned);
  EXPECT_EQ(stored("c1").pinned_at, std::nullopt);
  EXPECT_FALSE(unpinned->pinned_at.has_value());
}

TEST_F(ConversationServiceTest, EmptyPatchMovesUpdatedAtAndAnnouncesIt) {
  struct Case {
    const char* id;
    std::optional<std::string> source;
    Json event_source;
  };
  const Case cases[] = {{"from-lark", "lark", "lark"}, {"local", std::nullopt, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    seed({.id = c.id, .source = c.source, .updated_at = 1000});
    ConversationRow expected = stored(c.id);
    auto result = run(service().update(c.id, "u1", request("{}")));
    ASSERT_TRUE(result) << result.error().to_string();
    const ConversationRow after = stored(c.id);
    EXPECT_GT(after.updated_at, 1000);
    EXPECT_EQ(result->modified_at, after.updated_at);
    expected.updated_at = after.updated_at;
    EXPECT_EQ(after, expected) << "only updated_at moves";

    const auto events = bus_->named(kListChanged);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              (Json{{"action", "updated"}, {"conversation_id", c.id}, {"source", c.event_source}}));
  }
  EXPECT_EQ(bus_->size(), 2u);
}

TEST_F(ConversationServiceTest, ModelChangeStopsTheAgent) {
  const std::string m1 = model_text("p", "m1");
  struct Case {
    const char* name;
    std::optional<std::string> stored_model;
    const char* body;
    bool fail_kill;
    bool killed;
  };
  const Case cases[] = {
      {"first model", std::nullopt, R"({"model":{"provider_id":"p","model":"m1"}})", false, true},
      {"same model", m1, R"({"model":{"model":"m1","provider_id":"p"}})", false, false},
      {"other model", m1, R"({"model":{"provider_id":"p","model":"m2"}})", false, true},
      {"other key order is a change", R"({"model":"m1","provider_id":"p","use_model":null})",
       R"({"model":{"provider_id":"p","model":"m1"}})", false, true},
      {"stop fails", m1, R"({"model":{"provider_id":"p","model":"m2","use_model":"u"}})", true,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "model-" + std::to_string(n++);
    seed({.id = id, .model = c.stored_model});
    tasks_->fail_kills = c.fail_kill;
    const auto kills_before = tasks_->kills().size();
    const auto events_before = bus_->size();
    logs_.clear();

    auto result = run(service().update(id, "u1", request(c.body)));
    ASSERT_TRUE(result) << result.error().to_string();
    const auto requested = request(c.body).model;
    EXPECT_EQ(stored(id).model, base::write_json(*requested));
    EXPECT_EQ(result->model, requested);
    const auto kills = tasks_->kills();
    ASSERT_EQ(kills.size(), kills_before + (c.killed ? 1 : 0));
    if (c.killed) {
      EXPECT_EQ(kills.back().conversation_id, id);
      EXPECT_EQ(kills.back().reason, std::nullopt);
    }
    EXPECT_EQ(logs_.with_message("Failed to kill agent after model change").size(),
              c.fail_kill ? 1u : 0u);
    EXPECT_EQ(bus_->size(), events_before + 1) << "the update is announced";
  }
}

TEST_F(ConversationServiceTest, ModelChangeSyncsSnapshotAndAutoPreferences) {
  seed_definition("def-auto", "writer", "auto", "auto");
  seed_definition("def-fixed", "coder", "fixed", "auto");
  seed({.id = "with-auto"});
  seed({.id = "with-fixed"});
  seed({.id = "by-key", .extra = R"({"assistant_id":"writer"})"});
  seed({.id = "no-assistant"});
  seed_snapshot("with-auto", "def-auto", "auto", "auto");
  seed_snapshot("with-fixed", "def-fixed", "fixed", "auto");
  exec(
      "INSERT INTO assistant_preferences (definition_id, last_model_id, last_skill_ids, "
      "created_at, updated_at) VALUES ('def-fixed', 'remembered', '[\"s1\"]', 1, 1)");
  attach_assistant_repos(service());

  struct Case {
    const char* id;
    const char* body;
    std::optional<std::string> snapshot_model;  // resolved_model_id afterwards; none: no row
    const char* definition;                     // whose preference to check
    std::optional<std::string> last_model;
    const char* last_skills;
  };
  const Case cases[] = {
      {"with-auto", R"({"model":{"provider_id":"p","model":"m","use_model":"m-use"}})", "m-use",
       "def-auto", "m-use", "[]"},
      {"with-fixed", R"({"model":{"provider_id":"p","model":"m"}})", "m", "def-fixed", "remembered",
       R"(["s1"])"},
      // No snapshot row: the assistant named in extra.
      {"by-key", R"({"model":{"provider_id":"p","model":"m-key"}})", std::nullopt, "def-auto",
       "m-key", "[]"},
      {"no-assistant", R"({"model":{"provider_id":"p","model":"m-none"}})", std::nullopt,
       "def-auto", "m-key", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = run(service().update(c.id, "u1", request(c.body)));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(one<std::string>("SELECT resolved_model_id FROM conversation_assistant_snapshots "
                               "WHERE conversation_id = ?",
                               std::string(c.id)),
              c.snapshot_model);
    EXPECT_EQ(one<std::string>("SELECT resolved_permission_value FROM "
                               "conversation_assistant_snapshots WHERE conversation_id = ?",
                               std::string(c.id)),
              c.snapshot_model ? std::optional<std::string>("perm-0") : std::nullopt);
    EXPECT_EQ(one<std::string>("SELECT last_model_id FROM assistant_preferences "
                               "WHERE definition_id = ?",
                               std::string(c.definition)),
              c.last_model);
    EXPECT_EQ(one<std::string>("SELECT last_skill_ids FROM assistant_preferences "
                               "WHERE definition_id = ?",
                               std::string(c.definition)),
              c.last_skills);
  }

  // Without the assistant repositories only the snapshot follows.
  exec("DELETE FROM assistant_preferences");
  auto bare = make_service(tasks_);
  ASSERT_TRUE(run(
      bare.update("with-auto", "u1", request(R"({"model":{"provider_id":"p","model":"bare"}})"))));
  EXPECT_EQ(one<std::string>("SELECT resolved_model_id FROM conversation_assistant_snapshots "
                             "WHERE conversation_id = ?",
                             std::string("with-auto")),
            "bare");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences WHERE definition_id <> ?", ""), 0);
}

TEST_F(ConversationServiceTest, FailedSynchronisationChangesNothing) {
  seed_definition("def-auto", "writer", "auto", "auto");
  seed({.id = "c1", .model = model_text("p", "old"), .updated_at = 1000});
  seed_snapshot("c1", "def-auto", "auto", "auto");
  attach_assistant_repos(service());
  exec(
      "CREATE TRIGGER refuse_preferences BEFORE INSERT ON assistant_preferences "
      "BEGIN SELECT RAISE(ABORT, 'preferences are read-only'); END;");
  const ConversationRow before = stored("c1");

  auto result = run(service().update("c1", "u1",
                                     request(R"({"name":"renamed","pinned":true,"extra":{"k":1},)"
                                             R"("model":{"provider_id":"p","model":"new"}})")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Internal);
  EXPECT_TRUE(result.error().reason().starts_with("assistant runtime preference upsert failed: "))
      << result.error().reason();
  EXPECT_NE(result.error().reason().find("preferences are read-only"), std::string::npos);
  EXPECT_EQ(stored("c1"), before);
  EXPECT_EQ(one<std::string>("SELECT resolved_model_id FROM conversation_assistant_snapshots "
                             "WHERE conversation_id = ?",
                             std::string("c1")),
            "model-0");
  EXPECT_TRUE(tasks_->kills().empty());
  EXPECT_EQ(bus_->size(), 0u);

  auto runtime_sync = run(service().persist_runtime_assistant_state("c1", "m", "p"));
  ASSERT_FALSE(runtime_sync);
  EXPECT_EQ(runtime_sync.error().kind(), Kind::Internal);
  EXPECT_EQ(one<std::string>("SELECT resolved_model_id FROM conversation_assistant_snapshots "
                             "WHERE conversation_id = ?",
                             std::string("c1")),
            "model-0");
}

TEST_F(ConversationServiceTest, RuntimeChoicesAreRememberedOnlyForAutoDefaults) {
  seed_definition("def-mix", "mixed", "fixed", "auto");
  seed({.id = "c1"});
  seed({.id = "plain"});
  seed_snapshot("c1", "def-mix", "fixed", "auto");
  attach_assistant_repos(service());

  ASSERT_TRUE(run(service().persist_runtime_assistant_state("c1", "model-x", "perm-y")));
  EXPECT_EQ(one<std::string>("SELECT resolved_model_id FROM conversation_assistant_snapshots "
                             "WHERE conversation_id = ?",
                             std::string("c1")),
            "model-x");
  EXPECT_EQ(one<std::string>("SELECT resolved_permission_value FROM "
                             "conversation_assistant_snapshots WHERE conversation_id = ?",
                             std::string("c1")),
            "perm-y");
  EXPECT_EQ(one<std::string>("SELECT COALESCE(last_model_id, '<null>') FROM assistant_preferences "
                             "WHERE definition_id = ?",
                             std::string("def-mix")),
            "<null>");
  EXPECT_EQ(one<std::string>("SELECT last_permission_value FROM assistant_preferences "
                             "WHERE definition_id = ?",
                             std::string("def-mix")),
            "perm-y");

  // Only a permission: the stored model choice of the snapshot stays.
  ASSERT_TRUE(run(service().persist_runtime_assistant_state("c1", std::nullopt, "perm-z")));
  EXPECT_EQ(one<std::string>("SELECT resolved_model_id FROM conversation_assistant_snapshots "
                             "WHERE conversation_id = ?",
                             std::string("c1")),
            "model-x");

  // A conversation without an assistant has nothing to remember.
  ASSERT_TRUE(run(service().persist_runtime_assistant_state("plain", "m", "p")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences WHERE definition_id <> ?", "def-mix"),
            0);
}

// Patches one key of the conversation's extra.
base::Task<void> patch_one_key(const ConversationService* service, int i) {
  UpdateConversationRequest patch;
  patch.extra = Json{{"k" + std::to_string(i), i}};
  auto result = co_await service->update("c1", "u1", std::move(patch));
  EXPECT_TRUE(result) << "patch " << i << ": " << result.error().to_string();
}
base::Task<void> read_one(const ConversationService* service) {
  auto result = co_await service->get("c1", "u1");
  EXPECT_TRUE(result) << result.error().to_string();
}

TEST_F(ConversationServiceTest, ConcurrentPatchesOfDistinctKeysAllLand) {
  seed({.id = "c1", .extra = R"({"cronJobId":"j"})"});
  constexpr int kPatches = 50;
  std::vector<base::Task<void>> tasks;
  for (int i = 0; i < kPatches; ++i) {
    tasks.push_back(patch_one_key(&service(), i));
    if (i % 2 == 0) tasks.push_back(read_one(&service()));
  }
  db::testing::run_parallel(std::move(tasks), 4);

  Json extra = stored_extra("c1");
  for (int i = 0; i < kPatches; ++i) {
    EXPECT_EQ(extra.value("k" + std::to_string(i), -1), i) << "lost patch " << i;
  }
  // A repair that lost its race to a patch is not retried; the next quiet
  // read stores it, keeping every patched key.
  ASSERT_TRUE(run(service().get("c1", "u1")));
  extra = stored_extra("c1");
  EXPECT_EQ(extra.value("cron_job_id", ""), "j") << extra.dump();
  EXPECT_TRUE(extra.contains("skills")) << extra.dump();
  EXPECT_EQ(extra.size(), static_cast<std::size_t>(kPatches) + 3) << extra.dump();
  EXPECT_EQ(bus_->named(kListChanged).size(), static_cast<std::size_t>(kPatches));
}

// --- deleting and resetting -------------------------------------------------------------------

TEST_F(ConversationServiceTest, DeleteRemovesRowsThenRunsHooksInRegistrationOrder) {
  seed_definition("def-1", "writer", "auto", "auto");
  seed({.id = "c1", .source = "telegram"});
  seed({.id = "c2"});
  seed_message("m1", "c1", "text", "{}", 1);
  seed_artifact("a1", "c1", "cron_trigger", 1);
  seed_snapshot("c1", "def-1", "auto", "auto");
  seed_acp_session("c1");
  // The agent hook through the service, the jobs hook through a copy.
  const ConversationService copy = service();
  register_hooks(service(), copy);
  // The event comes last: after the hooks and after the mark is cleared.
  std::vector<std::pair<std::size_t, bool>> at_event;  // hooks run, still deleting
  bus_->on_broadcast = [&](const api_types::WsMessage&) {
    at_event.emplace_back(hook_calls().size(), runtime_->is_deleting("c1"));
  };

  auto removed = run(service().remove("c1", "u1"));
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{"agent", "c1", false, false, true},
                                                 {"jobs", "c1", false, false, true}}));
  for (const char* table : {"conversations WHERE id", "messages WHERE conversation_id",
                            "conversation_artifacts WHERE conversation_id",
                            "conversation_assistant_snapshots WHERE conversation_id",
                            "acp_session WHERE conversation_id"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " = ?", "c1"), 0) << table;
  }
  EXPECT_FALSE(runtime_->is_deleting("c1"));
  EXPECT_EQ(at_event, (std::vector<std::pair<std::size_t, bool>>{{2, false}}));
  bus_->on_broadcast = nullptr;

  ASSERT_TRUE(run(copy.remove("c2", "u1")));
  EXPECT_EQ(bus_->named(kListChanged),
            (std::vector<Json>{
                Json{{"action", "deleted"}, {"conversation_id", "c1"}, {"source", "telegram"}},
                Json{{"action", "deleted"}, {"conversation_id", "c2"}, {"source", nullptr}}}));

  auto again = run(service().remove("c1", "u1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::NotFound);
  EXPECT_EQ(hook_calls().size(), 4u);
  EXPECT_EQ(bus_->size(), 2u);
}

TEST_F(ConversationServiceTest, DeleteDuringAClaimedTurnKeepsTheDeletingMark) {
  seed({.id = "c1"});
  auto claim = ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "turn-1");
  ASSERT_TRUE(claim);
  ASSERT_TRUE(run(service().remove("c1", "u1")));
  EXPECT_TRUE(runtime_->is_deleting("c1"));
  EXPECT_TRUE(claim->release()) << "the turn learns that its conversation was deleted";
  EXPECT_FALSE(runtime_->is_deleting("c1"));
}

// Conversations "long", of more than three purge batches of messages that
// all hold the word "needle", and "other", of none; the length of the
// history.
class ConversationServiceLongHistoryTest : public ConversationServiceTest {
 protected:
  std::int64_t seed_long_history() {
    seed({.id = "long"});
    seed({.id = "other"});
    const std::int64_t history = 3 * kRowPurgeBatch + 500;
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO messages (id, conversation_id, type, content, created_at) "
        "SELECT 'm-' || i, 'long', 'text', '{\"content\":\"needle\"}', i FROM n",
        history);
    return history;
  }
};

TEST_F(ConversationServiceLongHistoryTest,
       ALongHistoryIsGoneAtTheAnswerAndOtherWritesGoBetweenItsBatches) {
  const std::int64_t history = seed_long_history();
  const std::string rows = "SELECT COUNT(*) FROM messages WHERE conversation_id = ?";
  std::int64_t left_at_answer = -1;
  std::int64_t left_after_write = -1;
  run([&]() -> base::Task<void> {
    auto removed = co_await service().remove("long", "u1");
    EXPECT_TRUE(removed) << removed.error().to_string();
    left_at_answer = count(rows, "long");
    // Another write waits for one batch, not for the whole history.
    db::models::MessageRow reply{
        .id = "r-1", .conversation_id = "other", .type = "text", .content = "{}", .created_at = 1};
    auto written = co_await repo_->insert_message(std::move(reply));
    EXPECT_TRUE(written) << written.error().message();
    left_after_write = count(rows, "long");
    // Nothing of it can be read any more.
    auto read = co_await service().list_messages("long", "u1", {});
    EXPECT_EQ(read ? std::nullopt : std::optional(read.error().kind()), Kind::NotFound);
    auto found = co_await service().search_messages("u1", {.keyword = "needle"});
    EXPECT_TRUE(found && found->items.empty());
  }());
  EXPECT_EQ(left_at_answer, history - kRowPurgeBatch);
  EXPECT_GT(left_after_write, 0);
  EXPECT_EQ(count(rows, "long"), 0) << "the purge went on after the answer";
  EXPECT_EQ(count(rows, "other"), 1);
}

TEST_F(ConversationServiceLongHistoryTest,
       AResetOfALongHistoryEmptiesItAtTheAnswerAndPurgesItInBatches) {
  const std::int64_t history = seed_long_history();
  const std::string rows = "SELECT COUNT(*) FROM messages WHERE conversation_id = ?";
  std::int64_t left_at_answer = -1;
  std::int64_t left_after_write = -1;
  run([&]() -> base::Task<void> {
    auto reset = co_await service().reset("long", "u1");
    EXPECT_TRUE(reset) << reset.error().to_string();
    left_at_answer = count(rows, "long");
    // Another write waits for one batch, not for the whole history.
    auto write = [&](const std::string& conversation) -> base::Task<void> {
      db::models::MessageRow reply{.id = "r-" + conversation,
                                   .conversation_id = conversation,
                                   .type = "text",
                                   .content = "{}",
                                   .created_at = 1};
      auto written = co_await repo_->insert_message(std::move(reply));
      EXPECT_TRUE(written) << written.error().message();
    };
    co_await write("other");
    left_after_write = count(rows, "long");
    // The history reads as empty from the answer on, though most of its
    // rows are still stored, and what the conversation says next is its
    // history.
    auto read = co_await service().list_messages("long", "u1", {});
    EXPECT_TRUE(read && read->items.empty() && read->total == 0);
    auto found = co_await service().search_messages("u1", {.keyword = "needle"});
    EXPECT_TRUE(found && found->items.empty());
    co_await write("long");
    auto next = co_await service().list_messages("long", "u1", {});
    EXPECT_TRUE(next && next->total == 1 && next->items.size() == 1 &&
                next->items[0].id == "r-long");
  }());
  EXPECT_EQ(left_at_answer, history - kRowPurgeBatch);
  EXPECT_GT(left_after_write, 0);
  EXPECT_EQ(count(rows, "long"), 1) << "the purge went on after the answer";
  EXPECT_EQ(count(rows, "other"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_resets WHERE conversation_id = ?", "long"), 0);
}

TEST_F(ConversationServiceTest, FailedDeleteChangesNothing) {
  struct Case {
    const char* name;
    const char* table;  // the table whose DELETE is refused
    bool claimed;
  };
  const Case cases[] = {
      {"conversation row refused", "conversations", false},
      {"conversation row refused during a turn", "conversations", true},
      {"acp session row refused", "acp_session", false},
  };
  register_hooks(service(), service());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "keep-" + std::to_string(n++);
    seed({.id = id});
    seed_message("m-" + id, id, "text", "{}", 1);
    seed_acp_session(id);
    const ConversationRow before = stored(id);
    exec(std::string("CREATE TRIGGER refuse_delete BEFORE DELETE ON ") + c.table +
         " BEGIN SELECT RAISE(ABORT, 'row is protected'); END;");
    std::optional<TurnClaim> claim;
    if (c.claimed) {
      auto got = ConversationRuntimeStateService::try_claim_turn(runtime_, id, "turn");
      ASSERT_TRUE(got);
      claim.emplace(std::move(*got));
    }

    auto result = run(service().remove(id, "u1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Internal) << result.error().to_string();
    EXPECT_NE(result.error().reason().find("row is protected"), std::string::npos)
        << result.error().reason();
    EXPECT_EQ(stored(id), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session WHERE conversation_id = ?", id), 1);
    EXPECT_FALSE(runtime_->is_deleting(id));
    EXPECT_TRUE(hook_calls().empty());
    EXPECT_EQ(bus_->size(), 0u);
    exec("DROP TRIGGER refuse_delete");
  }
}

TEST_F(ConversationServiceTest, ResetEmptiesTheHistoryAndKeepsTheRest) {
  seed_definition("def-1", "writer", "auto", "auto");
  seed({.id = "c1",
        .extra = R"({"workspace":"/w","x":1})",
        .model = model_text("p", "m"),
        .source = "lark",
        .pinned = true,
        .updated_at = 1000});
  seed({.id = "theirs", .user_id = "u2"});
  for (const std::string id : {"c1", "theirs"}) {
    seed_message("m1-" + id, id, "text", "{}", 1);
    seed_message("m2-" + id, id, "cron_trigger", "{}", 2);
    seed_artifact("a-" + id, id, "skill_suggest", 1);
  }
  seed_snapshot("c1", "def-1", "auto", "auto");
  seed_acp_session("c1");
  ConversationRow expected = stored("c1");

  ASSERT_TRUE(run(service().reset("c1", "u1")));
  const ConversationRow after = stored("c1");
  EXPECT_EQ(after.status, "pending");
  EXPECT_GT(after.updated_at, 1000);
  expected.status = "pending";
  expected.updated_at = after.updated_at;
  EXPECT_EQ(after, expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", "c1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts WHERE conversation_id = ?", "c1"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_assistant_snapshots WHERE conversation_id = ?",
                  "c1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session WHERE conversation_id = ?", "c1"), 1);
  EXPECT_EQ(bus_->size(), 0u);

  auto foreign = run(service().reset("theirs", "u1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), Kind::NotFound);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", "theirs"), 2);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM conversation_artifacts WHERE conversation_id = ?", "theirs"), 1);
}

TEST_F(ConversationServiceTest, FailedResetChangesNothing) {
  seed({.id = "c1", .updated_at = 1000});
  seed_message("m1", "c1", "text", "{}", 1);
  seed_artifact("a1", "c1", "cron_trigger", 1);
  exec(
      "CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON conversations "
      "BEGIN SELECT RAISE(ABORT, 'status is frozen'); END;");
  const ConversationRow before = stored("c1");

  auto result = run(service().reset("c1", "u1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Internal);
  EXPECT_NE(result.error().reason().find("status is frozen"), std::string::npos)
      << result.error().reason();
  EXPECT_EQ(stored("c1"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", "c1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts WHERE conversation_id = ?", "c1"),
            1);
}

// --- artifacts -----------------------------------------------------------------------------------

TEST_F(ConversationServiceTest, ArtifactListMergesLegacyTriggersInTimeOrder) {
  seed({.id = "c1"});
  seed({.id = "empty"});
  seed_artifact("art-b", "c1", "cron_trigger", 200);
  seed_artifact("art-a", "c1", "cron_trigger", 100);
  seed_artifact("z", "c1", "skill_suggest", 300);
  seed_message("m1", "c1", "cron_trigger", R"({"cronJobId":"j9","x":1})", 200);
  seed_message("m2", "c1", "cron_trigger", "not json", 50);
  seed_message("m3", "c1", "text", R"({"cronJobId":"j0"})", 10);

  auto listed = run(service().list_artifacts("c1", "u1"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> ids;
  for (const auto& artifact : *listed) ids.push_back(artifact.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"art-a", "art-b", "legacy-cron-trigger:m1", "z"}));
  const auto& legacy = (*listed)[2];
  EXPECT_EQ(legacy.cron_job_id, "j9");
  EXPECT_EQ(legacy.kind, api_types::ConversationArtifactKind::CronTrigger);
  EXPECT_EQ(legacy.status, api_types::ConversationArtifactStatus::Active);
  EXPECT_EQ(legacy.payload, Json::parse(R"({"cronJobId":"j9","x":1})"));
  EXPECT_EQ(legacy.created_at, 200);
  EXPECT_EQ(legacy.updated_at, 200);

  auto none = run(service().list_artifacts("empty", "u1"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ConversationServiceTest, ArtifactStatusChangeIsAnnounced) {
  seed({.id = "c1"});
  seed({.id = "c2"});
  seed_artifact("art-a", "c1", "skill_suggest", 100);
  seed_artifact("art-other", "c2", "skill_suggest", 100);
  seed_message("m1", "c1", "cron_trigger", "{}", 100);
  using Status = api_types::ConversationArtifactStatus;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto changed = run(service().update_artifact("c1", "u1", "art-a", Status::Dismissed));
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_EQ(changed->status, Status::Dismissed);
    EXPECT_GT(changed->updated_at, 100);
    EXPECT_EQ(one<std::string>("SELECT status FROM conversation_artifacts WHERE id = ?",
                               std::string("art-a")),
              "dismissed");
    const auto events = bus_->named("conversation.artifact");
    ASSERT_EQ(events.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(events.back(), base::to_value(*changed));
  }

  for (const char* id : {"legacy-cron-trigger:m1", "art-other", "nothing"}) {
    auto missing = run(service().update_artifact("c1", "u1", id, Status::Saved));
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().kind(), Kind::ArtifactNotFound) << id;
    EXPECT_EQ(missing.error().id(), id);
  }
  EXPECT_EQ(one<std::string>("SELECT status FROM conversation_artifacts WHERE id = ?",
                             std::string("art-other")),
            "active");
  EXPECT_EQ(bus_->size(), 2u);
}

// --- workspace -----------------------------------------------------------------------------------

TEST_F(ConversationServiceTest, BrowseWorkspaceListsOneLevelOfTheConversationsWorkspace) {
  const fs::path ws = dir_ / "project";
  fs::create_directories(ws / "src" / "deep");
  { std::ofstream(ws / "README.md") << "# hi"; }
  { std::ofstream(ws / "src" / "main.cpp") << "int main() {}"; }
  seed({.id = "c1", .extra = Json{{"workspace", "  " + ws.string() + " "}}.dump()});
  seed({.id = "none"});
  seed({.id = "blank", .extra = R"({"workspace":"   "})"});

  auto root = run(service().browse_workspace("c1", "u1", {"/", std::nullopt}));
  ASSERT_TRUE(root) << root.error().to_string();
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].name, "src");
  EXPECT_EQ((*root)[0].type, "directory");
  EXPECT_EQ((*root)[1].name, "README.md");
  EXPECT_EQ((*root)[1].type, "file");
  auto filtered = run(service().browse_workspace("c1", "u1", {"src", std::string("MAIN")}));
  ASSERT_TRUE(filtered && filtered->size() == 1u);
  EXPECT_EQ((*filtered)[0].name, "main.cpp");

  struct Case {
    const char* id;
    const char* path;
    Kind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"c1", " \t", Kind::BadRequest, "path must not be empty"},
      {"none", "/", Kind::BadRequest, "Conversation has no workspace assigned"},
      {"blank", "/", Kind::BadRequest, "Conversation has no workspace assigned"},
      {"c1", "src/../src", Kind::BadRequest, "Path traversal outside workspace is not allowed"},
      {"c1", "missing", Kind::NotFoundReason, "Directory not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.path);
    auto result = run(service().browse_workspace(c.id, "u1", {c.path, std::nullopt}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
    EXPECT_EQ(result.error().reason(), c.reason);
  }
}

// --- creation ----------------------------------------------------------------

// Names "c" for automatic injection, finds every asked skill under
// /skills/<name>, and records the links it is asked to make.
class LinkingSkillResolver final : public SkillResolver {
 public:
  struct Link {
    fs::path workspace;
    std::vector<std::string> dirs;
    std::vector<std::string> skills;
  };
  base::Task<std::vector<std::string>> auto_inject_names() override {
    co_return std::vector<std::string>{"c"};
  }
  base::Task<std::vector<ResolvedAgentSkill>> resolve_skills(
      std::vector<std::string> names) override {
    std::vector<ResolvedAgentSkill> found;
    for (auto& name : names) found.push_back({name, fs::path("/skills") / name});
    co_return found;
  }
  base::Task<std::size_t> link_workspace_skills(fs::path workspace, std::vector<std::string> dirs,
                                                std::vector<ResolvedAgentSkill> skills) override {
    Link link{std::move(workspace), std::move(dirs), {}};
    for (auto& s : skills) link.skills.push_back(s.name);
    const std::size_t made = link.skills.size();
    std::lock_guard lock(mu_);
    links_.push_back(std::move(link));
    co_return made;
  }
  std::vector<Link> links() const {
    std::lock_guard lock(mu_);
    return links_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Link> links_;
};

class ConversationCreateTest : public ConversationServiceTest {
 protected:
  static api_types::CreateConversationRequest create_request(std::string_view body) {
    auto read = base::read_json<api_types::CreateConversationRequest>(body);
    if (!read) ADD_FAILURE() << body << ": " << read.error().message;
    return read ? std::move(*read) : api_types::CreateConversationRequest{};
  }
  ConversationResult<api_types::ConversationResponse> create(std::string_view body,
                                                             const ConversationService& svc) {
    return run(svc.create(create_request(body), "u1"));
  }
  ConversationResult<api_types::ConversationResponse> create(std::string_view body) {
    return create(body, service());
  }
  std::vector<fs::path> workspaces() const {
    std::vector<fs::path> out;
    if (!fs::exists(workspace_root() / "conversations")) return out;
    for (const auto& e : fs::directory_iterator(workspace_root() / "conversations")) {
      out.push_back(e.path());
    }
    return out;
  }
  std::string stored_extra(const std::string& id) {
    return one<std::string>("SELECT extra FROM conversations WHERE id = ?", id).value_or("");
  }
};

TEST_F(ConversationCreateTest, AnAcpConversationGetsItsWorkspaceRowsSessionAndEvent) {
  auto created = create(R"({"type":"acp","extra":{"backend":"claude","current_model_id":"m"}})");
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const std::string id = created->id;
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  const fs::path workspace = workspace_root() / "conversations" / ("claude-temp-" + id);
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_EQ(created->extra["workspace"], workspace.string());
  EXPECT_EQ(created->extra["is_temporary_workspace"], true);
  EXPECT_EQ(created->source, common::ConversationSource::Quroui);

  EXPECT_EQ(stored_extra(id),
            R"({"backend":"claude","current_model_id":"m","mcp_server_ids":[],"mcp_servers":[],)"
            R"("mcp_statuses":[],"skills":["auto-a","auto-b"],"workspace":")" +
                workspace.string() + R"("})");
  EXPECT_EQ(one<std::string>("SELECT status || '|' || name || '|' || source || '|' || "
                             "(created_at = updated_at) FROM conversations WHERE id = ?",
                             id),
            "pending||quroui|1");
  EXPECT_EQ(one<std::string>("SELECT agent_id || '|' || agent_backend || '|' || agent_source || "
                             "'|' || session_status || '|' || session_config FROM acp_session "
                             "WHERE conversation_id = ?",
                             id),
            R"(2d23ff1c|claude|builtin|idle|{"runtime":{"current_model_id":"m"}})");
  auto events = bus_->named(kListChanged);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            (Json{{"conversation_id", id}, {"action", "created"}, {"source", "quroui"}}));
  EXPECT_EQ(logs_.with_message("Conversation created (no assistant)").size(), 1u);
}

TEST_F(ConversationCreateTest, RefusalsLeaveNothingBehind) {
  const struct {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"type":"qurors","extra":{}})",
       "Bad request: This agent type is no longer supported for new conversations."},
      {R"({"type":"codex","model":{"provider_id":"p","model":"m"},"extra":{}})",
       "Bad request: This agent type is no longer supported for new conversations."},
      {R"({"type":"acp","model":{"provider_id":"p","model":"m"},"extra":{}})",
       "Bad request: top-level `model` is only accepted for qurors conversations; pass model via "
       "`extra` for acp"},
      {R"({"type":"acp","extra":"x"})", "Bad request: `extra` must be a JSON object or null"},
      {R"({"type":"acp","extra":{"workspace":"   "}})",
       "Bad request: Workspace directory is empty"},
      {R"({"type":"acp","extra":{"backend":"a/b"}})", ""},
  };
  for (const auto& c : cases) {
    auto created = create(c.body);
    ASSERT_FALSE(created.has_value()) << c.body;
    EXPECT_EQ(created.error().kind(), Kind::BadRequest) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(created.error().to_string(), c.error) << c.body;
    }
  }
  EXPECT_TRUE(workspaces().empty());
  EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(bus_->size(), 0u);
  auto rejected = logs_.with_message("Rejected deprecated agent type for new conversation");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].fields["agent_type"], "qurors");
  EXPECT_EQ(rejected[0].fields["source"], "Quroui");
}

TEST_F(ConversationCreateTest, TakenIdsAndWorkspacesAreNeverReused) {
  seed({.id = "aaaaaaaa"});
  fs::create_directories(workspace_root() / "conversations" / "acp-temp-bbbbbbbb");
  std::vector<std::string> draws = {"aaaaaaaa", "bbbbbbbb", "cccccccc"};
  std::size_t next = 0;
  std::mutex draws_mu;
  service().with_id_source([&] {
    std::lock_guard lock(draws_mu);
    return draws.at(next++);
  });
  auto created = create(R"({"type":"acp","extra":null})");
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->id, "cccccccc");
  EXPECT_TRUE(fs::is_empty(workspace_root() / "conversations" / "acp-temp-bbbbbbbb"));
  EXPECT_EQ(one<std::string>("SELECT extra FROM conversations WHERE id = 'aaaaaaaa'"), "{}");
}

TEST_F(ConversationCreateTest, AFailedRowWriteStoresNothingAndRemovesTheWorkspace) {
  exec(
      "CREATE TRIGGER refuse_session BEFORE INSERT ON acp_session "
      "BEGIN SELECT RAISE(ABORT, 'session refused'); END");
  auto created = create(R"({"type":"acp","extra":{"backend":"claude"}})");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), Kind::Internal);
  EXPECT_NE(created.error().to_string().find("Failed to create acp_session row: "),
            std::string::npos)
      << created.error().to_string();
  EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_TRUE(workspaces().empty());
  EXPECT_EQ(bus_->size(), 0u);
  EXPECT_TRUE(logs_.with_message("Conversation created (no assistant)").empty());
}

TEST_F(ConversationCreateTest, SkillsAreMergedAndLinkedOnlyIntoAFreshWorkspace) {
  auto resolver = std::make_shared<LinkingSkillResolver>();
  ConversationService svc(workspace_root(), bus_, resolver, tasks_, repo_,
                          std::make_shared<db::SqliteAgentMetadataRepository>(*db_),
                          std::make_shared<db::SqliteAcpSessionRepository>(*db_));
  auto fresh =
      create(R"({"type":"acp","extra":{"backend":"claude","enabled_skills":["b","a","b"]}})", svc);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_EQ(fresh->extra["skills"], Json::parse(R"(["a","b","c"])"));
  auto links = resolver->links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].workspace, fs::path(fresh->extra["workspace"].get<std::string>()));
  EXPECT_EQ(links[0].dirs, std::vector<std::string>{".claude/skills"});
  EXPECT_EQ(links[0].skills, (std::vector<std::string>{"a", "b", "c"}));

  const fs::path own = dir_ / "own-workspace";
  fs::create_directories(own);
  auto custom = create(R"({"type":"acp","extra":{"backend":"claude","workspace":")" + own.string() +
                           R"(","enabled_skills":["a"]}})",
                       svc);
  ASSERT_TRUE(custom.has_value()) << custom.error().to_string();
  EXPECT_EQ(custom->extra["workspace"], own.string());
  EXPECT_EQ(custom->extra["is_temporary_workspace"], false);
  EXPECT_EQ(resolver->links().size(), 1u) << "a custom workspace gets no links";
}

TEST_F(ConversationCreateTest, TheServiceKeepsServerOwnedKeysOfItsInternalCallers) {
  auto created =
      create(R"({"type":"acp","extra":{"teamId":"t1","slot_id":"s1","role":"lead","user_id":"u1",)"
             R"("cli_path":"/bin/x","team_mcp_stdio_config":{"team_id":"t1","port":1,"token":"k",)"
             R"("slot_id":"s1","binary_path":"/b"}}})");
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const Json stored = Json::parse(stored_extra(created->id));
  for (const char* key :
       {"teamId", "slot_id", "role", "user_id", "cli_path", "team_mcp_stdio_config"}) {
    EXPECT_TRUE(stored.contains(key)) << key << " in " << stored.dump();
  }
}

}  // namespace service_test
}  // namespace
}  // namespace quroui::conversation
