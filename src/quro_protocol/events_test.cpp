#include "quro_protocol/events.h"

#include <gtest/gtest.h>

#include <string>

namespace quro::protocol {
namespace {

TEST(ProtocolEventJsonTest, EachKindIsTaggedAndKeepsItsFieldOrder) {
  struct Row {
    ProtocolEvent event;
    std::string text;
  };
  const Row rows[] = {
      {ToolApprovalRequested{"m1", "c1", "Write", "Write: a.txt",
                             base::Json{{"file_path", "a.txt"}, {"content", "x"}},
                             types::ToolCategory::Edit},
       R"({"type":"tool_approval_requested","msg_id":"m1","call_id":"c1","tool_name":"Write",)"
       R"("description":"Write: a.txt","input":{"content":"x","file_path":"a.txt"},)"
       R"("category":"edit"})"},
      {ToolRunning{"m1", "c1", "Read"},
       R"({"type":"tool_running","msg_id":"m1","call_id":"c1","tool_name":"Read"})"},
      {ToolCompleted{"m1", "c1", "Read", "line \"1\"\n", true},
       R"({"type":"tool_completed","msg_id":"m1","call_id":"c1","tool_name":"Read",)"
       R"("output":"line \"1\"\n","is_error":true})"},
      {ToolCancelled{"m1", "c1", "User denied the tool request"},
       R"({"type":"tool_cancelled","msg_id":"m1","call_id":"c1",)"
       R"("reason":"User denied the tool request"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_json_text(row.event), row.text);
    EXPECT_EQ(to_json(row.event), base::Json::parse(row.text));
    // The agent layer reads forwarded events back.
    auto back = base::read_json<ProtocolEvent>(row.text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, row.event);
  }
}

}  // namespace
}  // namespace quro::protocol
