#include "quroui_ai_agent/error.h"

#include <gtest/gtest.h>

namespace quroui::ai_agent {
namespace {

TEST(AgentError, DisplayAndPublicMessage) {
  struct Case {
    AgentError error;
    const char* display;
    const char* public_message;
  };
  const Case cases[] = {
      {AgentError::bad_request("prompt is empty"), "Bad request: prompt is empty",
       "prompt is empty"},
      {AgentError::unauthorized("login first"), "Unauthorized: login first", "login first"},
      {AgentError::forbidden("not yours"), "Forbidden: not yours", "not yours"},
      {AgentError::not_found("Conversation c1 not found"), "Not found: Conversation c1 not found",
       "Conversation c1 not found"},
      {AgentError::conflict("turn running"), "Conflict: turn running", "turn running"},
      {AgentError::bad_gateway("agent gone"), "Bad gateway: agent gone", "agent gone"},
      {AgentError::timeout("no answer"), "Timeout: no answer", "no answer"},
      {AgentError::rate_limited(), "Rate limited", "Rate limited"},
      {AgentError::conversation_archived("archived by team"),
       "Conversation archived: archived by team", "archived by team"},
      {AgentError::workspace_path_runtime_unavailable("/w/p"),
       "Workspace path is unavailable during execution: /w/p", "/w/p"},
      {AgentError::internal("db down"), "Internal error: db down", "db down"},
      {AgentError::internal(""), "Internal error: ", ""},
      // A protocol failure reads as the agent layer reported it, unprefixed.
      {AgentError::acp(AcpError::init_timeout(30)), "Initialize handshake timed out after 30s",
       "Initialize handshake timed out after 30s"},
      {AgentError::acp(AcpError::agent_internal(" Internal error ", -32603, std::nullopt)),
       "Agent internal error (code -32603)", "Agent internal error (code -32603)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.public_message(), c.public_message) << c.display;
  }
}

TEST(AgentError, OnlyAcpCarriesTheProtocolError) {
  const AgentError wrapped = AgentError::acp(AcpError::auth_required());
  EXPECT_EQ(wrapped.kind(), AgentError::Kind::Acp);
  ASSERT_TRUE(wrapped.acp_error().has_value());
  EXPECT_EQ(*wrapped.acp_error(), AcpError::auth_required());
  EXPECT_TRUE(wrapped.text().empty());
  EXPECT_FALSE(AgentError::bad_gateway("Authentication required").acp_error().has_value());
  EXPECT_NE(wrapped, AgentError::acp(AcpError::not_connected()));
}

}  // namespace
}  // namespace quroui::ai_agent
