#include "quroui_realtime/manager.h"

#include <gtest/gtest.h>

#include "quroui_realtime/test_support.h"

namespace quroui::realtime {
namespace {

api_types::WsMessage event(std::string_view name) {
  return api_types::WsMessage::make(name, base::Json{{"b", 2}, {"a", 1}});
}

// Connections whose receiving ends the test holds.
class ManagerTest : public testing::Test {
 protected:
  ConnectionId connect(std::size_t capacity = kOutboundQueueCapacity) {
    auto [tx, rx] = make_outbound_queue(capacity);
    auto id = manager_.add_client(std::move(tx));
    receivers_.emplace(id.value, std::move(rx));
    return id;
  }
  OutboundReceiver& rx(ConnectionId id) { return receivers_.at(id.value); }
  std::vector<std::string> drain(ConnectionId id) {
    std::vector<std::string> out;
    while (auto item = rx(id).try_pop()) out.push_back(**item);
    return out;
  }

  testing_support::LogCapture logs_;
  WebSocketManager manager_;
  std::map<std::uint64_t, OutboundReceiver> receivers_;
};

TEST_F(ManagerTest, IdsStartAtOneAndAreNeverReused) {
  auto first = connect();
  EXPECT_EQ(first.value, 1u);
  auto added = logs_.with_message("client added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].fields["id"], "conn-1");
  manager_.remove_client(first);
  EXPECT_EQ(logs_.with_message("client removed")[0].fields["conn_id"], "conn-1");
  EXPECT_EQ(connect().value, 2u);
  EXPECT_EQ(manager_.client_count(), 1u);
}

TEST_F(ManagerTest, BroadcastSerialisesOnceAndReachesEveryClient) {
  auto a = connect();
  auto b = connect();
  manager_.broadcast_all(event("conversation.listChanged"));
  auto from_a = rx(a).try_pop();
  auto from_b = rx(b).try_pop();
  ASSERT_TRUE(from_a && from_b);
  EXPECT_EQ(**from_a, R"({"name":"conversation.listChanged","data":{"a":1,"b":2}})");
  EXPECT_EQ(from_a->get(), from_b->get());  // the very same text, not a re-serialisation
}

TEST_F(ManagerTest, FullQueueDropsForThatClientOnlyUntilItDrains) {
  auto slow = connect();
  auto fast = connect();
  for (int i = 0; i < 64; ++i) manager_.broadcast_all(event("e"));
  drain(fast);
  EXPECT_TRUE(logs_.with_message("outbound channel full, broadcast message dropped").empty());

  manager_.broadcast_all(event("dropped"));
  auto warnings = logs_.with_message("outbound channel full, broadcast message dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["conn_id"], slow.to_string());
  EXPECT_EQ(warnings[0].fields["code"], "REALTIME_BACKPRESSURE");
  EXPECT_EQ(drain(fast).size(), 1u);
  EXPECT_TRUE(manager_.contains(slow));

  EXPECT_EQ(drain(slow).size(), 64u);
  manager_.broadcast_all(event("after"));
  auto after = drain(slow);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].find("\"after\""), std::string::npos);
}

TEST_F(ManagerTest, ClosedQueueIsRemovedAfterTheFanOut) {
  auto gone = connect();
  auto alive = connect();
  rx(gone).close();  // its send loop ended
  manager_.broadcast_all(event("e"));
  EXPECT_FALSE(manager_.contains(gone));
  EXPECT_TRUE(manager_.contains(alive));
  EXPECT_EQ(drain(alive).size(), 1u);
}

TEST_F(ManagerTest, DirectSends) {
  auto a = connect(1);
  auto b = connect();
  manager_.send_to(b, event("show-open-request"));
  EXPECT_EQ(drain(b).size(), 1u);
  EXPECT_TRUE(drain(a).empty());  // only the addressee

  // Unknown ids: nothing happens, nothing is logged.
  logs_.clear();
  manager_.send_to(ConnectionId{999}, event("x"));
  manager_.remove_client(ConnectionId{999});
  EXPECT_TRUE(logs_.events().empty());

  // A full queue drops the reply with the send-failed code; a closed one
  // removes the connection.
  manager_.send_raw_to(a, "one");
  manager_.send_raw_to(a, "two");
  auto warnings = logs_.with_message("outbound channel full, raw message dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["code"], "REALTIME_SEND_FAILED");
  EXPECT_EQ(drain(a), std::vector<std::string>{"one"});
  rx(a).close();
  manager_.send_raw_to(a, "three");
  EXPECT_FALSE(manager_.contains(a));
}

}  // namespace
}  // namespace quroui::realtime
