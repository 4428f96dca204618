#include "quroui_conversation/row_purge.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "base/testing.h"
#include "quroui_conversation/runtime_test_support.h"
#include "quroui_db/repository/conversation_repository.h"

namespace quroui::conversation {
namespace {

using runtime_test_support::ForwardingConversationRepository;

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

}  // namespace
}  // namespace quroui::conversation
