#include "quroui_ai_agent/persistence/acp_session_sync.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "quroui_db/database.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace acp_session_sync_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Kind = AcpSessionEvent::Kind;

// ------------------------------------------------------------ PendingUpdate

TEST(PendingUpdate, MergesTheFourRuntimeKindsEachIntoItsOwnMember) {
  struct Case {
    const char* name;
    std::vector<AcpSessionEvent> events;
    std::vector<bool> merged;
    PendingUpdate expected;
  };
  const std::vector<Case> cases = {
      {"mode",
       {AcpSessionEvent::observed_mode_changed("plan")},
       {true},
       {.current_mode_id = "plan"}},
      {"model",
       {AcpSessionEvent::observed_model_changed("m1")},
       {true},
       {.current_model_id = "m1"}},
      {"config in map order",
       {AcpSessionEvent::observed_config_changed({{"model", "gpt"}, {"effort", "high"}})},
       {true},
       {.config_selections = R"({"effort":"high","model":"gpt"})"}},
      {"usage verbatim",
       {AcpSessionEvent::context_usage_changed(R"({"used":5, "size":10})")},
       {true},
       {.context_usage = R"({"used":5, "size":10})"}},
      {"later of a kind replaces, kinds never mix",
       {AcpSessionEvent::observed_mode_changed("a"), AcpSessionEvent::observed_model_changed("m"),
        AcpSessionEvent::observed_mode_changed("b")},
       {true, true, true},
       {.current_mode_id = "b", .current_model_id = "m"}},
      {"an unrenderable usage keeps the previous one",
       {AcpSessionEvent::context_usage_changed(R"({"used":1})"),
        AcpSessionEvent::context_usage_changed("")},
       {true, true},
       {.context_usage = R"({"used":1})"}},
      {"other kinds are ignored",
       {AcpSessionEvent::opened(), AcpSessionEvent::session_id_assigned("s1"),
        AcpSessionEvent::desired_config_changed({{"model", "gpt"}})},
       {false, false, false},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingUpdate pending;
    std::vector<bool> merged;
    for (const auto& e : c.events) merged.push_back(pending.merge_from_domain_event(e));
    EXPECT_EQ(merged, c.merged);
    EXPECT_EQ(pending, c.expected);
    EXPECT_EQ(pending.empty(), c.expected == PendingUpdate{});
  }
}

TEST(PendingUpdate, UntouchedMembersLeaveTheStoredValues) {
  PendingUpdate pending{.current_model_id = "m1", .context_usage = "{}"};
  auto update = pending.to_repository_update();
  EXPECT_TRUE(update.current_mode_id.is_absent());
  EXPECT_EQ(update.current_model_id, base::Patch<std::string>("m1"));
  EXPECT_TRUE(update.config_selections.is_absent());
  EXPECT_EQ(update.context_usage, base::Patch<std::string>("{}"));
}

// ------------------------------------------------------------ the consumer

// The real repository with every write recorded, so that tests can count,
// order and time the writes the service issues.
class RecordingRepository final : public db::IAcpSessionRepository {
 public:
  struct Write {
    bool runtime = false;  // save_runtime_state, else update_session_id
    std::string conversation_id;
    std::string session_id;
    db::PersistedSessionStateUpdate update;
    Clock::time_point at;
    std::optional<bool> written;  // absent on a database error
  };

  explicit RecordingRepository(db::Database db)
      : inner_(std::make_shared<db::SqliteAcpSessionRepository>(std::move(db))) {}

  Result<std::optional<db::models::AcpSessionRow>> get(std::string id) override {
    return inner_->get(std::move(id));
  }
  Result<db::models::AcpSessionRow> create(db::AcpSessionRowInput input) override {
    return inner_->create(std::move(input));
  }
  Result<bool> remove(std::string id) override { return inner_->remove(std::move(id)); }
  Result<std::optional<db::PersistedSessionState>> load_runtime_state(std::string id) override {
    return inner_->load_runtime_state(std::move(id));
  }
  Result<bool> update_session_id(std::string id, std::string session_id) override {
    Write w{.conversation_id = id, .session_id = session_id};
    auto inner = inner_->update_session_id(std::move(id), std::move(session_id));
    auto result = co_await std::move(inner);
    record(std::move(w), result);
    co_return result;
  }
  Result<bool> save_runtime_state(std::string id, db::PersistedSessionStateUpdate update) override {
    Write w{.runtime = true, .conversation_id = id, .update = update};
    auto inner = inner_->save_runtime_state(std::move(id), std::move(update));
    auto result = co_await std::move(inner);
    record(std::move(w), result);
    co_return result;
  }

  std::vector<Write> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<Write> runtime_writes() const {
    std::vector<Write> out;
    for (auto& w : writes()) {
      if (w.runtime) out.push_back(w);
    }
    return out;
  }
  // Waits up to 10 s until `enough` holds for the writes so far.
  bool wait_until(const std::function<bool(const std::vector<Write>&)>& enough) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return enough(writes_); });
  }

 private:
  void record(Write w, const std::expected<bool, db::DbError>& result) {
    w.at = Clock::now();
    if (result) w.written = *result;
    {
      std::lock_guard lock(mu_);
      writes_.push_back(std::move(w));
    }
    changed_.notify_all();
  }

  std::shared_ptr<db::IAcpSessionRepository> inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Write> writes_;
};

std::size_t count_runtime(const std::vector<RecordingRepository::Write>& writes) {
  std::size_t n = 0;
  for (const auto& w : writes) n += w.runtime ? 1 : 0;
  return n;
}

constexpr const char* kExiting = "session-sync domain consumer exiting";

// A migrated database file with a row for "c1", the recording repository
// over it, and a loop thread for the consumers.
class AcpSessionSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_staged_sync(dir_ / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    repo_ = std::make_shared<RecordingRepository>(*db_);
    auto row = base::testing::run_task(repo_->create({.conversation_id = "c1",
                                                      .agent_backend = "claude",
                                                      .agent_source = "builtin",
                                                      .agent_id = "2d23ff1c"}));
    ASSERT_TRUE(row) << row.error().message();
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    loop_.join();
    if (db_) db_->close_sync();
  }

  std::unique_ptr<AcpSessionSyncService> service(std::chrono::milliseconds debounce) {
    return std::make_unique<AcpSessionSyncService>(repo_, io_.get_executor(),
                                                   AcpSessionSyncOptions{.debounce = debounce});
  }
  // A new session-event channel of `conversation`, attached the way an
  // agent's session core attaches it; the sending end.
  static SessionEventSender open(AcpSessionSyncService& sync, const std::string& conversation) {
    auto [tx, rx] = base::bounded_queue<AcpSessionEvent>(kSessionEventCapacity);
    sync.attacher(conversation)(std::move(rx));
    return std::move(tx);
  }
  static void send(SessionEventSender& tx, AcpSessionEvent event) {
    ASSERT_TRUE(tx.try_send(std::move(event)).has_value());
  }

  // Waits up to 10 s for `n` consumers to have ended normally.
  bool wait_for_exits(std::size_t n) const {
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (logs_.with_message(kExiting).size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  db::PersistedSessionState stored(const std::string& conversation = "c1") {
    auto state = base::testing::run_task(repo_->load_runtime_state(conversation));
    EXPECT_TRUE(state && *state);
    return state && *state ? **state : db::PersistedSessionState{};
  }
  std::optional<std::string> stored_session_id() {
    auto row = base::testing::run_task(repo_->get("c1"));
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->session_id : std::nullopt;
  }
  std::string stored_config() {
    auto row = base::testing::run_task(repo_->get("c1"));
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->session_config : std::string();
  }

  base::testing::LogCapture logs_;
  testkit::TempDir dir_{"quroui_session_sync_test"};
  std::optional<db::Database> db_;
  std::shared_ptr<RecordingRepository> repo_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread loop_;
};

TEST_F(AcpSessionSyncTest, SessionIdIsWrittenAtOnceAndDoesNotPostponeThePendingWrite) {
  auto sync = service(300ms);
  auto tx = open(*sync, "c1");
  send(tx, AcpSessionEvent::observed_mode_changed("plan"));
  // Session ids keep coming, each well within the debounce of the one
  // before, until the mode has been written: were they to move the
  // deadline, it never would be. The cap only ends a failing run, after
  // ten seconds of ids, far beyond the debounce.
  constexpr std::size_t kIdCap = 200;
  std::size_t ids = 0;
  while (count_runtime(repo_->writes()) == 0 && ids < kIdCap) {
    send(tx, AcpSessionEvent::session_id_assigned("s" + std::to_string(ids++)));
    // Each is written before the next is sent, so that a slow disk does not
    // pile them up behind the mode's write.
    ASSERT_TRUE(repo_->wait_until([ids](auto& w) { return w.size() - count_runtime(w) == ids; }));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(count_runtime(repo_->writes()), 1u) << "the mode write waited for the ids to stop";
  // One more after the mode's write is written at once as well.
  send(tx, AcpSessionEvent::session_id_assigned("s-last"));
  ++ids;
  ASSERT_TRUE(repo_->wait_until([ids](auto& w) { return w.size() == ids + 1; }))
      << repo_->writes().size() << " writes of " << ids << " ids and the mode";

  auto writes = repo_->writes();
  ASSERT_FALSE(writes.front().runtime) << "the first session id waited for the debounce";
  EXPECT_EQ(writes.front().session_id, "s0");
  EXPECT_FALSE(writes.back().runtime);
  EXPECT_EQ(count_runtime(writes), 1u);
  EXPECT_EQ(stored_session_id(), "s-last");
  EXPECT_EQ(stored().current_mode_id, "plan");
}

TEST_F(AcpSessionSyncTest, ThreeModeChangesABurstApartMakeOneWriteAfterTheLast) {
  AcpSessionSyncService sync(repo_, io_.get_executor());  // the default delay
  auto tx = open(sync, "c1");
  send(tx, AcpSessionEvent::observed_mode_changed("a"));
  std::this_thread::sleep_for(100ms);
  send(tx, AcpSessionEvent::observed_mode_changed("b"));
  std::this_thread::sleep_for(100ms);
  const auto third = Clock::now();
  send(tx, AcpSessionEvent::observed_mode_changed("c"));

  ASSERT_TRUE(repo_->wait_until([](auto& w) { return count_runtime(w) == 1; }));
  std::this_thread::sleep_for(700ms);  // room for a second write, were there one
  auto writes = repo_->runtime_writes();
  ASSERT_EQ(writes.size(), 1u);
  // The deadline moved with each change: half a second after the third.
  EXPECT_GE(writes[0].at - third, 500ms);
  EXPECT_EQ(writes[0].update.current_mode_id, base::Patch<std::string>("c"));
  EXPECT_TRUE(writes[0].update.current_model_id.is_absent());
  EXPECT_TRUE(writes[0].update.config_selections.is_absent());
  EXPECT_TRUE(writes[0].update.context_usage.is_absent());
  EXPECT_EQ(stored().current_mode_id, "c");
}

TEST_F(AcpSessionSyncTest, ModeThenUsageWithinTheDelayMakeOneWriteHoldingBoth) {
  AcpSessionSyncService sync(repo_, io_.get_executor());
  auto tx = open(sync, "c1");
  send(tx, AcpSessionEvent::observed_mode_changed("plan"));
  std::this_thread::sleep_for(200ms);
  send(tx, AcpSessionEvent::context_usage_changed(R"({"used":1200,"size":200000})"));

  ASSERT_TRUE(repo_->wait_until([](auto& w) { return count_runtime(w) == 1; }));
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(repo_->runtime_writes().size(), 1u);
  auto state = stored();
  EXPECT_EQ(state.current_mode_id, "plan");
  EXPECT_EQ(state.context_usage, R"({"size":200000,"used":1200})");
}

TEST_F(AcpSessionSyncTest, ClosingTheChannelFlushesAtOnce) {
  auto sync = service(1h);  // only the close can write within the test
  auto tx = open(*sync, "c1");
  send(tx, AcpSessionEvent::observed_model_changed("m2"));
  std::this_thread::sleep_for(100ms);
  tx = SessionEventSender();

  ASSERT_TRUE(wait_for_exits(1));
  auto writes = repo_->runtime_writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].written, true);
  EXPECT_EQ(stored().current_model_id, "m2");
  EXPECT_EQ(logs_.with_message(kExiting)[0].fields["conversation_id"], "c1");
}

// Storing now (what an agent's kill_and_wait does once its process is gone)
// writes what the consumer holds long before its pause would, and returns
// only once that is written; with nothing held it writes nothing.
TEST_F(AcpSessionSyncTest, StoringNowWritesWhatIsHeldBeforeItReturns) {
  struct Case {
    const char* name;
    std::vector<AcpSessionEvent> held;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {"only changes that are never stored", {AcpSessionEvent::opened()}, std::nullopt},
      {"a model switch within the pause", {AcpSessionEvent::observed_model_changed("m2")}, "m2"},
  };
  auto sync = service(1h);  // no pause ends within the test
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = repo_->runtime_writes().size();
    auto tx = open(*sync, "c1");
    for (const auto& e : c.held) send(tx, e);
    base::testing::run_task(store_session_changes_now(tx));
    EXPECT_EQ(repo_->runtime_writes().size() - before, c.model ? 1u : 0u);
    EXPECT_EQ(stored().current_model_id, c.model);
  }
}

// A consumer that a later agent's took over holds nothing any more: storing
// through its old channel returns at once.
TEST_F(AcpSessionSyncTest, StoringNowThroughAChannelNobodyReadsReturnsAtOnce) {
  auto sync = service(1h);
  auto first = open(*sync, "c1");
  send(first, AcpSessionEvent::observed_mode_changed("old"));
  auto second = open(*sync, "c1");
  for (auto until = Clock::now() + 10s; !first.is_closed() && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(first.is_closed());
  base::testing::run_task(store_session_changes_now(first));
  EXPECT_TRUE(repo_->runtime_writes().empty());
}

// A receiver that is held but never read (no sync behind it) answers no
// request: the stop that asks goes on once the limit has passed.
TEST(StoreSessionChangesNow, AReceiverHeldButNotReadHoldsTheStopOnlyUpToTheLimit) {
  auto [tx, rx] = base::bounded_queue<AcpSessionEvent>(kSessionEventCapacity);
  const auto start = std::chrono::steady_clock::now();
  base::testing::run_task(store_session_changes_now(tx));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kStoreNowLimit);
  // The request reached the receiver, unanswered.
  auto request = rx.try_recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, AcpSessionEvent::Kind::StoreRequested);
}

TEST_F(AcpSessionSyncTest, AChannelClosingWithNothingPendingWritesNothing) {
  auto sync = service(1h);
  auto tx = open(*sync, "c1");
  send(tx, AcpSessionEvent::opened());
  send(tx, AcpSessionEvent::desired_config_changed({{"model", "gpt"}}));
  tx = SessionEventSender();

  ASSERT_TRUE(wait_for_exits(1));
  EXPECT_TRUE(repo_->writes().empty());
  EXPECT_EQ(stored_config(), "{}");
}

TEST_F(AcpSessionSyncTest, ASecondAttachAbortsTheFirstAndItsPendingChangeIsLost) {
  auto sync = service(1h);
  auto first = open(*sync, "c1");
  send(first, AcpSessionEvent::observed_mode_changed("old"));
  std::this_thread::sleep_for(50ms);
  auto second = open(*sync, "c1");

  // The older consumer really stopped: its receiving end is gone.
  for (auto until = Clock::now() + 10s; !first.is_closed() && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(first.is_closed());
  first = SessionEventSender();
  send(second, AcpSessionEvent::observed_mode_changed("new"));
  second = SessionEventSender();

  ASSERT_TRUE(wait_for_exits(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs_.with_message(kExiting).size(), 1u);
  auto writes = repo_->runtime_writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].update.current_mode_id, base::Patch<std::string>("new"));
  EXPECT_EQ(stored().current_mode_id, "new");
}

TEST_F(AcpSessionSyncTest, AMissingRowWritesNothingAndFailsNothing) {
  auto sync = service(1h);
  auto tx = open(*sync, "ghost");
  send(tx, AcpSessionEvent::session_id_assigned("s1"));
  send(tx, AcpSessionEvent::observed_mode_changed("plan"));
  tx = SessionEventSender();

  ASSERT_TRUE(wait_for_exits(1));
  auto writes = repo_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].written, false);
  EXPECT_EQ(writes[1].written, false);
  for (const char* line : {"session-sync: acp_session row missing; session_id not written",
                           "session sync: acp_session row missing; update dropped"}) {
    auto found = logs_.with_message(line);
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_EQ(found[0].level, "debug");
    EXPECT_EQ(found[0].target, "quroui_ai_agent::persistence::acp_session_sync");
    EXPECT_EQ(found[0].fields["conversation_id"], "ghost");
  }
  EXPECT_EQ(base::testing::run_task(repo_->get("ghost")).value(), std::nullopt);
  EXPECT_EQ(stored_config(), "{}");
}

TEST_F(AcpSessionSyncTest, ADatabaseErrorLosesThatWriteAndTheConsumerGoesOn) {
  auto bad = db_->run_sync([](db::Connection& c) -> std::expected<void, db::DbError> {
    auto r =
        c.execute("UPDATE acp_session SET session_config = '[1]' WHERE conversation_id = 'c1'");
    if (!r) return std::unexpected(db::DbError::Query(r.error()));
    return {};
  });
  ASSERT_TRUE(bad);
  auto sync = service(20ms);
  auto tx = open(*sync, "c1");
  send(tx, AcpSessionEvent::observed_mode_changed("plan"));
  ASSERT_TRUE(repo_->wait_until([](auto& w) { return count_runtime(w) == 1; }));
  send(tx, AcpSessionEvent::session_id_assigned("s1"));
  tx = SessionEventSender();

  ASSERT_TRUE(wait_for_exits(1));
  auto failed = logs_.with_message("session sync: save_runtime_state failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "warning");
  EXPECT_EQ(failed[0].fields["conversation_id"], "c1");
  EXPECT_NE(
      failed[0].fields["error"].get<std::string>().find("session_config is not a JSON object"),
      std::string::npos)
      << failed[0].fields.dump();
  EXPECT_EQ(stored_session_id(), "s1");
  EXPECT_EQ(stored_config(), "[1]");
}

TEST_F(AcpSessionSyncTest, SelectionsAndUsageAreStoredAsJsonInsideTheRuntimeObject) {
  auto sync = service(1h);
  auto tx = open(*sync, "c1");
  send(tx, AcpSessionEvent::observed_config_changed({{"model", "gpt"}, {"effort", "high"}}));
  send(tx, AcpSessionEvent::observed_model_changed("m1"));
  send(tx, AcpSessionEvent::context_usage_changed(R"({"used":5,"size":10})"));
  tx = SessionEventSender();

  ASSERT_TRUE(wait_for_exits(1));
  const auto config = base::Json::parse(stored_config());
  EXPECT_EQ(config, base::Json::parse(R"({"runtime": {
      "current_model_id": "m1",
      "config_selections": {"effort": "high", "model": "gpt"},
      "context_usage": {"used": 5, "size": 10}}})"))
      << config.dump();
}

}  // namespace acp_session_sync_test
}  // namespace quroui::ai_agent
