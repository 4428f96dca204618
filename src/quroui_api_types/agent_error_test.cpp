#include "quroui_api_types/agent_error.h"

#include <gtest/gtest.h>

namespace quroui::api_types {
namespace {

std::string value_text(const AgentStreamErrorData& d) {
  return base::dump_compact(base::to_value(d));
}

TEST(AgentStreamErrorData, OnlyPresentFieldsAreWritten) {
  struct Case {
    AgentStreamErrorData data;
    const char* json;
  };
  AgentStreamErrorData full;
  full.message = "m";
  full.code = AgentErrorCode::WorkspacePathRuntimeUnavailable;
  full.ownership = AgentErrorOwnership::UserLlmProvider;
  full.detail = "d";
  full.workspace_path = "/w";
  full.retryable = false;
  full.feedback_recommended = true;
  full.resolution = AgentErrorResolution{AgentErrorResolutionKind::CheckProviderBaseUrl,
                                         AgentErrorResolutionTarget::ProviderSettings};
  AgentStreamErrorData no_target{"m"};
  no_target.resolution = AgentErrorResolution{AgentErrorResolutionKind::Retry, std::nullopt};
  AgentStreamErrorData no_retry{"m"};
  no_retry.retryable = false;
  const Case cases[] = {
      {AgentStreamErrorData{"only"}, R"({"message":"only"})"},
      {no_retry, R"({"message":"m","retryable":false})"},
      {no_target, R"({"message":"m","resolution":{"kind":"retry"}})"},
      {full,
       R"({"code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","detail":"d","feedback_recommended":true,)"
       R"("message":"m","ownership":"user_llm_provider","resolution":{"kind":"check_provider_base_url",)"
       R"("target":"provider_settings"},"retryable":false,"workspacePath":"/w"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.data), c.json);
}

TEST(AgentErrorEnums, WireAndDiagnosticNames) {
  EXPECT_EQ(base::wire_name(AgentErrorCode::QurouiConversationBusy), "QUROUI_CONVERSATION_BUSY");
  EXPECT_EQ(base::wire_name(AgentErrorCode::UnknownUpstreamError), "UNKNOWN_UPSTREAM_ERROR");
  EXPECT_EQ(debug_name(AgentErrorCode::UserLlmProviderGatewayError), "UserLlmProviderGatewayError");
  EXPECT_EQ(base::wire_name(AgentErrorOwnership::UnknownUpstream), "unknown_upstream");
  EXPECT_EQ(base::wire_name(AgentErrorResolutionKind::WaitForCurrentResponse),
            "wait_for_current_response");
  EXPECT_EQ(base::wire_name(AgentErrorResolutionTarget::NewConversation), "new_conversation");
  EXPECT_EQ(debug_name(AgentErrorResolutionTarget::Feedback), "Feedback");
  // Codes are all uppercase, the other three enumerations all lowercase.
  for (int i = 0; i <= static_cast<int>(AgentErrorCode::UnknownUpstreamError); ++i) {
    auto name = base::wire_name(static_cast<AgentErrorCode>(i));
    ASSERT_FALSE(name.empty());
    for (char c : name) EXPECT_TRUE((c >= 'A' && c <= 'Z') || c == '_') << name;
  }
}

}  // namespace
}  // namespace quroui::api_types
