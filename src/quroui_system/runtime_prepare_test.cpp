#include "quroui_system/runtime_prepare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/testing.h"
#include "quroui_system/test_support.h"

namespace quroui::system {
namespace {

namespace fs = std::filesystem;
using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;
using api_types::RuntimeStatusScope;
using api_types::RuntimeStatusScopeKind;
using base::testing::run_task;
using runtime::acp_tool_runtime::ManagedAcpTool;
using runtime::acp_tool_runtime::ManagedAcpToolProgress;
using runtime::node_runtime::NodeRuntimeProgress;
using testing::RecordingBroadcaster;
using testing::RuntimeSandbox;

const RuntimeStatusScope kConversationScope{RuntimeStatusScopeKind::Conversation, "c1"};

struct PrepareFixture {
  std::shared_ptr<RecordingBroadcaster> bus = std::make_shared<RecordingBroadcaster>();
  RuntimePrepareService service{bus};

  std::vector<std::string> resources() const {
    std::vector<std::string> out;
    for (const auto& p : bus->payloads()) out.push_back(p.at("resource").get<std::string>());
    return out;
  }
};

TEST(RuntimePrepareToolIds, OnlyTheExactIdsNameATool) {
  EXPECT_EQ(managed_acp_tool_from_id("codex-acp"), ManagedAcpTool::CodexAcp);
  EXPECT_EQ(managed_acp_tool_from_id("claude-agent-acp"), ManagedAcpTool::ClaudeAgentAcp);

  RuntimeSandbox sandbox;
  sandbox.ship_system_node();  // a runtime that would be ready, were it asked for
  PrepareFixture f;
  for (std::string id : {"Codex-acp", " codex-acp", "", "codex-acp ", "claude-agent-acp\n",
                         "@zed-industries/codex-acp"}) {
    SCOPED_TRACE("'" + id + "'");
    EXPECT_FALSE(managed_acp_tool_from_id(id).has_value());
    auto result = run_task(f.service.ensure_managed_acp_tool(kConversationScope, id));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SystemError::BadRequest("Unsupported managed ACP tool '" + id + "'"));
    EXPECT_EQ(result.error().to_api_error().into_response().status, 400u);
  }
  EXPECT_TRUE(f.bus->events().empty());
  // The Node runtime was never asked for: nothing cached, nothing written.
  EXPECT_FALSE(runtime::node_runtime::managed_runtime_cache().runtime.has_value());
  EXPECT_FALSE(fs::exists(sandbox.cache_root()));
}

TEST(RuntimePrepareReporters, EachStepIsOneEventWithTheScope) {
  PrepareFixture f;
  const RuntimeStatusScope mcp{RuntimeStatusScopeKind::Mcp, "server-1"};
  auto node = f.service.node_runtime_reporter(mcp);
  auto codex = f.service.acp_tool_runtime_reporter(mcp, ManagedAcpTool::CodexAcp);
  auto claude =
      f.service.acp_tool_runtime_reporter(kConversationScope, ManagedAcpTool::ClaudeAgentAcp);

  node(NodeRuntimeProgress{.message = "downloading managed Node runtime",
                           .phase = RuntimeStatusPhase::Downloading});
  node(NodeRuntimeProgress{.message = "download failed with HTTP 503",
                           .status_code = 503,
                           .phase = RuntimeStatusPhase::Failed,
                           .failure_kind = RuntimeFailureKind::HttpStatus});
  codex(ManagedAcpToolProgress{.message = "bundled managed Codex ACP artifact missing under /r",
                               .phase = RuntimeStatusPhase::Failed,
                               .failure_kind = RuntimeFailureKind::BundledResourceMissing});
  codex(ManagedAcpToolProgress{.message = "npm install failed with HTTP 404",
                               .status_code = 404,
                               .phase = RuntimeStatusPhase::Failed,
                               .failure_kind = RuntimeFailureKind::HttpStatus});
  claude(ManagedAcpToolProgress{.phase = RuntimeStatusPhase::Ready});

  const auto events = f.bus->events();
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.name, "runtime.statusChanged");
  const char* expected[] = {
      R"({"resource":"node","scope":{"kind":"mcp","id":"server-1"},"phase":"downloading",
          "message":"downloading managed Node runtime"})",
      R"({"resource":"node","scope":{"kind":"mcp","id":"server-1"},"phase":"failed",
          "failure_kind":"http_status","message":"download failed with HTTP 503",
          "status_code":503})",
      R"({"resource":"acp_tool","resource_id":"codex-acp","scope":{"kind":"mcp","id":"server-1"},
          "phase":"failed","failure_kind":"bundled_resource_missing",
          "message":"bundled managed Codex ACP artifact missing under /r"})",
      R"({"resource":"acp_tool","resource_id":"codex-acp","scope":{"kind":"mcp","id":"server-1"},
          "phase":"failed","failure_kind":"http_status",
          "message":"npm install failed with HTTP 404","status_code":404})",
      R"({"resource":"acp_tool","resource_id":"claude-agent-acp",
          "scope":{"kind":"conversation","id":"c1"},"phase":"ready"})",
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].data, base::Json::parse(expected[i]));
  }
}

TEST(RuntimePrepareNode, TheShippedRuntimeBecomesReadyWithNodeEventsOnly) {
  RuntimeSandbox sandbox;
  sandbox.ship_system_node();
  PrepareFixture f;
  auto result = run_task(f.service.ensure_node_runtime(kConversationScope));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->ready);

  const auto payloads = f.bus->payloads();
  ASSERT_FALSE(payloads.empty());
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.dump());
    EXPECT_EQ(p.at("resource"), "node");
    EXPECT_FALSE(p.contains("resource_id"));
    EXPECT_EQ(p.at("scope"), base::Json::parse(R"({"kind":"conversation","id":"c1"})"));
    EXPECT_NE(p.at("phase"), "failed");
  }
  EXPECT_EQ(payloads.back().at("phase"), "ready");
}

// Without a runtime nothing else is tried: both operations fail with the
// runtime's own message after one failed node event.
TEST(RuntimePrepareNode, AMissingShippedRuntimeFailsBothOperations) {
  for (const char* operation : {"ensure_node_runtime", "ensure_managed_acp_tool"}) {
    SCOPED_TRACE(operation);
    RuntimeSandbox sandbox;
    PrepareFixture f;
    auto result =
        std::string(operation) == "ensure_node_runtime"
            ? run_task(f.service.ensure_node_runtime(kConversationScope))
            : run_task(f.service.ensure_managed_acp_tool(kConversationScope, "codex-acp"));
    const std::string message =
        "bundled Node runtime missing under " + sandbox.shipped_node().string();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SystemError::BadRequest(message));
    base::Json failed = {{"resource", "node"},
                         {"scope", {{"kind", "conversation"}, {"id", "c1"}}},
                         {"phase", "failed"},
                         {"failure_kind", "bundled_resource_missing"},
                         {"message", message}};
    EXPECT_EQ(f.bus->payloads(), std::vector<base::Json>{failed});
  }
}

TEST(RuntimePrepareTool, TheRuntimeComesFirstThenTheToolReportsItsFailure) {
  RuntimeSandbox sandbox;
  sandbox.ship_system_node();
  PrepareFixture f;
  auto result = run_task(f.service.ensure_managed_acp_tool(kConversationScope, "codex-acp"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SystemError::Kind::BadRequest);
  EXPECT_TRUE(
      result.error().message().starts_with("bundled managed Codex ACP artifact missing under "))
      << result.error().message();

  // node ... ready, then only acp_tool events naming the tool, the last one
  // the failure with the returned message.
  const auto payloads = f.bus->payloads();
  const auto resources = f.resources();
  const auto first_tool = std::find(resources.begin(), resources.end(), "acp_tool");
  ASSERT_NE(first_tool, resources.begin());
  ASSERT_NE(first_tool, resources.end());
  const std::size_t split = first_tool - resources.begin();
  EXPECT_EQ(payloads[split - 1].at("phase"), "ready");
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(payloads[i].dump());
    EXPECT_EQ(payloads[i].at("resource"), i < split ? "node" : "acp_tool");
    EXPECT_EQ(payloads[i].contains("resource_id"), i >= split);
    EXPECT_EQ(payloads[i].at("scope"), base::Json::parse(R"({"kind":"conversation","id":"c1"})"));
  }
  const auto& last = payloads.back();
  EXPECT_EQ(last.at("resource_id"), "codex-acp");
  EXPECT_EQ(last.at("phase"), "failed");
  EXPECT_EQ(last.at("failure_kind"), "bundled_resource_missing");
  EXPECT_EQ(last.at("message"), result.error().message());
  EXPECT_FALSE(last.contains("status_code"));
}

}  // namespace
}  // namespace quroui::system
