#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "quro_providers/openai.h"

namespace quro::providers {
namespace {

using base::Json;
using types::ContentBlock;
using types::Message;
using types::Role;

ContentBlock oa_text(std::string text) { return types::TextBlock{std::move(text)}; }
ContentBlock oa_use(std::string id, std::string name = "Read", Json input = Json::object()) {
  return types::ToolUseBlock{std::move(id), std::move(name), std::move(input), std::nullopt};
}
ContentBlock oa_result(std::string id, std::string content) {
  return types::ToolResultBlock{std::move(id), std::move(content), false};
}
ContentBlock oa_thinking(std::string text) {
  return types::ThinkingBlock{std::move(text), std::string("sig")};
}
Message oa_msg(Role role, std::vector<ContentBlock> content) {
  return Message{role, std::move(content), std::nullopt};
}

ProviderCompat oa_compat(bool dedup, bool orphans, bool merge) {
  ProviderCompat compat;
  compat.dedup_tool_results = dedup;
  compat.clean_orphan_tool_calls = orphans;
  compat.merge_assistant_messages = merge;
  return compat;
}

// A call object as the builder writes it, for the expected texts below.
std::string oa_call(const std::string& id) {
  return R"({"function":{"arguments":"{}","name":"Read"},"id":")" + id + R"(","type":"function"})";
}

TEST(OpenAiBuildMessages, ConvertsEachRoleAndAppliesTheRepairs) {
  struct Case {
    const char* name;
    std::string system;
    std::vector<Message> messages;
    ProviderCompat compat;
    std::string expected;  // the chat messages as one JSON array
  };
  const ProviderCompat off = oa_compat(false, false, false);
  const std::vector<Case> cases = {
      {"one user text, no system prompt",
       "",
       {oa_msg(Role::User, {oa_text("hi")})},
       off,
       R"([{"content":"hi","role":"user"}])"},
      {"system prompt first, system messages left out",
       "be brief",
       {oa_msg(Role::System, {oa_text("ignored")}), oa_msg(Role::User, {oa_text("q")})},
       off,
       R"([{"content":"be brief","role":"system"},{"content":"q","role":"user"}])"},
      {"user texts joined by a line feed, assistant texts by nothing",
       "",
       {oa_msg(Role::User, {oa_text("a"), oa_use("x"), oa_text("b")}),
        oa_msg(Role::Assistant, {oa_text("c"), oa_text("d")})},
       off,
       R"([{"content":"a\nb","role":"user"},{"content":"cd","role":"assistant"}])"},
      {"an empty user message still sends its empty text",
       "",
       {oa_msg(Role::User, {})},
       off,
       R"([{"content":"","role":"user"}])"},
      {"tool results replace the user message, its text dropped",
       "",
       {oa_msg(Role::User, {oa_text("dropped"), oa_result("c1", "r1"), oa_result("c2", "r2")})},
       off,
       R"([{"content":"r1","role":"tool","tool_call_id":"c1"},)"
       R"({"content":"r2","role":"tool","tool_call_id":"c2"}])"},
      {"tool role messages give their results only",
       "",
       {oa_msg(Role::Tool, {oa_text("ignored"), oa_result("c1", "r1")}), oa_msg(Role::Tool, {})},
       off,
       R"([{"content":"r1","role":"tool","tool_call_id":"c1"}])"},
      {"assistant with only calls has no content; with nothing, empty content",
       "",
       {oa_msg(Role::Assistant, {oa_use("c1"), oa_use("c2")}), oa_msg(Role::User, {oa_text("u")}),
        oa_msg(Role::Assistant, {})},
       off,
       "[{\"role\":\"assistant\",\"tool_calls\":[" + oa_call("c1") + "," + oa_call("c2") +
           "]},{\"content\":\"u\",\"role\":\"user\"},{\"content\":\"\",\"role\":\"assistant\"}]"},
      {"assistant text with calls keeps both",
       "",
       {oa_msg(Role::Assistant, {oa_text("t"), oa_use("c1")})},
       off,
       "[{\"content\":\"t\",\"role\":\"assistant\",\"tool_calls\":[" + oa_call("c1") + "]}]"},
      {"one thinking block gives every assistant message reasoning_content",
       "",
       {oa_msg(Role::Assistant, {oa_text("a")}), oa_msg(Role::User, {oa_text("u")}),
        oa_msg(Role::Assistant, {oa_thinking("th"), oa_thinking("ink"), oa_text("b")})},
       off,
       R"([{"content":"a","reasoning_content":"","role":"assistant"},)"
       R"({"content":"u","role":"user"},)"
       R"({"content":"b","reasoning_content":"think","role":"assistant"}])"},
      {"thinking in a user message sets no reasoning",
       "",
       {oa_msg(Role::User, {oa_thinking("x"), oa_text("u")}),
        oa_msg(Role::Assistant, {oa_text("a")})},
       off,
       R"([{"content":"u","role":"user"},{"content":"a","role":"assistant"}])"},
      {"dedup keeps the later result of one call",
       "",
       {oa_msg(Role::Tool, {oa_result("c1", "old")}), oa_msg(Role::Tool, {oa_result("c2", "x")}),
        oa_msg(Role::Tool, {oa_result("c1", "new")})},
       oa_compat(true, false, false),
       R"([{"content":"x","role":"tool","tool_call_id":"c2"},)"
       R"({"content":"new","role":"tool","tool_call_id":"c1"}])"},
      {"without dedup both results are sent",
       "",
       {oa_msg(Role::Tool, {oa_result("c1", "old")}), oa_msg(Role::Tool, {oa_result("c1", "new")})},
       off,
       R"([{"content":"old","role":"tool","tool_call_id":"c1"},)"
       R"({"content":"new","role":"tool","tool_call_id":"c1"}])"},
      {"orphan calls go; a message left without calls keeps only what it had",
       "",
       {oa_msg(Role::Assistant, {oa_use("answered"), oa_use("orphan")}),
        oa_msg(Role::Tool, {oa_result("answered", "r")}),
        oa_msg(Role::Assistant, {oa_thinking(""), oa_use("orphan2")})},
       oa_compat(false, true, false),
       "[{\"reasoning_content\":\"\",\"role\":\"assistant\",\"tool_calls\":[" +
           oa_call("answered") +
           "]},{\"content\":\"r\",\"role\":\"tool\",\"tool_call_id\":\"answered\"},"
           "{\"reasoning_content\":\"\",\"role\":\"assistant\"}]"},
      {"adjacent assistant messages fold into the first; a tool message separates",
       "",
       {oa_msg(Role::Assistant, {oa_text("A"), oa_use("c1")}),
        oa_msg(Role::Assistant, {oa_use("c2")}),
        oa_msg(Role::Assistant, {oa_text("B"), oa_use("c3")}),
        oa_msg(Role::Tool, {oa_result("c1", "r")}), oa_msg(Role::Assistant, {oa_text("C")})},
       oa_compat(false, false, true),
       "[{\"content\":\"AB\",\"role\":\"assistant\",\"tool_calls\":[" + oa_call("c1") + "," +
           oa_call("c2") + "," + oa_call("c3") +
           "]},{\"content\":\"r\",\"role\":\"tool\",\"tool_call_id\":\"c1\"},"
           "{\"content\":\"C\",\"role\":\"assistant\"}]"},
      {"folding keeps a missing content missing and joins reasoning",
       "",
       {oa_msg(Role::Assistant, {oa_thinking("x"), oa_use("c1")}),
        oa_msg(Role::Assistant, {oa_thinking("y")})},
       oa_compat(false, false, true),
       "[{\"reasoning_content\":\"xy\",\"role\":\"assistant\",\"tool_calls\":[" + oa_call("c1") +
           "]}]"},
      {"the three repairs together, in order",
       "",
       {oa_msg(Role::Assistant, {oa_use("c1")}), oa_msg(Role::Assistant, {oa_use("gone")}),
        oa_msg(Role::Tool, {oa_result("c1", "first")}),
        oa_msg(Role::Tool, {oa_result("c1", "second")})},
       ProviderCompat::openai_defaults(),
       "[{\"role\":\"assistant\",\"tool_calls\":[" + oa_call("c1") +
           "]},{\"content\":\"second\",\"role\":\"tool\",\"tool_call_id\":\"c1\"}]"},
  };
  for (const auto& c : cases) {
    const Json got(OpenAIProvider::build_messages(c.messages, c.system, c.compat));
    EXPECT_EQ(got, Json::parse(c.expected)) << c.name << "\n got " << got.dump();
  }
}

TEST(OpenAiBuildMessages, StripsPatternsFromUserAndAssistantText) {
  ProviderCompat compat;
  compat.strip_patterns = std::vector<std::string>{"<x>", "ab"};
  const std::vector<Message> messages = {
      oa_msg(Role::User, {oa_text("a<x>b c<x>"), oa_text("<x>d")}),
      oa_msg(Role::Assistant, {oa_text("keep <x>"), oa_use("id<x>", "n<x>")}),
      oa_msg(Role::Tool, {oa_result("t", "result <x> kept")}),
  };
  const Json got(OpenAIProvider::build_messages(messages, "sys <x>", compat));
  const Json expected = Json::parse(
      R"([{"content":"sys <x>","role":"system"},{"content":" c\nd","role":"user"},)"
      R"({"content":"keep ","role":"assistant","tool_calls":[{"function":{"arguments":"{}",)"
      R"("name":"n<x>"},"id":"id<x>","type":"function"}]},)"
      R"({"content":"result <x> kept","role":"tool","tool_call_id":"t"}])");
  EXPECT_EQ(got, expected) << got.dump();
}

TEST(OpenAiStripPatterns, RemovesPlainOccurrencesPatternAfterPattern) {
  struct Case {
    std::optional<std::vector<std::string>> patterns;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "a b", "a b"},
      {std::vector<std::string>{}, "a b", "a b"},
      {std::vector<std::string>{""}, "abc", "abc"},
      {std::vector<std::string>{"aa"}, "aaaaa", "a"},
      {std::vector<std::string>{"P1", "P2"}, "xP1yP2zP1", "xyz"},
      // removing the first pattern forms an occurrence of the second
      {std::vector<std::string>{"X", "ab"}, "aXb", ""},
      // the order matters: "ab" is searched before "X" is removed
      {std::vector<std::string>{"ab", "X"}, "aXb", "ab"},
      {std::vector<std::string>{"."}, "a.*b", "a*b"},
      {std::vector<std::string>{"A"}, "a A a", "a  a"},
      {std::vector<std::string>{"\xC3\xA9"}, "caf\xC3\xA9!", "caf!"},
  };
  for (const auto& c : cases) {
    ProviderCompat compat;
    compat.strip_patterns = c.patterns;
    EXPECT_EQ(openai_request::strip_patterns_from_text(c.text, compat), c.expected) << c.text;
  }
}

TEST(OpenAiToolCallObject, WritesArgumentsAsSortedCompactJson) {
  types::ToolUseBlock use{"call_1", "Edit",
                          Json::parse(R"({"b": [1, {"y": 2, "x": 1}], "a": "é"})"),
                          Json::parse(R"({"google": {"thought_signature": "s"}})")};
  auto call = openai_request::tool_call_object(use);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(base::dump_compact(*call),
            R"({"extra_content":{"google":{"thought_signature":"s"}},)"
            R"("function":{"arguments":"{\"a\":\"é\",\"b\":[1,{\"x\":1,\"y\":2}]}","name":"Edit"},)"
            R"("id":"call_1","type":"function"})");
  use.extra.reset();
  EXPECT_FALSE(openai_request::tool_call_object(use)->contains("extra_content"));
  EXPECT_FALSE(openai_request::tool_call_object(oa_text("x")).has_value());
  EXPECT_FALSE(openai_request::tool_call_object(oa_result("a", "b")).has_value());
}

TEST(OpenAiToolObject, OffersDeferredToolsWithAnEmptySchema) {
  const Json schema = Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  EXPECT_EQ(
      base::dump_compact(openai_request::tool_object({"Read", "Reads a file", schema, false})),
      R"({"function":{"description":"Reads a file","name":"Read","parameters":)"
      R"({"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"})");

  const std::string long_description(250, 'x');
  EXPECT_EQ(
      base::dump_compact(openai_request::tool_object({"Big", long_description, schema, true})),
      R"({"function":{"description":"(Deferred) )" + std::string(200, 'x') +
          "\u2026 \u2014 Use ToolSearch to load full schema before calling.\","
          R"("name":"Big","parameters":{"properties":{},"type":"object"}},"type":"function"})");
  EXPECT_EQ(
      openai_request::tool_object({"S", "Short.\n\nMore", schema, true})["function"]["description"],
      "(Deferred) Short.\u2026 \u2014 Use ToolSearch to load full schema before calling.");
}

TEST(OpenAiRequestBody, HoldsExactlyTheMembersTheRequestCalls) {
  types::LlmRequest request;
  request.model = "gpt-test";
  request.system = "sys";
  request.messages = {oa_msg(Role::User, {oa_text("hi")})};
  request.max_tokens = 512;
  request.thinking = types::ThinkingConfig::enabled(1000);  // never sent by this provider
  EXPECT_EQ(base::dump_compact(openai_request::request_body(request, ProviderCompat{})),
            R"({"max_tokens":512,"messages":[{"content":"sys","role":"system"},)"
            R"({"content":"hi","role":"user"}],"model":"gpt-test","stream":true,)"
            R"("stream_options":{"include_usage":true}})");

  request.tools = {{"Read", "reads", Json::parse(R"({"type":"object"})"), false}};
  request.reasoning_effort = "high";
  ProviderCompat compat;
  compat.max_tokens_field = "max_completion_tokens";
  const Json body = openai_request::request_body(request, compat);
  EXPECT_EQ(base::dump_compact(body),
            R"({"max_completion_tokens":512,"messages":[{"content":"sys","role":"system"},)"
            R"({"content":"hi","role":"user"}],"model":"gpt-test","reasoning_effort":"high",)"
            R"("stream":true,"stream_options":{"include_usage":true},"tools":[{"function":)"
            R"({"description":"reads","name":"Read","parameters":{"type":"object"}},)"
            R"("type":"function"}]})");
  EXPECT_FALSE(body.contains("max_tokens"));
}

TEST(OpenAiRequestUrl, AppendsThePathVerbatim) {
  struct Case {
    std::string base;
    std::optional<std::string> api_path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", std::nullopt, "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", std::nullopt, "https://api.example.com//v1/chat/completions"},
      {"https://h/openai", "/chat/completions?api-version=1",
       "https://h/openai/chat/completions?api-version=1"},
      {"https://h", "", "https://h"},
  };
  for (const auto& c : cases) {
    ProviderCompat compat;
    compat.api_path = c.api_path;
    EXPECT_EQ(openai_request::request_url(c.base, compat), c.expected) << c.base;
  }
}

}  // namespace
}  // namespace quro::providers
