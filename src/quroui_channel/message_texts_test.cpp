#include "quroui_channel/message_texts.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "quroui_ai_agent/protocol/events/payloads.h"

namespace quroui::channel {
namespace {

using ai_agent::events::AgentStreamEvent;
using ai_agent::events::EventType;
using api_types::PluginType;

TEST(ChannelMessageTextsTest, MapsAgentEventsForAChat) {
  EXPECT_EQ(std::get<StreamContent>(*process_stream_event(AgentStreamEvent::content("a"))).text,
            "a");
  EXPECT_TRUE(std::holds_alternative<StreamFinish>(
      *process_stream_event(AgentStreamEvent::finish(std::nullopt))));
  api_types::AgentStreamErrorData error;
  error.message = "boom";
  EXPECT_EQ(std::get<StreamError>(*process_stream_event(AgentStreamEvent::error(error))).message,
            "boom");
  ai_agent::events::ToolCallEventData tool;
  tool.name = "grep";
  tool.status = ai_agent::events::ToolCallStatus::Completed;
  const auto call = std::get<StreamToolCall>(
      *process_stream_event(AgentStreamEvent::make<EventType::ToolCall>(tool)));
  EXPECT_EQ(call.name, "grep");
  EXPECT_EQ(call.status, "Completed");
  EXPECT_FALSE(process_stream_event(AgentStreamEvent::start(std::nullopt)));
  EXPECT_FALSE(process_stream_event(AgentStreamEvent::session_assigned("s")));
}

TEST(ChannelMessageTextsTest, BuildsTheReplyMessages) {
  const auto thinking = build_thinking_message();
  EXPECT_EQ(thinking.text, "⏳ Thinking...");
  EXPECT_FALSE(thinking.buttons || thinking.parse_mode || thinking.keyboard);
  const auto final_message = build_final_message("done");
  ASSERT_TRUE(final_message.buttons);
  ASSERT_EQ(final_message.buttons->size(), 1u);
  std::vector<std::string> actions;
  for (const auto& b : final_message.buttons->front()) actions.push_back(b.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"chat.regenerate", "chat.continue", "session.new"}));
  EXPECT_EQ(final_message.message_type, api_types::OutgoingMessageType::Buttons);
}

TEST(ChannelMessageTextsTest, NamesAndTypesNewConversations) {
  EXPECT_EQ(parse_agent_type("acp").value(), common::AgentType::Acp);
  EXPECT_EQ(parse_agent_type("codex").value(), common::AgentType::Acp);
  EXPECT_EQ(parse_agent_type("").value(), common::AgentType::Acp);
  for (const auto* retired : {"qurors", "gemini", "remote", "nanobot", "openclaw-gateway"}) {
    EXPECT_EQ(parse_agent_type(retired).error().message(),
              "Invalid plugin configuration: This agent type is no longer supported for new "
              "conversations.");
  }
  EXPECT_EQ(build_channel_extra(std::nullopt).dump(), R"({"session_mode":"yolo"})");
  EXPECT_EQ(build_channel_extra("goose").dump(), R"({"backend":"goose","session_mode":"yolo"})");

  struct Case {
    PluginType platform;
    std::string agent_type;
    std::optional<std::string> backend;
    std::optional<std::string> chat_id;
    std::string name;
  };
  const Case cases[] = {
      {PluginType::Telegram, "acp", "goose", "42", "tg-acp-goose-42"},
      {PluginType::Telegram, "acp", "B", "1234567890", "tg-acp-B-12345678"},
      {PluginType::Weixin, "acp", std::nullopt, "wxid_abc", "wx-acp-wxid_abc"},
      {PluginType::Weixin, "acp", std::nullopt, "", "wx-acp-"},
      {PluginType::Weixin, "acp", std::nullopt, std::nullopt, "wx-acp"},
      {PluginType::Lark, "codex", "B", "c", "lark-codex-c"},
      {PluginType::Dingtalk, "", std::nullopt, "d", "ding-d"},
      // The eighth byte starts "é" (bytes 8 and 9): the cut backs up before it.
      {PluginType::Telegram, "acp", std::nullopt, "abcdefg\u00e9z", "tg-acp-abcdefg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_conversation_name(c.platform, c.agent_type, c.backend, c.chat_id), c.name);
  }
}

// A reply too long for one message comes apart where a reader expects a
// break, each part within the limit; code blocks, bold and inline code cut
// in two are closed and opened again, and nothing is lost but at the bound.
TEST(MessageTexts, LongRepliesSplitIntoWholeParts) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_units;
    std::size_t max_parts;
    std::vector<std::string> parts;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::vector<Case> cases = {
      {"fits", "short", 10, 5, {"short"}},
      {"paragraphs", "aaaa bbbb\n\ncccc dddd", 15, 5, {"aaaa bbbb", "cccc dddd"}},
      {"lines", "aaaa\nbbbb\ncccc", 13, 5, {"aaaa\nbbbb", "cccc"}},
      {"words", "aaaa bbbb cccc", 13, 5, {"aaaa bbbb", "cccc"}},
      {"no break", "abcdefghij", 8, 5, {"abcd", "efghij"}},
      {"emoji whole", emoji + emoji + emoji + emoji + emoji + emoji, 8, 5,
       {emoji + emoji, emoji + emoji + emoji + emoji}},
      {"code block", "```py\nx = 1\ny = 2\n```", 16, 5, {"```py\nx = 1\n```", "```py\ny = 2\n```"}},
      {"bold", "**aaaa bbbb**", 12, 5, {"**aaaa**", "**bbbb**"}},
      {"inline code", "`aaaa bbbb`", 10, 5, {"`aaaa`", "`bbbb`"}},
  };
  // A code block whose fence line is longer than a part is cut as text:
  // no part grows past the limit to reopen it.
  const std::string fence = "```" + std::string(300, 'x') + "\n" + std::string(400, 'y');
  for (const auto& part : split_reply_text(fence, 200, 10)) EXPECT_LE(utf16_units(part), 200u);
  // One letter under 400 marks is longer than a part: cut between code
  // points, each part whole UTF-8.
  std::string marked = "e";
  for (int i = 0; i < 400; ++i) marked += "\u0301";
  for (const auto& part : split_reply_text(marked, 200, 10)) {
    EXPECT_LE(utf16_units(part), 200u);
    EXPECT_TRUE(base::is_valid_utf8(part));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_reply_text(c.text, c.max_units, c.max_parts), c.parts);
  }
  // 200,000 characters in lines: every part within the limit, nothing
  // lost, each cut at a line's end.
  std::string whole;
  for (int i = 0; whole.size() < 200000; ++i) whole += "line " + std::to_string(i) + " of the reply\n";
  whole.pop_back();
  const auto parts = split_reply_text(whole);
  ASSERT_LE(parts.size(), kMaxReplyParts);
  std::string joined;
  for (const auto& part : parts) {
    EXPECT_LE(utf16_units(part), kReplyPartUnits);
    EXPECT_TRUE(part.ends_with(" of the reply")) << part.substr(part.size() - 20);
    joined += (joined.empty() ? "" : "\n") + part;
  }
  EXPECT_EQ(joined, whole);
  // Past the bound the last part says the reply goes on.
  const auto bounded = split_reply_text(whole, kReplyPartUnits, 3);
  ASSERT_EQ(bounded.size(), 3u);
  EXPECT_TRUE(bounded.back().ends_with(kReplyCutNotice));
  EXPECT_LE(utf16_units(bounded.back()), kReplyPartUnits);
}

// A code block is cut only at its line ends: every line keeps its indent,
// a blank line goes to the start of the next part rather than to the end
// of one, and each part opens the block again with its opening line and
// closes it with its fence. Fences are read as CommonMark reads them: a
// four-backtick fence holds three-backtick ones, and a fence with text
// after it closes nothing. A line longer than a part is cut inside, its
// characters in order.
TEST(MessageTexts, CodeBlocksAreCutAtTheirLineEnds) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_units;
    std::vector<std::string> parts;
  };
  const std::string a8(8, 'a');
  const std::vector<Case> cases = {
      {"indent and blank line",
       "```py\nclass A:\n    a = 1\n\n    b = 2\n```",
       26,
       {"```py\nclass A:\n```", "```py\n    a = 1\n```", "```py\n\n    b = 2\n```"}},
      {"longer fence holds shorter",
       "````md\n```sh\nls\n```\ntext\n````",
       20,
       {"````md\n```sh\nls\n````", "````md\n```\ntext\n````"}},
      {"fence with text after it is code",
       "```\na\n```x\nb\n```",
       12,
       {"```\na\n```", "```\n```x\n```", "```\nb\n```"}},
      {"tildes", "~~~\na\nb\n~~~", 9, {"~~~\na\n~~~", "~~~\nb\n~~~"}},
      {"a line longer than a part",
       "```\n" + std::string(30, 'a') + "\n```",
       16,
       {"```\n" + a8 + "\n```", "```\n" + a8 + "\n```", "```\n" + a8 + "\n```",
        "```\n" + std::string(6, 'a') + "\n```"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_reply_text(c.text, c.max_units, 10), c.parts);
  }
}

}  // namespace
}  // namespace quroui::channel
