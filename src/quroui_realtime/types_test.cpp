#include "quroui_realtime/types.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quroui::realtime {
namespace {

TEST(RealtimeError, EveryKindHasItsCodeMessageAndFlag) {
  using K = RealtimeError::Kind;
  struct Case {
    K kind;
    const char* code;
    const char* message;
    bool recoverable;
  };
  const Case cases[] = {
      {K::AuthMissing, "REALTIME_AUTH_MISSING", "Authentication is required.", false},
      {K::AuthExpired, "REALTIME_AUTH_EXPIRED", "Authentication has expired.", false},
      {K::InvalidMessage, "REALTIME_INVALID_MESSAGE",
       "Message must use the standard realtime envelope.", true},
      {K::UnsupportedMessage, "REALTIME_UNSUPPORTED_MESSAGE", "Realtime message is not supported.",
       true},
      {K::HeartbeatTimeout, "REALTIME_HEARTBEAT_TIMEOUT",
       "Realtime connection heartbeat timed out.", false},
      {K::Backpressure, "REALTIME_BACKPRESSURE", "Realtime connection is temporarily overloaded.",
       true},
      {K::SendFailed, "REALTIME_SEND_FAILED", "Realtime message could not be delivered.", false},
      {K::InternalError, "REALTIME_INTERNAL_ERROR",
       "Realtime service encountered an internal error.", false},
  };
  for (const auto& c : cases) {
    RealtimeError e(c.kind);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.recoverable(), c.recoverable) << c.code;
    if (c.kind != K::InvalidMessage) {
      EXPECT_EQ(e.details(), base::Json::object()) << c.code;
    }
  }
}

TEST(RealtimeError, EventFramesAreExact) {
  EXPECT_EQ(
      base::write_json(RealtimeError(RealtimeError::Kind::UnsupportedMessage).into_event()),
      R"({"name":"realtime.error","data":{"code":"REALTIME_UNSUPPORTED_MESSAGE","details":{},)"
      R"("message":"Realtime message is not supported.","recoverable":true}})");
  auto invalid = RealtimeError(RealtimeError::Kind::InvalidMessage).into_event();
  const std::string expected = invalid.data["details"]["expected"];
  EXPECT_EQ(expected, R"({ "name": "event-name", "data": {...} })");
  EXPECT_EQ(expected.size(), 39u);
}

TEST(ConnectionId, TextForm) {
  EXPECT_EQ(ConnectionId{1}.to_string(), "conn-1");
  EXPECT_EQ(ConnectionId{18446744073709551615u}.to_string(), "conn-18446744073709551615");
}

}  // namespace
}  // namespace quroui::realtime
