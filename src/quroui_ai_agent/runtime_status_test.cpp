#include "quroui_ai_agent/runtime_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "quroui_realtime/recording_broadcaster.h"

namespace quroui::ai_agent {
namespace {

using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;
using api_types::RuntimeStatusScope;
using api_types::RuntimeStatusScopeKind;
using runtime::acp_tool_runtime::ManagedAcpTool;
using runtime::acp_tool_runtime::ManagedAcpToolProgress;
using runtime::node_runtime::NodeRuntimeProgress;

TEST(RuntimeStatusReporters, EachStepBecomesOneStatusEventOfItsScope) {
  auto bus = std::make_shared<realtime::RecordingBroadcaster>();
  struct Case {
    const char* name;
    std::function<void()> report;
    const char* expected_data;
  };
  const Case cases[] = {
      {"node, conversation scope",
       [&] {
         conversation_runtime_reporter(
             bus, "conv-1")(NodeRuntimeProgress{.message = "downloading managed Node runtime",
                                                .phase = RuntimeStatusPhase::Downloading});
       },
       R"({"resource":"node","scope":{"kind":"conversation","id":"conv-1"},
           "phase":"downloading","message":"downloading managed Node runtime"})"},
      {"node failure with an HTTP status, custom-agent scope",
       [&] {
         node_runtime_reporter(bus, {RuntimeStatusScopeKind::CustomAgent, "probe-3"})(
             NodeRuntimeProgress{.message = "download failed with HTTP 502",
                                 .status_code = 502,
                                 .phase = RuntimeStatusPhase::Failed,
                                 .failure_kind = RuntimeFailureKind::HttpStatus});
       },
       R"({"resource":"node","scope":{"kind":"custom_agent","id":"probe-3"},"phase":"failed",
           "failure_kind":"http_status","message":"download failed with HTTP 502",
           "status_code":502})"},
      {"first tool, no message",
       [&] {
         conversation_acp_tool_runtime_reporter(bus, "conv-1", ManagedAcpTool::CodexAcp)(
             ManagedAcpToolProgress{.phase = RuntimeStatusPhase::Extracting});
       },
       R"({"resource":"acp_tool","resource_id":"codex-acp",
           "scope":{"kind":"conversation","id":"conv-1"},"phase":"extracting"})"},
      {"second tool",
       [&] {
         conversation_acp_tool_runtime_reporter(
             bus, "conv-2", ManagedAcpTool::ClaudeAgentAcp)(ManagedAcpToolProgress{
             .message = "claude-agent-acp is ready", .phase = RuntimeStatusPhase::Ready});
       },
       R"({"resource":"acp_tool","resource_id":"claude-agent-acp",
           "scope":{"kind":"conversation","id":"conv-2"},"phase":"ready",
           "message":"claude-agent-acp is ready"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = bus->events().size();
    c.report();
    const auto events = bus->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, "runtime.statusChanged");
    EXPECT_EQ(events.back().data, base::Json::parse(c.expected_data));
  }
}

TEST(RuntimeStatusReporters, CopiesReportFromManyThreadsAndANullBusIsSilent) {
  auto bus = std::make_shared<realtime::RecordingBroadcaster>();
  auto node = conversation_runtime_reporter(bus, "conv-1");
  auto tool = conversation_acp_tool_runtime_reporter(bus, "conv-1", ManagedAcpTool::CodexAcp);
  constexpr int kThreads = 4, kSteps = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([node, tool, t] {
      for (int i = 0; i < kSteps; ++i) {
        if (t % 2 == 0) {
          node(NodeRuntimeProgress{.message = std::to_string(i)});
        } else {
          tool(ManagedAcpToolProgress{.message = std::to_string(i)});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto payloads = bus->payloads();
  ASSERT_EQ(payloads.size(), static_cast<std::size_t>(kThreads * kSteps));
  for (const auto& p : payloads) EXPECT_EQ(p.at("scope").at("id"), "conv-1");

  // Reporting with no bus neither fails nor reaches anyone.
  conversation_runtime_reporter(nullptr, "conv-1")(NodeRuntimeProgress{.message = "x"});
  conversation_acp_tool_runtime_reporter(nullptr, "conv-1",
                                         ManagedAcpTool::CodexAcp)(ManagedAcpToolProgress{});
  EXPECT_EQ(bus->events().size(), static_cast<std::size_t>(kThreads * kSteps));
}

}  // namespace
}  // namespace quroui::ai_agent
