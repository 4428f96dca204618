#include "quroui_ai_agent/routes/error_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace quroui::ai_agent {
namespace error_mapping_test {
namespace {

struct Case {
  const char* name;
  AgentError error;
  unsigned status;
  std::string body;
};

std::string body(std::string_view error, std::string_view code) {
  return R"({"success":false,"error":")" + std::string(error) + R"(","code":")" +
         std::string(code) + R"("})";
}

// What the client receives for each kind of failure: the fixed sentences
// hide the private texts (row ids, stderr, exit codes, the agent's message).
TEST(AgentErrorMapping, EveryVariantAnswersItsStatusCodeAndClientText) {
  const Case cases[] = {
      {"bad request", AgentError::bad_request("cli_not_found: x"), 400,
       body("cli_not_found: x", "BAD_REQUEST")},
      {"unauthorized", AgentError::unauthorized("no"), 401, body("no", "UNAUTHORIZED")},
      {"forbidden",
       AgentError::forbidden("Only custom agents can be deleted via this endpoint"), 403,
       body("Forbidden.", "FORBIDDEN")},
      {"not found", AgentError::not_found("Agent 'zzz' not found"), 404,
       body("Agent 'zzz' not found", "NOT_FOUND")},
      {"conflict", AgentError::conflict("busy"), 409, body("busy", "CONFLICT")},
      {"bad gateway", AgentError::bad_gateway("upstream said 500"), 502,
       body("Upstream service unavailable.", "BAD_GATEWAY")},
      {"timeout", AgentError::timeout("10s"), 504, body("Request timed out.", "GATEWAY_TIMEOUT")},
      {"rate limited", AgentError::rate_limited(), 429, body("Rate limited", "RATE_LIMITED")},
      {"archived", AgentError::conversation_archived("c1"), 410,
       body("c1", "CONVERSATION_ARCHIVED")},
      {"internal", AgentError::internal("repo.get: disk I/O error"), 500,
       body("Internal server error.", "INTERNAL_ERROR")},
      {"spawn failed", AgentError::acp(AcpError::spawn_failed("ENOENT /secret/path")), 502,
       body("Upstream service unavailable.", "BAD_GATEWAY")},
      {"crash", AgentError::acp(AcpError::startup_crash(3, std::nullopt, "token=abc")), 502,
       body("Upstream service unavailable.", "BAD_GATEWAY")},
      {"auth", AgentError::acp(AcpError::auth_required()), 401,
       body("Agent requires authentication", "UNAUTHORIZED")},
      {"session", AgentError::acp(AcpError::session_not_found("sess-private")), 404,
       body("Agent session was not found.", "NOT_FOUND")},
      {"method", AgentError::acp(AcpError::method_not_found("session/secret")), 400,
       body("Agent method is not supported.", "BAD_REQUEST")},
      {"params", AgentError::acp(AcpError::invalid_params("field x")), 400,
       body("Invalid ACP request parameters.", "BAD_REQUEST")},
      {"agent internal", AgentError::acp(AcpError::agent_internal("boom", -32603, std::nullopt)),
       502, body("Upstream service unavailable.", "BAD_GATEWAY")},
      {"not connected", AgentError::acp(AcpError::not_connected()), 502,
       body("Upstream service unavailable.", "BAD_GATEWAY")},
      {"init timeout", AgentError::acp(AcpError::init_timeout(30)), 502,
       body("Upstream service unavailable.", "BAD_GATEWAY")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = agent_error_to_api_error(c.error).into_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(AgentErrorMapping, TheMappedErrorKeepsThePublicSentenceAsItsMessage) {
  auto internal = agent_error_to_api_error(
      AgentError::acp(AcpError::agent_internal("private text", -32603, std::nullopt)));
  EXPECT_EQ(internal.message(), "Agent internal error (code -32603)");
  EXPECT_EQ(agent_error_to_api_error(AgentError::acp(AcpError::auth_required())).message(),
            "Agent requires authentication");
  EXPECT_EQ(acp_error_public_message(AcpError::auth_required()), "Agent requires authentication.");
  EXPECT_EQ(agent_error_to_api_error(AgentError::acp(AcpError::init_timeout(30))).message(),
            "Agent initialization timed out.");
  // The workspace variant keeps its path for the details object.
  auto workspace =
      agent_error_to_api_error(AgentError::workspace_path_runtime_unavailable("/w/missing"));
  EXPECT_EQ(workspace.status(), 400);
  EXPECT_EQ(workspace.code(), "WORKSPACE_PATH_RUNTIME_UNAVAILABLE");
  EXPECT_EQ(workspace.message(), "/w/missing");
}

}  // namespace
}  // namespace error_mapping_test
}  // namespace quroui::ai_agent
