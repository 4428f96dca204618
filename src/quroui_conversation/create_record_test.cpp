#include "quroui_conversation/create_record.h"

#include <gtest/gtest.h>

namespace quroui::conversation {
namespace {

using base::Json;

TEST(CreateRecord, EnumsAreStoredByTheirWireNames) {
  EXPECT_EQ(enum_to_db(common::AgentType::OpenclawGateway).value(), "openclaw-gateway");
  EXPECT_EQ(enum_to_db(common::ConversationSource::Dingtalk).value(), "dingtalk");
  EXPECT_EQ(enum_to_db(common::ConversationStatus::Finished).value(), "finished");
}

TEST(CreateRecord, TheExtraTextIsCompactSortedAndEscapesOnlyWhatJsonNeeds) {
  const struct {
    const char* request;
    const char* stored;
  } cases[] = {
      {R"({"z":1,"b":{"y":[2,1],"a":null},"Z":"x"})",
       R"({"Z":"x","b":{"a":null,"y":[2,1]},"z":1})"},
      {R"({"t":"line\nbreak é \u0001 \"q\" \\ /"})",
       "{\"t\":\"line\\nbreak \xC3\xA9 \\u0001 \\\"q\\\" \\\\ /\"}"},
      {R"({"c":"\b\t\f\r\u001f"})", R"({"c":"\b\t\f\r\u001f"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_extra(Json::parse(c.request)), c.stored) << c.request;
  }
}

TEST(CreateRecord, TheRowTakesItsDefaults) {
  auto row = new_conversation_row({.id = "0a1b2c3d", .user_id = "u1", .created_at = 42},
                                  Json::parse(R"({"workspace":"/w","skills":[]})"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->name, "");
  EXPECT_EQ(row->type, "acp");
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->source, "quroui");
  EXPECT_EQ(row->model, std::nullopt);
  EXPECT_EQ(row->channel_chat_id, std::nullopt);
  EXPECT_FALSE(row->pinned);
  EXPECT_EQ(row->pinned_at, std::nullopt);
  EXPECT_EQ(row->created_at, 42);
  EXPECT_EQ(row->updated_at, 42);
  EXPECT_EQ(row->extra, R"({"skills":[],"workspace":"/w"})");

  auto named = new_conversation_row({.id = "x",
                                     .user_id = "u1",
                                     .name = "n",
                                     .channel_chat_id = "chat",
                                     .source = common::ConversationSource::Lark},
                                    Json::object());
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, "n");
  EXPECT_EQ(named->channel_chat_id, "chat");
  EXPECT_EQ(named->source, "lark");
}

}  // namespace
}  // namespace quroui::conversation
