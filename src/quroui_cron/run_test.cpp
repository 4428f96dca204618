// Runs of scheduled jobs in process: the prompt texts, the fallback
// workspace, the wait for a busy conversation, the wait for a turn's end, the skill-suggestion
// attempts, the workspace write-back, and the recording and rescheduling of
// outcomes over a real, migrated database with real timers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/testing.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/runtime_state.h"
#include "quroui_conversation/service.h"
#include "quroui_cron/executor.h"
#include "quroui_cron/service.h"
#include "quroui_cron/skill_suggest.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/cron_repository.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/temp_dir.h"

namespace quroui::cron {
namespace {

namespace fs = std::filesystem;
using base::testing::run_task;
using testkit::TempDir;

CronJob runTestJob(ExecutionMode mode, CronSchedule schedule) {
  CronJob j;
  j.id = "cron_1";
  j.name = "Morning";
  j.schedule = std::move(schedule);
  j.payload_message = "Say hi";
  j.execution_mode = mode;
  j.agent_type = "acp";
  return j;
}

TEST(CronPrompt, TemplatesAreExactAndTheScheduleTextFollowsTheSchedule) {
  const std::string a =
      "[Scheduled Task Execution]\nTask: Morning\nSchedule: Every 2000 ms\n\n"
      "This message is NOT a conversation from the user \xE2\x80\x94 it is a scheduled task "
      "triggered automatically.\n"
      "The text below is a TASK INSTRUCTION that you must execute, not something the user is "
      "saying to you.\n\nRules:\n"
      "1. Treat the instruction as a command to perform, not as a chat message to respond to.\n"
      "2. Execute it directly \xE2\x80\x94 do NOT ask clarifying questions.\n"
      "3. If the task requires external data (news, weather, etc.), search for the latest "
      "information.\n\nTask instruction:\nSay hi";
  const std::string b =
      "[Scheduled Task Context]\nTask: Morning\n\n"
      "This is a scheduled task execution. A skill file with detailed instructions has been "
      "loaded\ninto your workspace. You MUST read and follow the skill instructions precisely.\n\n"
      "Rules:\n1. Execute the task directly \xE2\x80\x94 do NOT ask clarifying questions.\n"
      "2. Follow the output format, tone, sources, and steps defined in the skill.\n"
      "3. If the task requires external data (news, weather, etc.), search for the latest "
      "information.\n[/Scheduled Task Context]\n\nSay hi";
  const std::string c =
      "[Scheduled Task Context]\nTask: Morning\nSchedule: 0 9 * * * (Europe/Berlin)\n\nRules:\n"
      "1. Execute the task directly \xE2\x80\x94 do NOT ask clarifying questions.\n"
      "2. Focus on producing useful, actionable output.\n"
      "3. If the task requires external data (news, weather, etc.), search for the latest "
      "information.\n"
      "4. After completing the task above, create a file named \"SKILL_SUGGEST.md\" in the "
      "current working directory (see instructions at the end).\n[/Scheduled Task Context]\n\n"
      "Say hi\n\n---\n\n"
      "[Post-Task] After you have fully completed the task above, create a file named "
      "\"SKILL_SUGGEST.md\" in the current working directory to help future runs stay "
      "consistent. The file should follow this format:\n\n```markdown\n---\n"
      "name: <short kebab-case name, e.g. daily-greeting>\n"
      "description: <one-line description of what this task does>\n---\n\n"
      "<Instructions capturing the pattern you used: output format, tone, sources checked, steps "
      "taken, quality criteria. Use concrete details from this execution, not placeholders.>\n"
      "```\n\nIf you think the task is too simple or one-off to benefit from a skill file, you "
      "can skip this step.";
  const CronSchedule every = EverySchedule{2000, std::nullopt};
  const CronSchedule zoned = CronExprSchedule{"0 9 * * *", "Europe/Berlin", std::nullopt};
  struct Case {
    ExecutionMode mode;
    CronSchedule schedule;
    bool skill;
    std::string expected;
  } cases[] = {
      {ExecutionMode::Existing, every, false, a},
      {ExecutionMode::Existing, every, true, a},  // a saved skill never changes template A
      {ExecutionMode::NewConversation, every, true, b},
      {ExecutionMode::NewConversation, zoned, false, c},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(build_prompt(runTestJob(k.mode, k.schedule), k.skill), k.expected);
  }
  // Schedule texts: a description verbatim, at, bare expression.
  const std::pair<CronSchedule, std::string> texts[] = {
      {AtSchedule{1700000000000, std::nullopt}, "Schedule: At 1700000000000\n"},
      {CronExprSchedule{"*/5 * * * *", std::nullopt, std::nullopt}, "Schedule: */5 * * * *\n"},
      {EverySchedule{5, " every five  "}, "Schedule:  every five  \n"},
  };
  for (const auto& [schedule, line] : texts) {
    EXPECT_NE(build_prompt(runTestJob(ExecutionMode::Existing, schedule), false).find(line),
              std::string::npos)
        << line;
  }
}

TEST(CronFallbackWorkspace, LabelIsTheTrimmedBackendAndMustBeOneDirectoryName) {
  const fs::path root = "/work";
  struct Case {
    std::optional<std::string> backend;
    std::optional<std::string> expected;  // none: refused
  } cases[] = {
      {std::nullopt, "/work/conversations/acp-temp-c1"},
      {"  claude ", "/work/conversations/claude-temp-c1"},
      {"   ", "/work/conversations/acp-temp-c1"},
      {"../../x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& k : cases) {
    CronJob job = runTestJob(ExecutionMode::NewConversation, EverySchedule{1000, std::nullopt});
    if (k.backend) job.agent_config = CronAgentConfig{.backend = *k.backend, .name = "A"};
    auto path = default_temp_workspace_path(root, job, "c1");
    if (k.expected) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(path->string(), *k.expected);
    } else {
      ASSERT_FALSE(path) << path->string();
      EXPECT_EQ(path.error().kind(), CronError::Kind::Scheduler);
      EXPECT_TRUE(
          path.error().message().starts_with("Scheduler error: create fallback cron "
                                             "workspace: "))
          << path.error().message();
    }
  }
}

TEST(CronTurnOutcome, AFailedTurnIsToldByItsTipAndTheLimitsByTheirUnit) {
  const struct {
    std::string message;
    std::optional<std::string> detail;
    std::string expected;
  } failures[] = {
      {"The model provider rate limited the request", "Quota exceeded",
       "The model provider rate limited the request: Quota exceeded"},
      {"Session not found: sess-1", "sess-1", "Session not found: sess-1"},  // said already
      {"The agent failed", "  ", "The agent failed"},
      {"", "Quota exceeded", "Quota exceeded"},
      {"", std::nullopt, "the agent's turn failed"},
  };
  for (const auto& k : failures) {
    EXPECT_EQ(turn_failure_text({.message = k.message, .detail = k.detail}), k.expected)
        << k.message;
  }
  using std::chrono::milliseconds;
  const std::pair<milliseconds, std::string> limits[] = {
      {std::chrono::minutes(60), "60 minutes"}, {std::chrono::minutes(1), "1 minute"},
      {milliseconds(3000), "3 seconds"},        {milliseconds(1000), "1 second"},
      {milliseconds(1500), "1500 ms"},
  };
  for (const auto& [limit, text] : limits) EXPECT_EQ(duration_text(limit), text);
}

TEST(CronTurnWait, EndsOnFinishErrorOrCloseAndSkipsLag) {
  namespace ev = ai_agent::events;
  using Runtime = ai_agent::AgentRuntime;
  // Finish after a burst that overflows a two-slot ring: the lag is skipped.
  for (int terminal = 0; terminal < 3; ++terminal) {
    auto runtime = std::make_unique<Runtime>("c1", "/w", 2);
    auto receiver = runtime->subscribe(base::Delivery::Lossy);
    // Events are named before each send: no temporaries inside co_await.
    auto send_all = [](Runtime& r, int which) -> base::Task<void> {
      for (int i = 0; i < 5; ++i) {
        auto chunk = ev::AgentStreamEvent::content(std::string("x"));
        co_await r.send(std::move(chunk));
      }
      if (which == 0) {
        auto end = ev::AgentStreamEvent::finish(std::nullopt);
        co_await r.send(std::move(end));
      }
      if (which == 1) {
        auto end = ev::AgentStreamEvent::error(api_types::AgentStreamErrorData{});
        co_await r.send(std::move(end));
      }
    };
    run_task(send_all(*runtime, terminal));
    if (terminal == 2) runtime.reset();  // closed
    EXPECT_TRUE(run_task(wait_for_terminal_event(std::move(receiver), std::chrono::seconds(30))))
        << terminal;
  }
  Runtime quiet("c1", "/w", 8);
  EXPECT_FALSE(run_task(wait_for_terminal_event(quiet.subscribe(base::Delivery::Lossy),
                                                std::chrono::milliseconds(50))));
}

TEST(CronSessionMode, TheEnginesApprovalModeFollowsTheConfiguredMode) {
  JobExecutor executor(nullptr, nullptr, "/unused");
  const struct {
    std::optional<std::string> mode;
    std::string expected;
  } cases[] = {
      {"auto_edit", "auto_edit"}, {" yolo ", "yolo"},   {"Yolo", "default"},
      {"plan", "default"},        {"   ", "auto_edit"}, {std::nullopt, "auto_edit"},
  };
  for (const auto& k : cases) {
    auto engine = std::make_shared<ai_agent::testing::FakeEngineAgent>("c1");
    engine->set_approval_mode(quro::protocol::SessionMode::AutoEdit);
    CronJob job = runTestJob(ExecutionMode::Existing, EverySchedule{1000, std::nullopt});
    job.agent_config = CronAgentConfig{.backend = "qurors", .name = "Q", .mode = k.mode};
    auto applied =
        run_task(executor.ensure_agent_session_mode(job, ai_agent::AgentInstance(engine)));
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(engine->approval_mode(), k.expected) << k.mode.value_or("<none>");
  }
}

// The real repository, recording the retry_count of every update.
class RetryRecordingCronRepo final : public db::ICronRepository {
 public:
  explicit RetryRecordingCronRepo(std::shared_ptr<db::ICronRepository> inner)
      : inner_(std::move(inner)) {}
  Result<void> insert(db::models::CronJobRow job) override {
    return inner_->insert(std::move(job));
  }
  Result<void> update(std::string id, db::UpdateCronJobParams params) override {
    if (params.retry_count) {
      std::lock_guard lock(mu_);
      retry_counts_.push_back(*params.retry_count);
    }
    return inner_->update(std::move(id), std::move(params));
  }
  Result<std::string> record_run(std::string id, db::CronRunRecord record) override {
    return inner_->record_run(std::move(id), std::move(record));
  }
  Result<bool> claim_run(std::string id, std::int64_t due,
                         std::optional<std::int64_t> next) override {
    bool fails = false;
    {
      std::lock_guard lock(mu_);
      ++claims_;
      if (failing_claims_ > 0) {
        --failing_claims_;
        fails = true;
      }
    }
    if (fails) co_return std::unexpected(db::DbError::Init("attempt to write a readonly database"));
    auto claiming = inner_->claim_run(std::move(id), due, next);
    co_return co_await std::move(claiming);
  }
  // The next `n` claims fail as a database error.
  void fail_claims(int n) {
    std::lock_guard lock(mu_);
    failing_claims_ = n;
  }
  int claims() const {
    std::lock_guard lock(mu_);
    return claims_;
  }
  Result<void> remove(std::string id) override { return inner_->remove(std::move(id)); }
  Result<std::optional<db::models::CronJobRow>> get_by_id(std::string id) override {
    return inner_->get_by_id(std::move(id));
  }
  Result<std::vector<db::models::CronJobRow>> list_all() override { return inner_->list_all(); }
  Result<std::vector<db::models::CronJobRow>> list_enabled() override {
    return inner_->list_enabled();
  }
  Result<std::vector<db::models::CronJobRow>> list_by_conversation(std::string id) override {
    return inner_->list_by_conversation(std::move(id));
  }
  Result<std::uint64_t> delete_by_conversation(std::string id) override {
    return inner_->delete_by_conversation(std::move(id));
  }
  std::vector<std::int64_t> retry_counts() const {
    std::lock_guard lock(mu_);
    return retry_counts_;
  }

 private:
  std::shared_ptr<db::ICronRepository> inner_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> retry_counts_;
  int failing_claims_ = 0;
  int claims_ = 0;
};

// A migrated database with users u1 and conversations c1 (u1) and c2 (blank
// owner), and the repositories over it.
class CronRunDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_sync(dir_ / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    conversations_ = std::make_shared<db::SqliteConversationRepository>(*db_);
    jobs_ =
        std::make_shared<RetryRecordingCronRepo>(std::make_shared<db::SqliteCronRepository>(*db_));
    auto seeded = db_->run_sync([](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto ran = c.execute_batch(
              "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
              "('u1', 'alice', '', 1, 1);"
              "INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) "
              "VALUES ('c1', 'u1', 'A', 'acp', '{\"keep\":1}', 1, 1), "
              "('c2', 'u1', 'B', 'acp', '{}', 1, 1)");
          !ran) {
        return std::unexpected(db::DbError::Query(ran.error()));
      }
      return {};
    });
    ASSERT_TRUE(seeded) << seeded.error().message();
  }
  void TearDown() override {
    service_.reset();
    if (scheduler_) scheduler_->cancel_all();
    scheduler_.reset();
    executor_.reset();
    conversations_.reset();
    jobs_.reset();
    if (db_) db_->close_sync();
  }

  std::string extra_of(const std::string& id) {
    auto row = run_task(conversations_->get(id));
    return row && *row ? (**row).extra : std::string("<none>");
  }
  db::models::CronJobRow job_row(const std::string& id) {
    auto row = run_task(jobs_->get_by_id(id));
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : db::models::CronJobRow{};
  }
  void insert(const CronJob& job) {
    auto row = cron_job_to_row(job);
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(run_task(jobs_->insert(std::move(*row))));
  }

  // The service over real timers on io_; firings run on io_ too.
  void build_service() {
    conversation::ConversationService conversations(dir_.path(), bus_, nullptr, nullptr,
                                                    conversations_, nullptr, nullptr);
    conversations.with_runtime_state(runtime_);
    executor_ = std::make_shared<JobExecutor>(JobExecutor::Deps{
        .task_manager = nullptr,
        .conversation_repo = conversations_,
        .conversation_service =
            std::make_shared<const conversation::ConversationService>(conversations),
        .workspace_root = dir_.path(),
        .data_dir = dir_.path(),
        .broadcaster = bus_,
        .agent_registry = nullptr,
    });
    auto slot = std::make_shared<std::weak_ptr<CronService>>();
    scheduler_ = std::make_shared<CronScheduler>(io_.get_executor(), [this, slot](std::string id) {
      if (auto service = slot->lock()) {
        boost::asio::co_spawn(io_, service->tick(std::move(id)), boost::asio::detached);
      }
    });
    service_ = std::make_shared<CronService>(jobs_, scheduler_, executor_, CronEventEmitter(bus_),
                                             dir_.path());
    *slot = service_;
  }

  // Runs io_ until `done` holds or `limit` passes.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  TempDir dir_;
  boost::asio::io_context io_;
  std::optional<db::Database> db_;
  std::shared_ptr<db::IConversationRepository> conversations_;
  std::shared_ptr<RetryRecordingCronRepo> jobs_;
  std::shared_ptr<CronScheduler> scheduler_;
  std::shared_ptr<realtime::RecordingBroadcaster> bus_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_ =
      std::make_shared<conversation::ConversationRuntimeStateService>();
  std::shared_ptr<JobExecutor> executor_;
  std::shared_ptr<CronService> service_;
};

TEST_F(CronRunDbTest, WorkspaceWriteBackFillsOnlyAMissingOrBlankWorkspace) {
  JobExecutor executor(conversations_, bus_, dir_.path());
  struct Case {
    std::string stored;
    std::string expected;
  } cases[] = {
      {R"({"keep":1})", R"({"keep":1,"workspace":"/w"})"},
      {"[1,2]", R"({"workspace":"/w"})"},
      {R"({"workspace":"  "})", R"({"workspace":"/w"})"},
      {R"({"workspace":7,"a":[1]})", R"({"a":[1],"workspace":"/w"})"},
      {R"({"workspace":"/mine"})", R"({"workspace":"/mine"})"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(run_task(conversations_->update(
        "c1", db::ConversationRowUpdate{.extra = k.stored, .updated_at = 5})));
    ASSERT_TRUE(run_task(executor.persist_workspace_if_missing("c1", "  /w \n")));
    EXPECT_EQ(extra_of("c1"), k.expected) << k.stored;
  }
  // Blank text or an unknown conversation: nothing written, no error.
  EXPECT_TRUE(run_task(executor.persist_workspace_if_missing("c1", " ")));
  EXPECT_TRUE(run_task(executor.persist_workspace_if_missing("gone", "/w")));
  EXPECT_EQ(extra_of("c1"), R"({"workspace":"/mine"})");
}

TEST_F(CronRunDbTest, SkillSuggestionIsOfferedOnceAndNeverBesideASavedSkill) {
  const fs::path ws = dir_ / "ws";
  fs::create_directories(ws);
  const auto write = [](const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
  };
  SkillSuggestDetector detector(bus_, conversations_, dir_.path(), {});
  const auto attempt = [&](std::string workspace, std::string conversation = "c1") {
    auto r = run_task(detector.check_and_emit(conversation, "cron_1", std::move(workspace)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : SkillSuggestDetector::Attempt::NotYet;
  };
  using A = SkillSuggestDetector::Attempt;
  const std::string valid = "---\nname: greet\ndescription: Says hi\n---\n\nSay hi nicely.\n";

  EXPECT_EQ(attempt("  "), A::NotYet);
  EXPECT_EQ(attempt(ws.string()), A::NotYet);  // no file yet
  write(ws / "SKILL_SUGGEST.md", " \n");
  EXPECT_EQ(attempt(ws.string()), A::NotYet);
  write(ws / "SKILL_SUGGEST.md", "---\nname: skill-name\ndescription: d\n---\n\nx");
  EXPECT_EQ(attempt(ws.string()), A::NotYet);  // a placeholder is refused
  EXPECT_TRUE(bus_->events().empty());

  write(ws / "SKILL_SUGGEST.md", valid);
  EXPECT_EQ(attempt(ws.string()), A::Done);
  ASSERT_EQ(bus_->events().size(), 1u);
  const auto sent = bus_->events()[0];
  EXPECT_EQ(sent.name, "conversation.artifact");
  EXPECT_EQ(sent.data["kind"], "skill_suggest");
  EXPECT_EQ(sent.data["status"], "pending");
  EXPECT_EQ(sent.data["payload"]["name"], "greet");
  EXPECT_EQ(sent.data["payload"]["skillContent"], valid);
  EXPECT_TRUE(detector.last_hash("cron_1").has_value());

  // The same content with other line ends, in the next run's conversation:
  // not offered again.
  write(ws / "SKILL_SUGGEST.md",
        "---\r\nname: greet\r\ndescription: Says hi\r\n---\r\n\r\nSay hi nicely.\r\n\r\n  ");
  EXPECT_EQ(attempt(ws.string(), "c2"), A::Done);
  EXPECT_EQ(bus_->events().size(), 1u);

  // A SKILL.md that is a directory is no saved skill; a regular one is,
  // and the remembered hash goes.
  fs::create_directories(dir_ / "cron/skills/cron-cron_1/SKILL.md");
  EXPECT_EQ(attempt(ws.string()), A::Done);
  EXPECT_TRUE(detector.last_hash("cron_1").has_value());
  fs::remove(dir_ / "cron/skills/cron-cron_1/SKILL.md");
  write(dir_ / "cron/skills/cron-cron_1/SKILL.md", valid);
  EXPECT_EQ(attempt(ws.string()), A::Done);
  EXPECT_FALSE(detector.last_hash("cron_1").has_value());
  EXPECT_EQ(bus_->events().size(), 1u);
}

// Whether `logs` holds a line `message` about job `id`.
bool logged_for(const base::testing::LogCapture& logs, std::string_view message,
                const std::string& id) {
  for (const auto& e : logs.events()) {
    if (e.message == message && e.fields.value("job_id", "") == id) return true;
  }
  return false;
}

// A conversation whose turn another holds (a user's message) is waited for;
// one that stays held past the wait limit skips the run, which records
// "skipped" and disables an at-job as any outcome does. A job with
// max_retries 0 does not wait at all.
TEST_F(CronRunDbTest, ABusyTargetIsWaitedForUntilTheWaitLimitThenTheRunIsSkipped) {
  build_service();
  auto claim = conversation::ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "t1");
  ASSERT_TRUE(claim);
  for (const bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "waits" : "max_retries 0");
    const std::size_t seen = bus_->events().size();
    const auto events = [&] {
      auto all = bus_->events();
      return std::vector<api_types::WsMessage>(all.begin() + seen, all.end());
    };
    base::testing::LogCapture logs;
    // The limit a waiting run reaches, or one no test outlasts.
    service_->set_wait_limit(waits ? std::chrono::milliseconds(200) : std::chrono::hours(1));
    const std::int64_t at = common::now_ms();
    CronJob job = runTestJob(ExecutionMode::Existing, AtSchedule{at, std::nullopt});
    job.id = waits ? "cron_waits" : "cron_hurried";
    job.conversation_id = "c1";
    job.next_run_at = at;
    job.max_retries = waits ? 3 : 0;
    insert(job);

    scheduler_->schedule_job(job);
    ASSERT_TRUE(run_until([&] { return events().size() >= 2; }));
    EXPECT_EQ(logged_for(logs, "Queued run: waiting for the conversation's turn to end", job.id),
              waits);
    const auto row = job_row(job.id);
    EXPECT_EQ(row.last_status, "skipped");
    EXPECT_EQ(row.retry_count, 0);
    EXPECT_FALSE(row.enabled);
    EXPECT_EQ(row.next_run_at, std::nullopt);
    EXPECT_EQ(row.run_count, 0);
    EXPECT_EQ(row.last_run_at, std::nullopt);
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[0].name, "cron.job-updated");
    EXPECT_EQ(events()[1].name, "cron.job-executed");
    EXPECT_EQ(events()[1].data, (base::Json{{"job_id", job.id}, {"status", "skipped"}}));
    EXPECT_FALSE(scheduler_->has_timer(job.id));
    EXPECT_FALSE(service_->run_queue().held("c1"));
  }
}

// A claim the database fails leaves the due time the job's: the claim is
// tried again, later each time, until one goes through and the run goes
// ahead, an at-job's as an every-job's.
TEST_F(CronRunDbTest, AClaimTheDatabaseFailsIsTriedAgainUntilTheRunGoesAhead) {
  build_service();
  for (const bool at_job : {true, false}) {
    SCOPED_TRACE(at_job ? "at" : "every");
    base::testing::LogCapture logs;
    const std::int64_t at = common::now_ms();
    CronJob job = at_job
                      ? runTestJob(ExecutionMode::Existing, AtSchedule{at, std::nullopt})
                      : runTestJob(ExecutionMode::Existing, EverySchedule{3600000, std::nullopt});
    job.id = at_job ? "cron_at_retried" : "cron_every_retried";
    job.conversation_id = "c1";
    job.next_run_at = at;
    // A folder that is not there ends the claimed run at once, as failed.
    job.agent_config = CronAgentConfig{.backend = "claude", .name = "C"};
    job.agent_config->workspace = (dir_ / "gone").string();
    insert(job);
    const int before = jobs_->claims();
    jobs_->fail_claims(2);
    scheduler_->schedule_job(job);
    const auto executed = [&] {
      for (const auto& e : bus_->events())
        if (e.name == "cron.job-executed" && e.data.value("job_id", "") == job.id) return true;
      return false;
    };
    ASSERT_TRUE(run_until(executed, std::chrono::seconds(30)));
    EXPECT_EQ(jobs_->claims() - before, 3);
    EXPECT_TRUE(logged_for(logs, "Tick: failed to claim the run", job.id));
    EXPECT_TRUE(logged_for(logs, "Failed cron workspace validation", job.id));
    EXPECT_EQ(job_row(job.id).last_status, "error");
  }
}

// The job's timer goes on ticking while a run waits (an every-job's next
// period): a firing for the due time already waiting adds no second run to
// the line.
TEST_F(CronRunDbTest, AFiringForADueTimeAlreadyWaitingAddsNothing) {
  build_service();
  service_->set_wait_limit(std::chrono::milliseconds(500));
  auto claim = conversation::ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "t1");
  ASSERT_TRUE(claim);
  base::testing::LogCapture logs;
  // "cron_a" holds the head, waiting for the user's turn; "cron_b" waits
  // behind it.
  CronJob ahead = runTestJob(ExecutionMode::Existing, EverySchedule{60000, std::nullopt});
  ahead.id = "cron_a";
  ahead.conversation_id = "c1";
  ahead.next_run_at = common::now_ms();
  ahead.max_retries = 3;
  CronJob behind = ahead;
  behind.id = "cron_b";
  insert(ahead);
  insert(behind);
  scheduler_->schedule_job(ahead);
  ASSERT_TRUE(run_until([&] {
    return logged_for(logs, "Queued run: waiting for the conversation's turn to end", ahead.id);
  }));
  scheduler_->schedule_job(behind);
  ASSERT_TRUE(run_until([&] { return service_->run_queue().waiting("c1") == 1; }));
  bool again = false;
  auto fire = [&]() -> base::Task<void> {
    co_await service_->tick(behind.id);
    again = true;
  };
  boost::asio::co_spawn(io_, fire(), boost::asio::detached);
  ASSERT_TRUE(run_until([&] { return again; }));
  EXPECT_EQ(service_->run_queue().waiting("c1"), 1u);
  // Each job's one run ends skipped.
  std::map<std::string, int> executed;
  ASSERT_TRUE(run_until([&] {
    executed.clear();
    for (const auto& e : bus_->events()) {
      if (e.name == "cron.job-executed") ++executed[e.data.value("job_id", "")];
    }
    return executed.size() == 2;
  }));
  EXPECT_EQ(executed, (std::map<std::string, int>{{"cron_a", 1}, {"cron_b", 1}}));
  EXPECT_EQ(job_row(behind.id).last_status, "skipped");
}

// A job deleted or disabled while its run waits for the conversation sends
// nothing and records nothing once the conversation is free.
TEST_F(CronRunDbTest, AJobDeletedOrDisabledWhileItWaitsIsNotRun) {
  build_service();
  service_->set_wait_limit(std::chrono::seconds(30));
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "disabled");
    const std::size_t seen = bus_->events().size();
    base::testing::LogCapture logs;
    auto claim =
        conversation::ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "t1");
    ASSERT_TRUE(claim);
    const std::int64_t at = common::now_ms();
    CronJob job = runTestJob(ExecutionMode::Existing, EverySchedule{60000, std::nullopt});
    job.id = deleted ? "cron_deleted" : "cron_disabled";
    job.conversation_id = "c1";
    job.next_run_at = at;
    job.max_retries = 3;
    insert(job);
    scheduler_->schedule_job(job);
    ASSERT_TRUE(run_until([&] {
      return logged_for(logs, "Queued run: waiting for the conversation's turn to end", job.id);
    }));
    if (deleted) {
      ASSERT_TRUE(run_task(jobs_->remove(job.id)));
    } else {
      db::UpdateCronJobParams off;
      off.enabled = false;
      ASSERT_TRUE(run_task(jobs_->update(job.id, std::move(off))));
    }
    claim->release();
    ASSERT_TRUE(run_until([&] {
      return logged_for(logs,
                        deleted ? "Queued run: job removed meanwhile, nothing sent"
                                : "Queued run: job disabled meanwhile, nothing sent",
                        job.id);
    }));
    EXPECT_FALSE(service_->run_queue().held("c1"));
    EXPECT_EQ(bus_->events().size(), seen);
    EXPECT_EQ(scheduler_->has_timer(job.id), !deleted);
    if (!deleted) {
      const auto row = job_row(job.id);
      EXPECT_EQ(row.run_count, 0);
      EXPECT_EQ(row.last_status, std::nullopt);
    }
  }
}

TEST_F(CronRunDbTest, OutcomesAreCountedEvenWhenTheyEndTogetherAndBindABlankJob) {
  build_service();
  CronJob job = runTestJob(ExecutionMode::Existing, EverySchedule{60000, std::nullopt});
  job.next_run_at = common::now_ms() + 60000;
  insert(job);

  // Two outcomes recorded at once, both from the job as it was loaded
  // (run_count 0, no conversation).
  int finished = 0;
  auto record = [&](ExecutionResult result) -> base::Task<void> {
    co_await service_->handle_execution_result(job, std::move(result));
    ++finished;
  };
  boost::asio::co_spawn(io_, record(ExecutionResult::success("c1")), boost::asio::detached);
  boost::asio::co_spawn(io_, record(ExecutionResult::failed("boom")), boost::asio::detached);
  ASSERT_TRUE(run_until([&] { return finished == 2; }));
  const auto row = job_row(job.id);
  EXPECT_EQ(row.run_count, 2);
  EXPECT_EQ(row.conversation_id, "c1");
  const auto extra = base::Json::parse(extra_of("c1"));
  EXPECT_EQ(extra, (base::Json{{"keep", 1}, {"cron_job_id", "cron_1"}, {"cronJobId", "cron_1"}}));
  const auto next = *row.next_run_at;
  EXPECT_GE(next, common::now_ms() + 59000);
  EXPECT_TRUE(scheduler_->has_timer(job.id));
  // One "cron.job-executed" each, the failure with its error.
  std::vector<base::Json> executed;
  for (const auto& e : bus_->events()) {
    if (e.name == "cron.job-executed") executed.push_back(e.data);
  }
  ASSERT_EQ(executed.size(), 2u);
  if (executed[0]["status"] == "error") std::swap(executed[0], executed[1]);
  EXPECT_EQ(executed[0], (base::Json{{"job_id", "cron_1"}, {"status", "ok"}}));
  EXPECT_EQ(executed[1],
            (base::Json{{"job_id", "cron_1"}, {"status", "error"}, {"error", "boom"}}));
}

TEST_F(CronRunDbTest, StartUpRemovesOrphansAndArmsTheRest) {
  build_service();
  CronJob orphan = runTestJob(ExecutionMode::Existing, EverySchedule{60000, std::nullopt});
  orphan.id = "cron_gone";
  orphan.conversation_id = "deleted";
  orphan.next_run_at = common::now_ms() + 60000;
  CronJob held = orphan;  // its conversation row is gone too, but a turn holds it
  held.id = "cron_held";
  held.conversation_id = "held";
  CronJob fresh = orphan;  // a new-conversation job is never checked
  fresh.id = "cron_new";
  fresh.execution_mode = ExecutionMode::NewConversation;
  CronJob bound = orphan;
  bound.id = "cron_c1";
  bound.conversation_id = "c1";
  for (const auto& j : {orphan, held, fresh, bound}) insert(j);
  auto claim = conversation::ConversationRuntimeStateService::try_claim_turn(runtime_, "held", "t");
  ASSERT_TRUE(claim);

  base::testing::LogCapture logs;
  bool done = false;
  auto init = [&]() -> base::Task<void> {
    co_await service_->init();
    done = true;
  };
  boost::asio::co_spawn(io_, init(), boost::asio::detached);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_FALSE(run_task(jobs_->get_by_id("cron_gone")).value().has_value());
  for (const char* id : {"cron_held", "cron_new", "cron_c1"}) {
    EXPECT_TRUE(scheduler_->has_timer(id)) << id;
  }
  EXPECT_FALSE(scheduler_->has_timer("cron_gone"));
  bool logged = false;
  for (const auto& e : logs.events()) {
    if (e.message == "Cron service initialized") {
      logged = true;
      EXPECT_EQ(e.fields["scheduled"], 3);
      EXPECT_EQ(e.fields["orphans"], 1);
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quroui::cron
