#include "quroui_common/enums.h"

#include <gtest/gtest.h>

namespace quroui::common {
namespace {

template <class E>
void expect_round_trip(std::initializer_list<E> values) {
  for (E v : values) {
    std::string text = base::write_json(v);
    auto back = base::read_json<E>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, v) << text;
  }
}

TEST(Enums, EveryWireNameRoundTrips) {
  expect_round_trip({AgentType::Acp, AgentType::OpenclawGateway, AgentType::Nanobot,
                     AgentType::Remote, AgentType::Qurors, AgentType::Gemini, AgentType::Codex});
  expect_round_trip({ConversationSource::Quroui, ConversationSource::Telegram,
                     ConversationSource::Lark, ConversationSource::Dingtalk,
                     ConversationSource::Weixin});
  expect_round_trip(
      {ConversationStatus::Pending, ConversationStatus::Running, ConversationStatus::Finished});
  expect_round_trip({MessageType::Text, MessageType::Tips, MessageType::ToolCall,
                     MessageType::ToolGroup, MessageType::AgentStatus, MessageType::Permission,
                     MessageType::AcpToolCall, MessageType::Plan, MessageType::Thinking,
                     MessageType::AvailableCommands, MessageType::SkillSuggest,
                     MessageType::CronTrigger});
  expect_round_trip(
      {MessageStatus::Finish, MessageStatus::Pending, MessageStatus::Error, MessageStatus::Work});
  expect_round_trip({MessagePosition::Right, MessagePosition::Left, MessagePosition::Center,
                     MessagePosition::Pop});
  expect_round_trip(
      {ProtocolType::Openai, ProtocolType::Anthropic, ProtocolType::Gemini, ProtocolType::Unknown});
  expect_round_trip({PreviewContentType::Markdown, PreviewContentType::Diff,
                     PreviewContentType::Code, PreviewContentType::Html, PreviewContentType::Pdf,
                     PreviewContentType::Ppt, PreviewContentType::Word, PreviewContentType::Excel,
                     PreviewContentType::Image, PreviewContentType::Url});
  expect_round_trip({RemoteAgentStatus::Unknown, RemoteAgentStatus::Connected,
                     RemoteAgentStatus::Pending, RemoteAgentStatus::Error});
  expect_round_trip(
      {RemoteAgentProtocol::Openclaw, RemoteAgentProtocol::Zeroclaw, RemoteAgentProtocol::Acp});
  expect_round_trip(
      {RemoteAgentAuthType::Bearer, RemoteAgentAuthType::Password, RemoteAgentAuthType::None});
  expect_round_trip({McpSource::Claude, McpSource::Gemini, McpSource::Qwen, McpSource::Codex,
                     McpSource::Codebuddy, McpSource::Opencode, McpSource::Qurors,
                     McpSource::Nanobot, McpSource::Quroui});
  expect_round_trip({McpServerStatus::Connected, McpServerStatus::Disconnected,
                     McpServerStatus::Error, McpServerStatus::Testing});
  expect_round_trip(
      {FileChangeOperation::Create, FileChangeOperation::Modify, FileChangeOperation::Delete});
}

TEST(Enums, ReadingIsExact) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"("acp")", nullptr},
      {R"("openclaw-gateway")", nullptr},
      {R"("ACP")",
       "unknown variant `ACP`, expected one of `acp`, `openclaw-gateway`, `nanobot`, `remote`, "
       "`qurors`, `gemini`, `codex`"},
      {R"(" acp")",
       "unknown variant ` acp`, expected one of `acp`, `openclaw-gateway`, `nanobot`, `remote`, "
       "`qurors`, `gemini`, `codex`"},
      {R"({"codex":null})", nullptr},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = base::read_json<AgentType>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(base::write_json(AgentType::OpenclawGateway), R"("openclaw-gateway")");
  EXPECT_EQ(serde_name(AgentType::Qurors), "qurors");
}

TEST(Enums, ObjectFormAndWrongTypes) {
  auto finished = base::read_json<ConversationStatus>(R"({"finished":null})");
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, ConversationStatus::Finished);
  auto with_true = base::read_json<ConversationStatus>(R"({"finished":true})");
  ASSERT_FALSE(with_true);
  EXPECT_EQ(with_true.error().message, "invalid type: boolean `true`, expected unit variant");
  auto number = base::read_json<MessageStatus>("2");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "invalid type: integer `2`, expected string or map");
}

TEST(Enums, KillReasonsHaveTheirVariantNames) {
  EXPECT_EQ(to_string(AgentKillReason::ConversationDeleted), "ConversationDeleted");
  EXPECT_EQ(to_string(AgentKillReason::UserCancelTimeout), "UserCancelTimeout");
}

}  // namespace
}  // namespace quroui::common
