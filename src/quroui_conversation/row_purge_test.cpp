#include "quroui_conversation/row_purge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/testing.h"
#include "quroui_conversation/runtime_test_support.h"
#include "quroui_db/pool.h"
#include "quroui_db/repository/conversation_repository.h"

namespace quroui::conversation {
namespace {

using runtime_test_support::ForwardingConversationRepository;
using namespace std::chrono_literals;

constexpr std::int64_t kBatch = 10;

// Stops the purge once its first batch is done, as a shutdown arriving
// mid-way would.
class StopAfterFirstBatch : public ForwardingConversationRepository {
 public:
  using ForwardingConversationRepository::ForwardingConversationRepository;
  Result<std::int64_t> purge_removed_rows(std::string conversation_id,
                                          std::int64_t batch) override {
    auto inner =
        ForwardingConversationRepository::purge_removed_rows(std::move(conversation_id), batch);
    auto done = co_await std::move(inner);
    if (auto purge = purge_.lock()) purge->stop();
    co_return done;
  }
  std::weak_ptr<RowPurge> purge_;
};

class RowPurgeTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = sqlite_repo();
    seed_conversation("big");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45) "
        "INSERT INTO messages (id, conversation_id, type, content, created_at) "
        "SELECT 'm-' || i, 'big', 'text', '{}', i FROM n");
    auto first = run(repo_->remove_in_steps("big", kBatch));
    ASSERT_TRUE(first && *first);
  }

  std::int64_t rows_left() {
    return one<std::int64_t>("SELECT COUNT(*) FROM messages WHERE conversation_id = 'big'")
        .value_or(-1);
  }

  std::shared_ptr<db::IConversationRepository> repo_;
};

TEST_F(RowPurgeTest, AStopEndsThePurgeBetweenBatchesAndTheNextStartFinishesIt) {
  auto stopping = std::make_shared<StopAfterFirstBatch>(repo_);
  auto purge = std::make_shared<RowPurge>(stopping, kBatch);
  stopping->purge_ = purge;
  run([&]() -> base::Task<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    purge->enqueue(executor, "big");
    co_await purge->join();
    // Stopped: nothing is queued any more.
    purge->enqueue(executor, "big");
    co_await purge->join();
  }());
  EXPECT_EQ(rows_left(), 25);
  EXPECT_EQ(
      logs_.with_message("Removal of a deleted conversation's rows stopped; the next start goes on")
          .size(),
      1u);

  // The next start: the conversation is found again and its rows go.
  auto next = std::make_shared<RowPurge>(repo_, kBatch);
  run([&]() -> base::Task<void> {
    co_await next->resume(co_await boost::asio::this_coro::executor);
    co_await next->join();
  }());
  EXPECT_EQ(rows_left(), 0);
  auto removed = logs_.with_message("Rows of a deleted conversation removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].fields.value("rows", base::Json()), 25) << removed[0].fields.dump();
  EXPECT_EQ(run(repo_->list_removed_with_rows()).value(), std::vector<std::string>{});
}

// Calls `before(n)` and `after(n)` around the purge's n-th batch (from 1).
class WatchedBatches : public ForwardingConversationRepository {
 public:
  using ForwardingConversationRepository::ForwardingConversationRepository;
  Result<std::int64_t> purge_removed_rows(std::string conversation_id,
                                          std::int64_t batch) override {
    const int n = ++batches_;
    if (before) before(n);
    auto inner =
        ForwardingConversationRepository::purge_removed_rows(std::move(conversation_id), batch);
    auto done = co_await std::move(inner);
    if (after) after(n);
    co_return done;
  }
  std::function<void(int)> before;
  std::function<void(int)> after;

 private:
  int batches_ = 0;
};

// The writes of other work, one right after the other on a connection and
// a thread of their own: `count` of them, or until destroyed.
class OtherWrites {
 public:
  static constexpr int kUntilStopped = -1;

  OtherWrites(const db::Database& db, int count)
      : thread_([this, &db, count](std::stop_token stop) {
          auto c = db.pool().acquire();
          if (!c) return first_.set_value(false);
          for (int i = 0; count == kUntilStopped || i < count; ++i) {
            if (stop.stop_requested()) break;
            const bool wrote =
                (*c)->execute("UPDATE conversations SET updated_at = updated_at + 1 WHERE id = ?",
                              "other")
                    .has_value();
            if (i == 0) first_.set_value(wrote);
            if (!wrote) return;
          }
          done_ = true;
        }) {}

  // Whether the first write landed, once it has.
  bool first_landed() { return first_.get_future().get(); }
  bool done() const { return done_; }

 private:
  std::promise<bool> first_;
  std::atomic<bool> done_{false};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

class RowPurgePacingTest : public RowPurgeTest {
 protected:
  void SetUp() override {
    RowPurgeTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("other");
  }

  RowPurgePacing pacing(std::chrono::milliseconds quiet, int pause_per_batch,
                        std::chrono::milliseconds longest_pause) const {
    return {.writers = db().pool().write_turn(),
            .quiet = quiet,
            .pause_per_batch = pause_per_batch,
            .longest_pause = longest_pause};
  }

  void purge_all(const std::shared_ptr<RowPurge>& purge) {
    run([&]() -> base::Task<void> {
      purge->enqueue(co_await boost::asio::this_coro::executor, "big");
      co_await purge->join();
    }());
  }
};

// Other work that starts writing between two batches, a write after the
// other as a conversation's turn does, is done before the next batch
// begins: its writes do not each wait for one.
TEST_F(RowPurgePacingTest, WritesThatBeginBetweenTwoBatchesAllGoBeforeTheNext) {
  auto watched = std::make_shared<WatchedBatches>(repo_);
  std::optional<OtherWrites> turn;
  std::optional<bool> done_before_second;
  watched->after = [&](int n) {
    if (n != 1) return;
    turn.emplace(db(), 200);
    EXPECT_TRUE(turn->first_landed());
  };
  watched->before = [&](int n) {
    if (n == 2) done_before_second = turn->done();
  };
  purge_all(std::make_shared<RowPurge>(watched, kBatch, pacing(500ms, 1'000'000, 1min)));
  EXPECT_EQ(done_before_second, true);
  EXPECT_EQ(rows_left(), 0);
}

// A steady stream of writes never leaves the line quiet: the purge still
// goes on after its longest pause, and finishes while the stream runs.
TEST_F(RowPurgePacingTest, ASteadyStreamOfWritesSlowsThePurgeButNeverStopsIt) {
  OtherWrites stream(db(), OtherWrites::kUntilStopped);
  ASSERT_TRUE(stream.first_landed());
  purge_all(std::make_shared<RowPurge>(repo_, kBatch, pacing(std::chrono::hours(1), 1, 10ms)));
  EXPECT_EQ(rows_left(), 0);
  EXPECT_FALSE(stream.done());
}

}  // namespace
}  // namespace quroui::conversation
