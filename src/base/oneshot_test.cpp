#include "base/oneshot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_test_support.h"

namespace base {
namespace {

namespace asio = boost::asio;
using async_test::Spawned;
using async_test::SteppedLoop;
using OneshotResult = std::expected<std::string, OneshotRecvError>;

TEST(Oneshot, TheReceiverGetsTheValueOrLearnsTheSenderLeft) {
  struct Case {
    const char* name;
    bool send;            // send "v", else drop the sender unsent
    bool before_waiting;  // before the receive starts waiting
    OneshotResult expected;
  };
  const Case cases[] = {
      {"sent before the wait", true, true, "v"},
      {"sent during the wait", true, false, "v"},
      {"dropped before the wait", false, true, std::unexpected(OneshotRecvError::Closed)},
      {"dropped during the wait", false, false, std::unexpected(OneshotRecvError::Closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedLoop loop;
    auto ends = oneshot<std::string>();
    auto& rx = ends.receiver;
    std::optional<OneshotSender<std::string>> tx(std::move(ends.sender));
    EXPECT_EQ(rx.try_recv(), std::unexpected(OneshotRecvError::Empty));
    auto act = [&] {
      if (c.send) {
        EXPECT_TRUE(tx->send("v"));
      } else {
        tx.reset();
      }
    };
    if (c.before_waiting) act();
    Spawned<OneshotResult> recv(loop, rx.recv());
    loop.poll();
    if (!c.before_waiting) {
      EXPECT_FALSE(recv.done());
      act();
      loop.poll();
    }
    ASSERT_TRUE(recv.done());
    EXPECT_EQ(*recv.result, c.expected);
    // Nothing more ever comes.
    EXPECT_EQ(rx.try_recv(), std::unexpected(OneshotRecvError::Closed));
  }
}

TEST(Oneshot, OnReadyIsCalledOnceWhenTheValueOrTheSendersEndIsThere) {
  enum class End { Send, Drop, ReceiverClosed, ReceiverDropped };
  struct Case {
    const char* name;
    End end;
    bool before_registering;  // the end comes before on_ready is called
    int calls;
  };
  const Case cases[] = {
      {"sent later", End::Send, false, 1},
      {"sent before", End::Send, true, 1},
      {"sender dropped later", End::Drop, false, 1},
      {"sender dropped before", End::Drop, true, 1},
      {"receiver closed first", End::ReceiverClosed, false, 0},
      {"receiver dropped first", End::ReceiverDropped, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = oneshot<std::string>();
    std::optional<OneshotReceiver<std::string>> rx(std::move(ends.receiver));
    std::optional<OneshotSender<std::string>> tx(std::move(ends.sender));
    int calls = 0;
    std::optional<OneshotResult> seen;  // what try_recv said inside the call
    auto end = [&] {
      switch (c.end) {
        case End::Send: EXPECT_TRUE(tx->send("v")); break;
        case End::Drop: tx.reset(); break;
        case End::ReceiverClosed: rx->close(); break;
        case End::ReceiverDropped: rx.reset(); break;
      }
    };
    if (c.before_registering) end();
    if (rx) {
      rx->on_ready([&] {
        ++calls;
        if (!rx) return;
        // Called outside the channel's lock, with the answer already there.
        seen = rx->try_recv();
      });
    }
    if (!c.before_registering) end();
    tx.reset();  // a later end of the sender calls nothing more
    EXPECT_EQ(calls, c.calls);
    if (c.calls > 0) {
      const OneshotResult answer =
          c.end == End::Send ? OneshotResult("v") : std::unexpected(OneshotRecvError::Closed);
      EXPECT_EQ(seen, answer);
    }
  }
}

TEST(Oneshot, ASenderIsSpentAfterOneSendAndLearnsWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("first"));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send("second"), std::unexpected(std::string("second")));
  EXPECT_EQ(rx.try_recv(), OneshotResult("first"));

  // Receiver dropped: the value comes back, move-only ones whole.
  auto [tx2, rx2] = oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  auto refused = tx2.send(std::make_unique<int>(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error(), 5);

  // Receiver closed: later sends fail, a value sent before stays readable.
  auto [tx3, rx3] = oneshot<std::string>();
  auto [tx4, rx4] = oneshot<std::string>();
  ASSERT_TRUE(tx3.send("before"));
  rx3.close();
  rx4.close();
  EXPECT_EQ(rx3.try_recv(), OneshotResult("before"));
  EXPECT_TRUE(tx4.is_closed());
  EXPECT_EQ(tx4.send("after"), std::unexpected(std::string("after")));
  EXPECT_EQ(rx4.try_recv(), std::unexpected(OneshotRecvError::Closed));
}

TEST(Oneshot, ACancelledReceiveTakesNothing) {
  SteppedLoop loop;
  auto [tx, rx] = oneshot<std::string>();
  Spawned<OneshotResult> first(loop, rx.recv());
  loop.poll();
  first.cancel_now();
  loop.poll();
  ASSERT_TRUE(first.done());
  EXPECT_EQ(*first.result, std::unexpected(OneshotRecvError::Cancelled));
  // The receiver stays usable and the sender still counts it as there.
  EXPECT_FALSE(tx.is_closed());
  Spawned<OneshotResult> second(loop, rx.recv());
  loop.poll();
  EXPECT_TRUE(tx.send("v"));
  loop.poll();
  EXPECT_EQ(second.result, OneshotResult("v"));
}

// Senders and receivers on different threads: each receiver gets its own
// value, or Closed for the senders that were dropped.
TEST(Oneshot, PairsAcrossThreads) {
  constexpr int kPairs = 300;
  asio::io_context io;
  std::vector<std::future<OneshotResult>> received;
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = oneshot<std::string>();
    auto wait = [](OneshotReceiver<std::string> r) -> Task<OneshotResult> {
      co_return co_await r.recv();
    };
    received.push_back(
        asio::co_spawn(asio::make_strand(io), wait(std::move(rx)), asio::use_future));
    asio::post(asio::make_strand(io),
               [i, tx = std::make_shared<OneshotSender<std::string>>(std::move(tx))]() mutable {
                 if (i % 3 != 0) {
                   EXPECT_TRUE(tx->send(std::to_string(i)));
                 }
                 tx.reset();
               });
  }
  async_test::run_on_threads(io, 4);
  for (int i = 0; i < kPairs; ++i) {
    const OneshotResult expected =
        i % 3 != 0 ? OneshotResult(std::to_string(i)) : std::unexpected(OneshotRecvError::Closed);
    EXPECT_EQ(received[i].get(), expected) << i;
  }
}

}  // namespace
}  // namespace base
