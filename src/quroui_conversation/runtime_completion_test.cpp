// The completion publisher and the completion of a released turn over a
// real SQLite database: the status write comes before "turn.completed", the
// write gate, a missing or vanishing row and a failed lookup.
#include "quroui_conversation/runtime_completion.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_conversation/runtime_test_support.h"

namespace quroui::conversation {
namespace {
namespace runtime_completion_test {

using base::Json;

// Keeps every event together with what `probe` saw at the moment it was
// published.
class ProbingBroadcaster final : public realtime::EventBroadcaster {
 public:
  struct Seen {
    api_types::WsMessage message;
    std::optional<std::string> probed;
  };
  void broadcast(api_types::WsMessage message) override {
    std::optional<std::string> probed = probe ? probe() : std::nullopt;
    std::lock_guard lock(mu_);
    seen_.push_back({std::move(message), std::move(probed)});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::function<std::optional<std::string>()> probe;

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// get() answers `lookup_error` when set; otherwise reads the row and then
// runs `after_get` (where a concurrent deletion lands).
class InterferingRepository final : public runtime_test_support::ForwardingConversationRepository {
 public:
  using ForwardingConversationRepository::ForwardingConversationRepository;
  Result<std::optional<ConversationRow>> get(std::string id) override {
    if (lookup_error) co_return std::unexpected(*lookup_error);
    auto read = inner()->get(std::move(id));
    auto row = co_await std::move(read);
    if (after_get) after_get();
    co_return row;
  }
  std::optional<db::DbError> lookup_error;
  std::function<void()> after_get;
};

class CompletionPublisherTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1", "running");
    repo_ = std::make_shared<InterferingRepository>(sqlite_repo());
    probe_->probe = [this] { return status_of("c1"); };
  }

  std::optional<std::string> status_of(const std::string& id) {
    return one<std::string>("SELECT status FROM conversations WHERE id = ?", id);
  }
  void publish(std::string conversation_id,
               std::optional<api_types::ConversationRuntimeSummary> runtime) {
    RuntimeCompletionPublisher publisher{repo_, probe_, RuntimePersistenceCoordinator(runtime_)};
    run(publisher.publish(std::move(conversation_id), "turn_aaaa0001", std::move(runtime)));
  }
  std::size_t completed_events() const {
    std::size_t n = 0;
    for (const auto& s : probe_->seen()) n += s.message.name == kTurnCompletedEvent;
    return n;
  }

  std::shared_ptr<InterferingRepository> repo_;
  std::shared_ptr<ProbingBroadcaster> probe_ = std::make_shared<ProbingBroadcaster>();
};

api_types::ConversationRuntimeSummary running_summary() {
  api_types::ConversationRuntimeSummary summary;
  summary.state = api_types::ConversationRuntimeStateKind::Running;
  summary.has_task = true;
  summary.task_status = common::ConversationStatus::Running;
  summary.is_processing = true;
  summary.turn_id = "turn_bbbb0002";
  return summary;
}

TEST_F(CompletionPublisherTest, WritesFinishedBeforeAnnouncingTheTurn) {
  struct Case {
    std::string name;
    std::optional<api_types::ConversationRuntimeSummary> runtime;
    Json runtime_json;
  };
  const std::vector<Case> cases = {
      {"with a summary", running_summary(),
       Json{{"can_send_message", false},
            {"has_task", true},
            {"is_processing", true},
            {"pending_confirmations", 0},
            {"state", "running"},
            {"task_status", "running"},
            {"turn_id", "turn_bbbb0002"}}},
      {"without a summary", std::nullopt, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE conversations SET status = 'running', updated_at = 1 WHERE id = 'c1'");
    const auto before = probe_->seen().size();
    publish("c1", c.runtime);

    auto seen = probe_->seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().message.name, kTurnCompletedEvent);
    EXPECT_EQ(seen.back().probed, "finished") << "the row is written before the event";
    const Json expected = {{"canSendMessage", true},    {"conversation_id", "c1"},
                           {"runtime", c.runtime_json}, {"session_id", "c1"},
                           {"status", "finished"},      {"turn_id", "turn_aaaa0001"}};
    EXPECT_EQ(seen.back().message.data, expected);
    EXPECT_GT(one<std::int64_t>("SELECT updated_at FROM conversations WHERE id = 'c1'"), 1);
  }
  auto done = logs_.with_message("Turn completed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].level, "debug");
  EXPECT_EQ(done[0].target, kRuntimeCompletionTarget);
  EXPECT_EQ(
      done[0].fields,
      (Json{{"conversation_id", "c1"}, {"status", "finished"}, {"turn_id", "turn_aaaa0001"}}));
}

// The second announcement of a turn (after its claim is given back) finds
// the row the first one wrote: it announces again without a second write.
TEST_F(CompletionPublisherTest, ARowAlreadyFinishedIsAnnouncedWithoutBeingWrittenAgain) {
  exec("UPDATE conversations SET status = 'running', updated_at = 1 WHERE id = 'c1'");
  publish("c1", std::nullopt);
  const auto first = one<std::int64_t>("SELECT updated_at FROM conversations WHERE id = 'c1'");
  ASSERT_GT(first, 1);
  exec("UPDATE conversations SET updated_at = 5 WHERE id = 'c1'");
  const auto before = probe_->seen().size();
  publish("c1", running_summary());

  auto seen = probe_->seen();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().message.name, kTurnCompletedEvent);
  EXPECT_EQ(seen.back().message.data["status"], "finished");
  EXPECT_EQ(seen.back().message.data["runtime"]["turn_id"], "turn_bbbb0002");
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM conversations WHERE id = 'c1'"), 5)
      << "the finished row is left as it is";
  EXPECT_EQ(status_of("c1"), "finished");
}

TEST_F(CompletionPublisherTest, WriteGateDecidesByLifecycle) {
  struct Case {
    std::string name;
    std::function<void(ConversationRuntimeStateService&)> mark;
    bool published;
  };
  const std::vector<Case> cases = {
      {"deleting", [](auto& s) { s.mark_deleting("c1"); }, false},
      // A turn that ends while the server stops is stored as ended.
      {"shutting down", [](auto& s) { s.mark_shutting_down(); }, true},
      {"cancelling", [](auto& s) { s.mark_cancelling("c1"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE conversations SET status = 'running' WHERE id = 'c1'");
    runtime_ = std::make_shared<ConversationRuntimeStateService>();
    c.mark(*runtime_);
    logs_.clear();
    const auto before = completed_events();
    publish("c1", std::nullopt);

    EXPECT_EQ(completed_events() - before, c.published ? 1u : 0u);
    EXPECT_EQ(status_of("c1"), c.published ? "finished" : "running");
    auto skipped = logs_.with_message("turn completion skipped by runtime persistence policy");
    ASSERT_EQ(skipped.size(), c.published ? 0u : 1u);
    if (!c.published) {
      EXPECT_EQ(skipped[0].level, "debug");
      EXPECT_EQ(skipped[0].fields, (Json{{"conversation_id", "c1"}, {"turn_id", "turn_aaaa0001"}}));
    }
  }
}

TEST_F(CompletionPublisherTest, RowProblemsAreLoggedAndNothingIsAnnounced) {
  struct Case {
    std::string name;
    std::string conversation_id;
    std::function<void()> arrange;
    std::string message;
    std::string level;
    std::string error_contains;  // empty: no error field
  };
  const std::vector<Case> cases = {
      {"no such conversation", "nope", [] {},
       "turn completion skipped because conversation row is missing", "debug", ""},
      {"lookup fails", "c1",
       [this] { repo_->lookup_error = db::DbError::Query(db::SqlError::io("disk gone")); },
       "turn completion skipped because conversation row lookup failed", "error", "disk gone"},
      {"row vanishes between the read and the write", "c1",
       [this] { repo_->after_get = [this] { exec("DELETE FROM conversations WHERE id = 'c1'"); }; },
       "Failed to update conversation status", "error", "Conversation 'c1' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    logs_.clear();
    publish(c.conversation_id, running_summary());
    repo_->lookup_error.reset();
    repo_->after_get = nullptr;

    EXPECT_EQ(completed_events(), 0u);
    EXPECT_TRUE(logs_.with_message("Turn completed").empty());
    auto logged = logs_.with_message(c.message);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, c.level);
    EXPECT_EQ(logged[0].target, kRuntimeCompletionTarget);
    EXPECT_EQ(logged[0].fields["conversation_id"], c.conversation_id);
    EXPECT_EQ(logged[0].fields["turn_id"], "turn_aaaa0001");
    if (c.error_contains.empty()) {
      EXPECT_FALSE(logged[0].fields.contains("error"));
    } else {
      EXPECT_NE(logged[0].fields["error"].get<std::string>().find(c.error_contains),
                std::string::npos)
          << logged[0].fields.dump();
    }
  }
}

class CompleteReleasedTurnTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1", "running");
  }
  std::vector<Json> completed() const {
    std::vector<Json> out;
    for (const auto& e : bus_->events()) {
      if (e.name == kTurnCompletedEvent) out.push_back(e.data);
    }
    return out;
  }
};

TEST_F(CompleteReleasedTurnTest, ReleaseOfADeletingConversationOnlyLogs) {
  auto claim = ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "turn_cccc0003");
  ASSERT_TRUE(claim);
  runtime_->mark_deleting("c1");
  const bool was_deleting = claim->release();
  ASSERT_TRUE(was_deleting);
  logs_.clear();

  const auto svc = service();
  run(svc.complete_released_turn("c1", "turn_cccc0003", was_deleting));

  EXPECT_TRUE(bus_->events().empty());
  EXPECT_EQ(one<std::string>("SELECT status FROM conversations WHERE id = 'c1'"), "running");
  auto events = logs_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "Skipping turn completion because conversation was deleting at claim release");
  EXPECT_EQ(events[0].level, "debug");
  EXPECT_EQ(events[0].target, kServiceTarget);
  EXPECT_EQ(events[0].fields, (Json{{"conversation_id", "c1"}, {"turn_id", "turn_cccc0003"}}));
}

TEST_F(CompleteReleasedTurnTest, PublishesTheSummaryTakenAfterTheRelease) {
  const auto svc = service();
  auto claim = ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "turn_dddd0004");
  ASSERT_TRUE(claim);
  run(svc.complete_released_turn("c1", "turn_dddd0004", claim->release()));

  // A new turn claimed between the release and the summary shows in it.
  auto next = ConversationRuntimeStateService::try_claim_turn(runtime_, "c1", "turn_eeee0005");
  ASSERT_TRUE(next);
  run(svc.complete_released_turn("c1", "turn_dddd0004", false));

  auto events = completed();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["turn_id"], "turn_dddd0004");
  EXPECT_EQ(events[0]["runtime"], (Json{{"can_send_message", true},
                                        {"has_task", false},
                                        {"is_processing", false},
                                        {"pending_confirmations", 0},
                                        {"state", "idle"},
                                        {"task_status", nullptr},
                                        {"turn_id", nullptr}}));
  EXPECT_EQ(events[1]["turn_id"], "turn_dddd0004");
  EXPECT_EQ(events[1]["runtime"]["state"], "starting");
  EXPECT_EQ(events[1]["runtime"]["turn_id"], "turn_eeee0005");
  EXPECT_EQ(events[1]["canSendMessage"], true);
  EXPECT_EQ(one<std::string>("SELECT status FROM conversations WHERE id = 'c1'"), "finished");
}

}  // namespace runtime_completion_test
}  // namespace
}  // namespace quroui::conversation
