#include "quroui_file/byte_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace quroui::file {
namespace {

namespace asio = boost::asio;

// Requests that do not fit wait, in the order they asked, and take their
// room as it is given back; a smaller one never passes a waiting larger one.
TEST(ByteBudget, WaitersGetRoomInTurnAsItIsGivenBack) {
  asio::io_context io;
  ByteBudget budget(100);
  std::vector<int> order;
  std::vector<ByteBudget::Share> shares(4);
  auto take = [&](int who, std::size_t bytes) -> base::Task<void> {
    auto share = co_await budget.reserve(bytes);
    EXPECT_TRUE(share);
    order.push_back(who);
    shares[who] = std::move(*share);
  };
  asio::co_spawn(io, take(0, 70), asio::detached);
  asio::co_spawn(io, take(1, 60), asio::detached);  // waits for 0
  asio::co_spawn(io, take(2, 10), asio::detached);  // fits, but waits behind 1
  // Runs what is ready; the waiters stay waiting.
  auto settle = [&] {
    while (io.poll() > 0) {
    }
  };
  settle();
  EXPECT_EQ(order, (std::vector<int>{0}));
  EXPECT_EQ(budget.held(), 70u);

  shares[0].shrink_to(40);  // 40 + 60 fit: 1 goes, then 2 still waits
  settle();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(budget.held(), 100u);

  shares[0] = {};
  settle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(budget.held(), 70u);
  shares.clear();
  EXPECT_EQ(budget.held(), 0u);
}

// A request larger than the whole budget is refused at once, holding
// nothing, and does not hold up the ones behind it.
TEST(ByteBudget, ARequestAboveTheCapacityIsRefusedAtOnce) {
  asio::io_context io;
  ByteBudget budget(100);
  bool refused = false;
  bool later = false;
  asio::co_spawn(io, [&]() -> base::Task<void> {
    refused = !(co_await budget.reserve(101));
    auto share = co_await budget.reserve(100);
    later = share.has_value();
  }, asio::detached);
  io.run();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(later);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace quroui::file
