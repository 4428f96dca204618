#include "quroui_ai_agent/manager/acp/catalog_forwarder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"

namespace quroui::ai_agent {
namespace {

using events::AgentStreamEvent;
using events::EventType;

const base::Json kForwarderCamelPayload = base::Json::parse(R"({
  "currentModelId": "gpt-5",
  "availableModels": [
    {"modelId": "gpt-5", "displayName": "GPT 5", "_meta": {"contextWindow": {"maxTokens": 8}}}
  ]
})");
// Keys inside "_meta" belong to the agent and are kept as sent.
const base::Json kForwarderSnakePayload = base::Json::parse(R"({
  "current_model_id": "gpt-5",
  "available_models": [
    {"model_id": "gpt-5", "display_name": "GPT 5", "_meta": {"contextWindow": {"maxTokens": 8}}}
  ]
})");

TEST(CatalogPartialFromEvent, EachCatalogueEventFillsItsOneValueWithSnakeCaseKeys) {
  struct Case {
    const char* name;
    AgentStreamEvent event;
    api_types::AgentHandshake expected;
  };
  const std::vector<Case> cases = {
      {"models",
       AgentStreamEvent::make<EventType::AcpModelInfo>(kForwarderCamelPayload),
       {.available_models = kForwarderSnakePayload}},
      {"modes",
       AgentStreamEvent::make<EventType::AcpModeInfo>(kForwarderCamelPayload),
       {.available_modes = kForwarderSnakePayload}},
      {"options",
       AgentStreamEvent::make<EventType::AcpConfigOption>(kForwarderCamelPayload),
       {.config_options = kForwarderSnakePayload}},
      {"commands",
       AgentStreamEvent::make<EventType::AvailableCommands>(
           {base::Json::array({{{"name", "plan"}, {"inputHint", "whatToPlan"}}})}),
       {.available_commands =
            base::Json::array({{{"name", "plan"}, {"input_hint", "whatToPlan"}}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto partial = catalog_partial_from_event(c.event);
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, c.expected);
  }
}

TEST(CatalogPartialFromEvent, OtherEventsCarryNoReport) {
  api_types::AgentStreamErrorData error;
  error.message = "boom";
  const std::vector<AgentStreamEvent> others = {
      AgentStreamEvent::content("availableModels"),
      AgentStreamEvent::finish("s-1"),
      AgentStreamEvent::error(error),
      AgentStreamEvent::start("s-1"),
      AgentStreamEvent::make<EventType::AcpSessionInfo>(kForwarderCamelPayload),
      AgentStreamEvent::make<EventType::AcpContextUsage>(kForwarderCamelPayload),
      AgentStreamEvent::make<EventType::SlashCommandsUpdated>(kForwarderCamelPayload),
  };
  for (const auto& event : others) {
    EXPECT_FALSE(catalog_partial_from_event(event)) << event.type_name();
  }
}

AgentStreamEvent forwarder_model_event(int n) {
  return AgentStreamEvent::make<EventType::AcpModelInfo>({{"currentModelId", n}});
}

// The current_model_id of every report waiting in the queue, in order.
std::vector<int> forwarder_drain_reports(base::QueueReceiver<CatalogSyncMessage>& reports) {
  std::vector<int> out;
  while (auto report = reports.try_recv()) {
    EXPECT_EQ(report->agent_id, "agent-1");
    out.push_back(report->handshake.available_models.value().at("current_model_id").get<int>());
  }
  return out;
}

TEST(CatalogForwarder, SkipsWhatItLostToABurstAndRunsUntilTheEventChannelCloses) {
  base::testing::LogCapture logs;
  base::async_test::SteppedLoop loop;
  std::optional<AgentRuntime> runtime(std::in_place, "conv-1", "/w", 4);
  auto [sender, reports] = make_catalog_channel();
  base::async_test::Spawned<void> task(
      loop, CatalogForwarder::run("agent-1", runtime->subscribe(), sender));
  loop.poll();

  // Ten reports and a non-report while the task is not scheduled: only the
  // last four events are still held for its lossy subscription.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(runtime->try_send(forwarder_model_event(i)), base::SendStatus::Sent);
  ASSERT_EQ(runtime->try_send(AgentStreamEvent::content("x")), base::SendStatus::Sent);
  loop.poll();
  EXPECT_EQ(forwarder_drain_reports(reports), (std::vector<int>{7, 8, 9}));
  ASSERT_FALSE(task.done());

  runtime->try_send(forwarder_model_event(42));
  loop.poll();
  EXPECT_EQ(forwarder_drain_reports(reports), (std::vector<int>{42}));
  ASSERT_FALSE(task.done());

  runtime.reset();
  loop.poll();
  ASSERT_TRUE(task.done());
  EXPECT_FALSE(task.error);
  auto exiting = logs.with_message("CatalogForwarder exiting");
  ASSERT_EQ(exiting.size(), 1u);
  EXPECT_EQ(exiting[0].level, "debug");
  EXPECT_EQ(exiting[0].fields.value("agent_id", ""), "agent-1");

  // The task let go of its copy of the sender: with ours gone the queue ends.
  sender = CatalogSender();
  EXPECT_EQ(reports.try_recv().error(), base::QueueRecvError::Closed);
}

}  // namespace
}  // namespace quroui::ai_agent
