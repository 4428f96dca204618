#include "quro_types/message.h"

#include <gtest/gtest.h>

#include "quro_types/compact.h"
#include "quro_types/llm.h"

namespace quro::types {
namespace {

using namespace std::chrono;

Timestamp at_noon(nanoseconds past) { return sys_days{year{2025} / March / 4} + hours{12} + past; }

// Texts that read, and the text each writes back.
TEST(MessageJson, ReadsAndWritesBackExactly) {
  struct Case {
    const char* name;
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {"no timestamp", R"({"role":"user","content":[{"type":"text","text":"hi"}]})",
       R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {"null timestamp", R"({"timestamp":null,"content":[],"role":"assistant"})",
       R"({"role":"assistant","content":[]})"},
      {"tool use without extra",
       R"({"role":"assistant","content":[{"name":"Read","type":"tool_use","id":"t1","input":{"b":1,"a":[true,null]}}]})",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"a":[true,null],"b":1}}]})"},
      {"tool use with extra object",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{},"extra":{"z":"1","sig":{"k":[1,2]}}}]})",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{},"extra":{"sig":{"k":[1,2]},"z":"1"}}]})"},
      {"tool result",
       R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":false}]})",
       R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":false}]})"},
      {"thinking without signature",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm"}]})",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm"}]})"},
      {"thinking with signature",
       R"({"role":"assistant","content":[{"signature":"s1","type":"thinking","thinking":"hmm"}]})",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s1"}]})"},
      {"unknown keys dropped",
       R"({"role":"system","extra":1,"content":[{"type":"text","text":"x","cache":"yes"}]})",
       R"({"role":"system","content":[{"type":"text","text":"x"}]})"},
      {"offset converted to UTC",
       R"({"role":"user","content":[],"timestamp":"2025-03-04T14:30:00.5+02:30"})",
       R"({"role":"user","content":[],"timestamp":"2025-03-04T12:00:00.500Z"})"},
      {"negative offset crossing a day",
       R"({"role":"user","content":[],"timestamp":"2025-03-04T23:00:00-01:00"})",
       R"({"role":"user","content":[],"timestamp":"2025-03-05T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    auto message = message_from_json(std::string_view(c.input));
    ASSERT_TRUE(message) << c.name << ": " << message.error();
    EXPECT_EQ(to_json_text(*message), c.written) << c.name;
    auto again = message_from_json(std::string_view(c.written));
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *message) << c.name;
    auto from_value = message_from_json(to_json(*message));
    ASSERT_TRUE(from_value) << c.name;
    EXPECT_EQ(*from_value, *message) << c.name;
  }
}

TEST(MessageJson, RefusesWithTheReadersMessage) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"missing role", R"({"content":[]})", "missing field `role`"},
      {"missing content", R"({"role":"user"})", "missing field `content`"},
      {"role given twice", R"({"role":"user","role":"tool","content":[]})",
       "duplicate field `role`"},
      {"capital role", R"({"role":"User","content":[]})",
       "unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool` at /role"},
      {"image block", R"({"role":"user","content":[{"type":"image","text":"x"}]})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `tool_result`, `thinking` at "
       "/content/0/type"},
      {"block without type", R"({"role":"user","content":[{"text":"x"}]})",
       "missing field `type` at /content/0"},
      {"type given twice",
       R"({"role":"user","content":[{"type":"text","type":"text","text":"x"}]})",
       "duplicate field `type` at /content/0"},
      {"text given twice", R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})",
       "duplicate field `text` at /content/0"},
      {"tool result without is_error",
       R"({"role":"tool","content":[{"type":"tool_result","tool_use_id":"t","content":"c"}]})",
       "missing field `is_error` at /content/0"},
      {"tool use without input",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n"}]})",
       "missing field `input` at /content/0"},
      {"wrong type", R"({"role":"user","content":[{"type":"text","text":5}]})",
       "invalid type: integer `5`, expected a string at /content/0/text"},
      {"timestamp not a time", R"({"role":"user","content":[],"timestamp":"yesterday"})",
       "invalid value: string \"yesterday\", expected an RFC 3339 date and time at /timestamp"},
      {"not JSON", R"({"role":)", ""},
  };
  for (const auto& c : cases) {
    auto message = message_from_json(std::string_view(c.input));
    ASSERT_FALSE(message) << c.name;
    if (*c.error != '\0') {
      EXPECT_EQ(message.error(), c.error) << c.name;
    } else {
      EXPECT_FALSE(message.error().empty()) << c.name;
    }
  }
}

TEST(MessageJson, TimestampFractionDigits) {
  struct Case {
    nanoseconds past_noon;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2025-03-04T12:00:00Z"},
      {milliseconds{250}, "2025-03-04T12:00:00.250Z"},
      {microseconds{1}, "2025-03-04T12:00:00.000001Z"},
      {nanoseconds{1}, "2025-03-04T12:00:00.000000001Z"},
      {seconds{59} + microseconds{999'999}, "2025-03-04T12:00:59.999999Z"},
  };
  for (const auto& c : cases) {
    const Timestamp at = at_noon(c.past_noon);
    EXPECT_EQ(format_timestamp(at), c.text);
    EXPECT_EQ(parse_timestamp(c.text), at) << c.text;
    Message message{Role::User, {TextBlock{"x"}}, at};
    EXPECT_EQ(
        to_json_text(message),
        std::string(R"({"role":"user","content":[{"type":"text","text":"x"}],"timestamp":")") +
            c.text + "\"}");
  }
}

TEST(MessageJson, TimestampParsing) {
  struct Case {
    const char* text;
    std::optional<Timestamp> expected;
  };
  const Case cases[] = {
      {"2025-03-04t12:00:00z", at_noon({})},
      {"2025-03-04T12:00:00.1234567891Z", at_noon(nanoseconds{123'456'789})},
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / February / 29}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-04T24:00:00Z", std::nullopt},
      {"2025-03-04T12:00:00", std::nullopt},
      {"2025-03-04T12:00:00.Z", std::nullopt},
      {"2025-03-04T12:00:00+0100", std::nullopt},
      {"2025-03-04T12:00:00Z ", std::nullopt},
      {"2025-3-04T12:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond a nanosecond count
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.text;
}

TEST(MessageJson, NowIsStampedWithTheCurrentTime) {
  const auto before = system_clock::now();
  Message message = Message::now(Role::Assistant, {TextBlock{"a"}});
  const auto after = system_clock::now();
  ASSERT_TRUE(message.timestamp);
  EXPECT_GE(*message.timestamp, before);
  EXPECT_LE(*message.timestamp, after);
  EXPECT_EQ(message.role, Role::Assistant);
  EXPECT_EQ(to_string(Role::Tool), "tool");
}

TEST(TokenUsageJson, ReadsWithDefaultsAndWritesAllFour) {
  auto usage = token_usage_from_json(R"({"output_tokens":7,"input_tokens":10})");
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ(*usage, (TokenUsage{10, 7, 0, 0}));
  EXPECT_EQ(
      to_json_text(TokenUsage{1, 2, 3, 18446744073709551615ULL}),
      R"({"input_tokens":1,"output_tokens":2,"cache_creation_tokens":3,"cache_read_tokens":18446744073709551615})");

  struct Case {
    const char* input;
    const char* error;
  };
  const Case failures[] = {
      {R"({"input_tokens":10})", "missing field `output_tokens`"},
      {R"({"input_tokens":-1,"output_tokens":1})",
       "invalid value: integer `-1`, expected u64 at /input_tokens"},
      {R"({"input_tokens":1,"output_tokens":1,"output_tokens":2})",
       "duplicate field `output_tokens`"},
  };
  for (const auto& c : failures) {
    auto r = token_usage_from_json(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(CompactMetadataJson, CompactTextInDeclaredOrder) {
  EXPECT_EQ(to_json_text(CompactMetadata{CompactTrigger::Manual, 48210, 37}),
            R"({"trigger":"manual","pre_compact_tokens":48210,"messages_summarized":37})");
}

TEST(DeferredDescription, CutAtBlankLineOr200Bytes) {
  const std::string long_ascii(250, 'a');
  // 199 ASCII bytes then a 3-byte character straddling byte 200.
  const std::string straddling = std::string(199, 'b') + "\u20ac" + "tail";
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"short", "Reads a file.", "Reads a file."},
      {"exactly 200", std::string(200, 'x'), std::string(200, 'x')},
      {"over 200", long_ascii, std::string(200, 'a') + "\u2026"},
      {"blank line first", "First para.\n\nSecond para.", "First para.\u2026"},
      {"single line feed kept", "Line one.\nLine two.", "Line one.\nLine two."},
      {"blank line after 200", long_ascii + "\n\nmore", std::string(200, 'a') + "\u2026"},
      {"character boundary", straddling, std::string(199, 'b') + "\u20ac" + "\u2026"},
      {"ends with blank line", "Text\n\n", "Text\u2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncate_deferred_description(c.input), c.expected) << c.name;
}

TEST(LlmEvents, ContentEventsAndDescriptions) {
  const LlmEvent tool = llm_event::ToolCall{"t1", "Read", base::Json{{"path", "/a"}}, std::nullopt};
  EXPECT_TRUE(is_content_event(LlmEvent{llm_event::TextDelta{"x"}}));
  EXPECT_TRUE(is_content_event(tool));
  EXPECT_TRUE(is_content_event(LlmEvent{llm_event::ThinkingSignature{"s"}}));
  EXPECT_FALSE(is_content_event(LlmEvent{llm_event::Done{}}));
  EXPECT_FALSE(is_content_event(LlmEvent{llm_event::Error{"e"}}));

  EXPECT_EQ(describe(tool), R"(ToolCall { id: "t1", name: "Read", input: {"path":"/a"} })");
  EXPECT_EQ(describe(LlmEvent{llm_event::TextDelta{"a\"b"}}), R"(TextDelta("a\"b"))");
  EXPECT_EQ(
      describe(LlmEvent{llm_event::Done{{10, 7, 0, 5}, StopReason::ToolUse}}),
      R"(Done { stop_reason: ToolUse, usage: {"input_tokens":10,"output_tokens":7,"cache_creation_tokens":0,"cache_read_tokens":5} })");
}

}  // namespace
}  // namespace quro::types
