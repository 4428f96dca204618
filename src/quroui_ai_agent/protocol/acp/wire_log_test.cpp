#include "quroui_ai_agent/protocol/acp/wire_log.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quroui::ai_agent::acp {
namespace {

using base::Json;

TEST(AcpWireLog, SummaryFindsSessionAndKindUnderEitherSpelling) {
  const struct {
    const char* payload;
    std::optional<std::string> session;
    std::optional<std::string> kind;
    bool json;
  } cases[] = {
      {R"({"sessionId":"s1","update":{"sessionUpdate":"plan"}})", "s1", "plan", true},
      {R"({"session_id":"s2","update":{"session_update":"usage_update"}})", "s2", "usage_update",
       true},
      {R"({"sessionId":7,"session_id":"s3"})", "s3", std::nullopt, true},
      {R"({"sessionId":{"a":1},"update":"x"})", std::nullopt, std::nullopt, true},
      {R"([1,2])", std::nullopt, std::nullopt, true},
      {"Error { code: -32603 }", std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto s = AcpLogSummary::from_payload(c.payload);
    EXPECT_EQ(s.session_id, c.session) << c.payload;
    EXPECT_EQ(s.session_update_kind, c.kind) << c.payload;
    EXPECT_EQ(s.payload_json, c.json) << c.payload;
    EXPECT_EQ(s.payload_bytes, std::string_view(c.payload).size());
  }
}

TEST(AcpWireLog, EventsCarryDirectionMethodAndLevelButNoContent) {
  base::testing::LogCapture log;
  const std::string secret_prompt =
      R"({"sessionId":"s","prompt":[{"type":"text","text":"my secret plan"}]})";
  log_client_request("session/prompt", secret_prompt);
  log_agent_response("session/new", R"({"sessionId":"s9"})");
  log_client_notify("session/cancel", R"({"sessionId":"s"})");
  log_agent_notify("session/update",
                   R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk"}})");
  log_agent_notify("session/update",
                   R"({"sessionId":"s","update":{"sessionUpdate":"current_mode_update"}})");
  log_agent_notify("session/update", R"({"sessionId":"s","update":{"session_update":"plan"}})");
  log_agent_request("session/request_permission", R"({"sessionId":"s"})");
  log_client_response("session/request_permission", "{}");
  log_agent_response(
      "session/set_mode",
      json_or_err(std::unexpected(base::RpcError{-32603, "Internal error", Json("boom")})));

  auto events = log.events();
  ASSERT_EQ(events.size(), 9u);
  const struct {
    const char* message;
    const char* level;
    const char* direction;
    const char* session;
  } expected[] = {
      {"[ACP] ->", "debug", "client_request", "s"},
      {"[ACP] <- $session/new", "info", "agent_response", "s9"},
      {"[ACP] -> $session/cancel", "info", "client_notify", "s"},
      {"[ACP] <- $session/update", "debug", "agent_notify", "s"},
      {"[ACP] <- $session/update", "info", "agent_notify", "s"},
      // The snake-case kind names the event but does not make it chatty.
      {"[ACP] <- $session/update", "info", "agent_notify", "s"},
      {"[ACP] <- $session/request_permission", "info", "agent_request", "s"},
      {"[ACP] -> $session/request_permission", "info", "client_response", "none"},
      {"[ACP] <- $session/set_mode", "info", "agent_response", "none"},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e.target, kWireLogTarget);
    EXPECT_EQ(e.message, expected[i].message) << i;
    EXPECT_EQ(e.level, expected[i].level) << i;
    EXPECT_EQ(e.fields["direction"], expected[i].direction) << i;
    EXPECT_EQ(e.fields["session_id"], expected[i].session) << i;
    EXPECT_EQ(e.fields.contains("session_update_kind"),
              std::string_view(expected[i].direction) == "agent_notify")
        << i;
  }
  EXPECT_EQ(events[0].fields["method"], "session/prompt");
  EXPECT_EQ(events[0].fields["payload_bytes"], secret_prompt.size());
  EXPECT_EQ(events[3].fields["session_update_kind"], "agent_message_chunk");
  EXPECT_EQ(events[5].fields["session_update_kind"], "plan");
  EXPECT_EQ(events[8].fields["payload_json"], false);
  EXPECT_EQ(log.all_text().find("secret"), std::string::npos);
}

TEST(AcpWireLog, LevelFollowsMethodAndUpdateKind) {
  base::testing::LogCapture log;  // takes every level
  EXPECT_EQ(wire_log_level(WireDirection::AgentNotify, "session/update", "agent_message_chunk"),
            base::log::Level::Debug);
  EXPECT_EQ(wire_log_level(WireDirection::AgentNotify, "session/update", "usage_update"),
            base::log::Level::Info);
  EXPECT_EQ(wire_log_level(WireDirection::AgentNotify, "other/method", "plan"),
            base::log::Level::Info);
  EXPECT_EQ(wire_log_level(WireDirection::ClientRequest, "session/prompt"),
            base::log::Level::Debug);
  EXPECT_EQ(wire_log_level(WireDirection::ClientNotify, "session/prompt"), base::log::Level::Info);
  EXPECT_TRUE(wire_log_enabled(WireDirection::AgentNotify, "session/update", "plan"));
}

}  // namespace
}  // namespace quroui::ai_agent::acp
