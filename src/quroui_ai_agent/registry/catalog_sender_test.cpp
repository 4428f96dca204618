#include "quroui_ai_agent/registry/catalog_sender.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing.h"

namespace quroui::ai_agent {
namespace {

api_types::AgentHandshake sender_commands_report(int n) {
  return {.available_commands = base::Json::array({{{"name", "cmd" + std::to_string(n)}}})};
}

TEST(CatalogSender, ReportsQueueInOrderUntilFullThenDropWithAWarning) {
  base::testing::LogCapture logs;
  auto [sender, reports] = make_catalog_channel();
  for (int i = 0; i <= static_cast<int>(kCatalogChannelCapacity); ++i) {
    sender.send_partial("agent-" + std::to_string(i), sender_commands_report(i));
  }

  auto full = logs.with_message("Catalog sync channel full; dropping handshake update");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].level, "warning");
  for (int i = 0; i < static_cast<int>(kCatalogChannelCapacity); ++i) {
    auto report = reports.try_recv();
    ASSERT_TRUE(report) << i;
    EXPECT_EQ(report->agent_id, "agent-" + std::to_string(i));
    EXPECT_EQ(report->handshake, sender_commands_report(i));
  }
  EXPECT_EQ(reports.try_recv().error(), base::QueueRecvError::Empty);
}

TEST(CatalogSender, AReportAfterTheConsumerIsGoneIsDroppedQuietly) {
  base::testing::LogCapture logs;
  auto [sender, reports] = make_catalog_channel();
  reports.close();
  sender.send_partial("agent", sender_commands_report(1));

  auto closed = logs.with_message("Catalog sync channel closed; consumer already shut down");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, "debug");
  EXPECT_TRUE(logs.with_message("Catalog sync channel full; dropping handshake update").empty());
}

}  // namespace
}  // namespace quroui::ai_agent
