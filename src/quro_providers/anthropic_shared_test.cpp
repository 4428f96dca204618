#include "quro_providers/anthropic_shared.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "http/io_thread.h"
#include "support/loopback_http_server.h"

namespace quro::providers::anthropic_shared {
namespace {

using namespace std::chrono_literals;
using quroui::testkit::IoThread;
using quroui::testkit::LoopbackHttpServer;
using types::ContentBlock;
using types::Message;
using types::Role;
namespace ev = types::llm_event;

base::Json anth_json(std::string_view text) { return base::Json::parse(text); }

Message anth_msg(Role role, std::vector<ContentBlock> content) {
  return Message{role, std::move(content), std::nullopt};
}

ContentBlock anth_text(std::string text) { return types::TextBlock{std::move(text)}; }

ContentBlock anth_result(std::string id, std::string content, bool is_error) {
  return types::ToolResultBlock{std::move(id), std::move(content), is_error};
}

std::string anth_render(const std::vector<LlmEvent>& events) {
  std::string out;
  for (const auto& e : events) out += types::describe(e) + "\n";
  return out;
}

TEST(AnthropicBuildMessages, FollowsTheSwitches) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    ProviderCompat compat;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"roles: system dropped, tool sent as user, empty content kept",
       {anth_msg(Role::System, {anth_text("sys")}), anth_msg(Role::User, {anth_text("hi")}),
        anth_msg(Role::Assistant, {types::ToolUseBlock{"t1", "Read", {{"p", 1}}, base::Json(7)}}),
        anth_msg(Role::Tool, {anth_result("t1", "ok", false)}), anth_msg(Role::User, {})},
       {},
       R"([{"role":"user","content":[{"type":"text","text":"hi"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"p":1}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":false}]},
           {"role":"user","content":[]}])"},
      {"thinking with and without signature, empty id without auto ids",
       {anth_msg(Role::Assistant,
                 {types::ThinkingBlock{"hmm", "sig"}, types::ThinkingBlock{"more", std::nullopt},
                  types::ToolUseBlock{"", "Glob", base::Json::object(), std::nullopt}})},
       {.auto_tool_id = false},
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"},
           {"type":"thinking","thinking":"more"},
           {"type":"tool_use","id":"","name":"Glob","input":{}}]}])"},
      {"an id present stays with auto ids on",
       {anth_msg(Role::Assistant, {types::ToolUseBlock{"keep", "Read", nullptr, std::nullopt}})},
       {.auto_tool_id = true},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"keep","name":"Read","input":null}]}])"},
      {"assistant first gains a user filler",
       {anth_msg(Role::Assistant, {anth_text("a")}), anth_msg(Role::User, {anth_text("u")})},
       {.ensure_alternation = true},
       R"([{"role":"user","content":[{"type":"text","text":"."}]},
           {"role":"assistant","content":[{"type":"text","text":"a"}]},
           {"role":"user","content":[{"type":"text","text":"u"}]}])"},
      {"three users alternate with assistant fillers, two assistants get a user one",
       {anth_msg(Role::User, {anth_text("1")}), anth_msg(Role::User, {anth_text("2")}),
        anth_msg(Role::Tool, {anth_text("3")}), anth_msg(Role::Assistant, {anth_text("4")}),
        anth_msg(Role::Assistant, {anth_text("5")})},
       {.ensure_alternation = true},
       R"([{"role":"user","content":[{"type":"text","text":"1"}]},
           {"role":"assistant","content":[{"type":"text","text":"."}]},
           {"role":"user","content":[{"type":"text","text":"2"}]},
           {"role":"assistant","content":[{"type":"text","text":"."}]},
           {"role":"user","content":[{"type":"text","text":"3"}]},
           {"role":"assistant","content":[{"type":"text","text":"4"}]},
           {"role":"user","content":[{"type":"text","text":"."}]},
           {"role":"assistant","content":[{"type":"text","text":"5"}]}])"},
      {"merged roles: two tool messages become one user message",
       {anth_msg(Role::Assistant, {anth_text("a")}),
        anth_msg(Role::Tool, {anth_result("x", "1", true)}),
        anth_msg(Role::Tool, {anth_result("y", "2", false)})},
       {.merge_same_role = true},
       R"([{"role":"assistant","content":[{"type":"text","text":"a"}]},
           {"role":"user","content":[
             {"type":"tool_result","tool_use_id":"x","content":"1","is_error":true},
             {"type":"tool_result","tool_use_id":"y","content":"2","is_error":false}]}])"},
      {"merge after a dropped system message, then alternation",
       {anth_msg(Role::User, {anth_text("a")}), anth_msg(Role::System, {anth_text("s")}),
        anth_msg(Role::User, {anth_text("b")})},
       {.ensure_alternation = true, .merge_same_role = true},
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
      {"patterns stripped from text blocks only, in list order, left to right",
       {anth_msg(Role::User, {anth_text("<x>one<x> two<yy> aaa"), anth_result("t", "<x>", false)}),
        anth_msg(Role::Assistant, {types::ThinkingBlock{"<x>", std::nullopt}})},
       {.strip_patterns = std::vector<std::string>{"<x>", "<yy>", "", "aa"}},
       R"([{"role":"user","content":[{"type":"text","text":"one two a"},
             {"type":"tool_result","tool_use_id":"t","content":"<x>","is_error":false}]},
           {"role":"assistant","content":[{"type":"thinking","thinking":"<x>"}]}])"},
  };
  for (const auto& c : cases) {
    const base::Json actual(build_messages(c.messages, c.compat));
    EXPECT_EQ(actual, anth_json(c.expected)) << c.name << "\n" << actual.dump();
  }
}

TEST(AnthropicBuildMessages, GeneratedIdsHaveTheirShapeAndNeverCollideInOneBuild) {
  EXPECT_EQ(generated_tool_id(1700000000000, 0), "toolu_18bcfe56800_83c4e800");
  EXPECT_EQ(generated_tool_id(1700000000000, 3), "toolu_18bcfe56800_5e6b5513");
  EXPECT_EQ(generated_tool_id(0, 0), "toolu_0_00000000");
  EXPECT_EQ(generated_tool_id(0xffffffff, 1), "toolu_ffffffff_00000000");

  const auto ms_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const types::ToolUseBlock unnamed{"", "Read", base::Json::object(), std::nullopt};
  std::vector<ContentBlock> calls(4, unnamed);
  calls.push_back(anth_result("", "r", false));
  const std::uint64_t before = ms_now();
  const auto built = build_messages({anth_msg(Role::Assistant, calls)}, {.auto_tool_id = true});
  const std::uint64_t after = ms_now();

  const std::regex shape("toolu_([0-9a-f]+)_[0-9a-f]{8}");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string id = built.at(0)["content"][i]["id"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, shape)) << id;
    const std::uint64_t ms = std::stoull(m[1].str(), nullptr, 16);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    for (const auto& earlier : ids) EXPECT_NE(earlier, id);
    ids.push_back(id);
  }
  // A result keeps its own (empty) reference.
  EXPECT_EQ(built.at(0)["content"][4]["tool_use_id"], "");
}

TEST(AnthropicToolObjects, DeferredToolsGetTheShortFormAndAnEmptySchema) {
  const std::string long_text(250, 'd');
  const std::vector<types::ToolDef> tools = {
      {"Read", "Reads a file.", anth_json(R"({"type":"object","required":["path"]})"), false},
      {"Big", long_text, anth_json(R"({"type":"object"})"), true},
      {"Para", "First part.\n\nSecond part.", base::Json::object(), true},
      {"Short", "Fits.", base::Json::object(), true},
  };
  const base::Json actual(tool_objects(tools));
  const std::string suffix = " \u2014 Use ToolSearch to load full schema before calling.";
  base::Json expected = anth_json(R"([
      {"name":"Read","description":"Reads a file.","input_schema":{"type":"object","required":["path"]}},
      {"name":"Big","input_schema":{"type":"object","properties":{}}},
      {"name":"Para","input_schema":{"type":"object","properties":{}}},
      {"name":"Short","input_schema":{"type":"object","properties":{}}}])");
  expected[1]["description"] = "(Deferred) " + std::string(200, 'd') + "\u2026" + suffix;
  expected[2]["description"] = "(Deferred) First part.\u2026" + suffix;
  expected[3]["description"] = "(Deferred) Fits." + suffix;
  EXPECT_EQ(actual, expected) << actual.dump();
}

TEST(AnthropicCommonBody, KeysFollowCachingThinkingAndTools) {
  types::LlmRequest base_request;
  base_request.model = "m";
  base_request.system = "be brief";
  base_request.max_tokens = 1024;
  base_request.messages = {anth_msg(Role::User, {anth_text("hi")})};
  const std::vector<types::ToolDef> two_tools = {
      {"A", "a", anth_json(R"({"type":"object"})"), false},
      {"B", "b", anth_json(R"({"type":"object"})"), false}};

  struct Case {
    std::string name;
    std::vector<types::ToolDef> tools;
    std::optional<types::ThinkingConfig> thinking;
    std::string system;
    bool caching;
    std::string expected;
  };
  const std::string messages =
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";
  const std::vector<Case> cases = {
      {"caching on, two tools, thinking on", two_tools, types::ThinkingConfig::enabled(2048),
       "be brief", true, R"({"max_tokens":1024,)" + messages + R"(,
          "system":[{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}],
          "thinking":{"budget_tokens":2048,"type":"enabled"},
          "tools":[{"name":"A","description":"a","input_schema":{"type":"object"}},
                   {"name":"B","description":"b","input_schema":{"type":"object"},
                    "cache_control":{"type":"ephemeral"}}]})"},
      {"caching off, two tools, thinking disabled", two_tools, types::ThinkingConfig::disabled(),
       "be brief", false, R"({"max_tokens":1024,)" + messages + R"(,"system":"be brief",
          "tools":[{"name":"A","description":"a","input_schema":{"type":"object"}},
                   {"name":"B","description":"b","input_schema":{"type":"object"}}]})"},
      {"no tools, no thinking, empty system with caching",
       {},
       std::nullopt,
       "",
       true,
       R"({"max_tokens":1024,)" + messages +
           R"(,"system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}]})"},
      {"empty system without caching",
       {},
       std::nullopt,
       "",
       false,
       R"({"max_tokens":1024,)" + messages + R"(,"system":""})"},
  };
  for (const auto& c : cases) {
    types::LlmRequest request = base_request;
    request.tools = c.tools;
    request.thinking = c.thinking;
    request.system = c.system;
    const base::Json body = common_body(request, {}, c.caching);
    EXPECT_EQ(body, anth_json(c.expected)) << c.name << "\n" << body.dump();
  }
}

struct AnthSseStep {
  std::string type;
  std::string data;
};

TEST(AnthropicParseSseData, MapsEachEventAsTheTableSays) {
  struct Case {
    std::string name;
    std::vector<AnthSseStep> steps;
    std::vector<LlmEvent> expected;
  };
  auto done = [](std::uint64_t in, std::uint64_t out, std::uint64_t creation, std::uint64_t read,
                 types::StopReason reason) {
    return LlmEvent(ev::Done{types::TokenUsage{in, out, creation, read}, reason});
  };
  const std::vector<Case> cases = {
      {"usage from start and delta",
       {{"message_start",
         R"({"message":{"usage":{"input_tokens":10,"cache_read_input_tokens":5}}})"},
        {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})"},
        {"message_delta", R"({"delta":{}})"}},
       {done(10, 7, 0, 5, types::StopReason::ToolUse),
        done(10, 7, 0, 5, types::StopReason::EndTurn)}},
      {"stop reasons and counts that are not unsigned integers",
       {{"message_start",
         R"({"message":{"usage":{"input_tokens":-3,"cache_creation_input_tokens":2.5,"cache_read_input_tokens":"4"}}})"},
        {"message_delta",
         R"({"delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":1e2}})"},
        {"message_delta",
         R"({"delta":{"stop_reason":"stop_sequence"},"usage":{"output_tokens":3}})"},
        {"message_delta", R"({"delta":{"stop_reason":null}})"}},
       {done(0, 0, 0, 0, types::StopReason::MaxTokens),
        done(0, 3, 0, 0, types::StopReason::EndTurn),
        done(0, 3, 0, 0, types::StopReason::EndTurn)}},
      {"a start without usage keeps earlier counts",
       {{"message_start", R"({"message":{"usage":{"input_tokens":9}}})"},
        {"message_start", R"({"message":{}})"},
        {"message_delta", R"({})"}},
       {done(9, 0, 0, 0, types::StopReason::EndTurn)}},
      {"service errors",
       {{"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
        {"error", R"({"error":{"message":42}})"},
        {"error", R"("just text")"}},
       {ev::Error{"Overloaded"}, ev::Error{"Unknown API error"}, ev::Error{"Unknown API error"}}},
      {"text, thinking and signature deltas; unusable ones give nothing",
       {{"content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":"Hel"}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta"}})"},
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":5}})"},
        {"content_block_delta", R"({"delta":{"type":"thinking_delta","thinking":"hm"}})"},
        {"content_block_delta", R"({"delta":{"type":"signature_delta","signature":"EqQB"}})"},
        {"content_block_delta", R"({"delta":{"type":"citations_delta","text":"x"}})"},
        {"content_block_stop", R"({"index":0})"}},
       {ev::TextDelta{"Hel"}, ev::ThinkingDelta{"hm"}, ev::ThinkingSignature{"EqQB"}}},
      {"a tool call put together from three pieces",
       {{"content_block_start",
         R"({"content_block":{"type":"tool_use","id":"toolu_1","name":"Read","input":{}}})"},
        {"content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})"},
        {"content_block_delta",
         R"({"delta":{"type":"input_json_delta","partial_json":"th\": \"/a"}})"},
        {"content_block_delta",
         R"({"delta":{"type":"input_json_delta","partial_json":"\", \"n\": 2}"}})"},
        {"content_block_stop", R"({})"}},
       {ev::ToolCall{"toolu_1", "Read", anth_json(R"({"path":"/a","n":2})"), std::nullopt}}},
      {"a tool call without pieces, one with broken pieces, one without id or name",
       {{"content_block_start", R"({"content_block":{"type":"tool_use","id":"a","name":"X"}})"},
        {"content_block_stop", R"({})"},
        {"content_block_start", R"({"content_block":{"type":"tool_use","id":"b","name":"Y"}})"},
        {"content_block_delta",
         R"({"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})"},
        {"content_block_stop", R"({})"},
        {"content_block_start", R"({"content_block":{"type":"tool_use","id":1}})"},
        {"content_block_stop", R"({})"},
        {"content_block_stop", R"({})"}},
       {ev::ToolCall{"a", "X", base::Json::object(), std::nullopt},
        ev::ToolCall{"b", "Y", base::Json::object(), std::nullopt},
        ev::ToolCall{"", "", base::Json::object(), std::nullopt}}},
      {"invalid JSON leaves the open tool block alone",
       {{"content_block_start", R"({"content_block":{"type":"tool_use","id":"c","name":"Z"}})"},
        {"content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"[1]"}})"},
        {"content_block_stop", R"({not json)"},
        {"content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"}"}})"},
        {"content_block_stop", ""},
        {"content_block_stop", R"({})"}},
       {ev::ToolCall{"c", "Z", base::Json::object(), std::nullopt}}},
      {"a block type that is not a string is no tool",
       {{"content_block_start", R"({"content_block":{"type":7,"id":"d","name":"W"}})"},
        {"content_block_stop", R"({})"}},
       {}},
      {"unknown and empty event types give nothing",
       {{"", R"({"delta":{"type":"text_delta","text":"x"}})"},
        {"ping", R"({"type":"ping"})"},
        {"message_stop", R"({})"},
        {"Content_block_delta", R"({"delta":{"type":"text_delta","text":"x"}})"}},
       {}},
  };
  for (const auto& c : cases) {
    StreamState state;
    std::vector<LlmEvent> actual;
    for (const auto& step : c.steps) {
      for (auto& e : parse_sse_data(step.type, step.data, state)) actual.push_back(std::move(e));
    }
    EXPECT_TRUE(actual == c.expected) << c.name << "\ngot:\n"
                                      << anth_render(actual) << "expected:\n"
                                      << anth_render(c.expected);
  }
}

TEST(AnthropicParseSseData, InvalidJsonChangesNoState) {
  StreamState state;
  state.tool_input_json = "{";
  state.current_block_type = "tool_use";
  state.input_tokens = 4;
  EXPECT_TRUE(parse_sse_data("message_start", "{\"message\":", state).empty());
  EXPECT_TRUE(parse_sse_data("content_block_start", "nope", state).empty());
  EXPECT_EQ(state.tool_input_json, "{");
  EXPECT_EQ(state.current_block_type, "tool_use");
  EXPECT_EQ(state.input_tokens, 4u);
}

// A short answer with every kind of line the splitter must handle.
const std::string kAnthSseStream =
    ": keep-alive comment\n"
    "data: {\"before\":\"any event line\"}\n\n"
    "event: message_start\r\n"
    "data: {\"message\":{\"usage\":{\"input_tokens\":3}}}\r\n\r\n"
    "event: content_block_delta\n"
    "data: {\"delta\":{\"type\":\"text_delta\",\"text\":\"Gr\u00fc\u00dfe \U0001F600\"}}\n"
    "data:{\"delta\":{\"type\":\"text_delta\",\"text\":\"no space: ignored\"}}\n"
    "id: 4\n\n"
    "data: {\"delta\":{\"type\":\"text_delta\",\"text\":\"type kept across blocks\"}}\n\n"
    "event: message_delta\n"
    "data: {\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":2}}\n\n"
    "event: content_block_delta\n"
    "data: {\"delta\":{\"type\":\"text_delta\",\"text\":\"never closed\"}}\n";

const std::vector<LlmEvent> kAnthSseEvents = {
    ev::TextDelta{"Gr\u00fc\u00dfe \U0001F600"}, ev::TextDelta{"type kept across blocks"},
    ev::Done{types::TokenUsage{3, 2, 0, 0}, types::StopReason::EndTurn}};

TEST(AnthropicSseDecoder, AnyCuttingGivesTheEventsOfTheWhole) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{64}, kAnthSseStream.size()}) {
    SseEventDecoder decoder;
    std::vector<LlmEvent> events;
    for (std::size_t at = 0; at < kAnthSseStream.size(); at += piece) {
      decoder.feed(std::string_view(kAnthSseStream).substr(at, piece));
      while (decoder.next(events)) {
      }
    }
    EXPECT_TRUE(events == kAnthSseEvents) << "pieces of " << piece << "\n" << anth_render(events);
    EXPECT_TRUE(decoder.answer_ended());
  }
}

TEST(AnthropicSseDecoder, BlocksComeOutOnlyWhenTheirBlankLineArrives) {
  SseBlockSplitter splitter;
  const std::string block = "event: a\ndata: 1\n\n";
  splitter.append(block.substr(0, 5));
  EXPECT_FALSE(splitter.next_data_line());
  splitter.append(block.substr(5, 11));  // up to the first "\n" of the pair
  EXPECT_FALSE(splitter.next_data_line());
  splitter.append(block.substr(16) + "data: 2\n\ndata: 3");
  auto first = splitter.next_data_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event_type, "a");
  EXPECT_EQ(first->data, "1");
  auto second = splitter.next_data_line();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->event_type, "a");
  EXPECT_EQ(second->data, "2");
  EXPECT_FALSE(splitter.next_data_line());
  EXPECT_EQ(splitter.pending(), "data: 3");
}

TEST(AnthropicSseDecoder, ALongStreamInTinyPiecesMatchesTheWhole) {
  // Long enough for the splitter to drop handed-out text many times,
  // with blocks that straddle the pieces.
  std::string stream;
  std::vector<LlmEvent> expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string text =
        "t" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x');
    stream += "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
              text + "\"}}\n\n";
    expected.push_back(ev::TextDelta{text});
  }
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5000}}) {
    SseEventDecoder decoder;
    std::vector<LlmEvent> events;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      decoder.feed(std::string_view(stream).substr(at, piece));
      while (decoder.next(events)) {
      }
    }
    EXPECT_TRUE(events == expected) << "pieces of " << piece;
    EXPECT_FALSE(decoder.answer_ended());
  }
}

// A body served by a loopback server in pieces, read by process_sse_stream.
struct AnthSseRun {
  StreamOutcome outcome;
  std::vector<LlmEvent> events;
};

base::Task<AnthSseRun> anth_read_sse(std::string url, std::size_t take_events) {
  auto client = base::http::Client::create({});
  base::http::ClientRequest request{.url = std::move(url)};
  auto response = co_await client->send(std::move(request));
  if (!response) throw std::runtime_error(response.error().message);
  auto ends = base::bounded_queue<LlmEvent>(256);
  AnthSseRun run;
  if (take_events == 0) ends.receiver = {};  // the consumer is gone from the start
  run.outcome = co_await process_sse_stream(*response, ends.sender);
  ends.sender = {};
  while (auto event = co_await ends.receiver.recv()) run.events.push_back(std::move(*event));
  co_return run;
}

// Serves `body` one byte at a time; `declared` makes a Content-Length
// longer than the body, so that closing early is a broken transfer.
LoopbackHttpServer::Script anth_trickle(std::string body, std::optional<std::size_t> declared) {
  return [body, declared](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, declared));
    for (const char c : body) {
      LoopbackHttpServer::send_all(fd, std::string_view(&c, 1));
      std::this_thread::sleep_for(50us);
    }
  };
}

std::string anth_event(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

TEST(AnthropicProcessSseStream, ReadsABodyFedByteByByte) {
  LoopbackHttpServer server(anth_trickle(kAnthSseStream, std::nullopt));
  IoThread io;
  const AnthSseRun run = io.run(anth_read_sse(server.url("/s"), 1));
  EXPECT_EQ(run.outcome.kind, StreamOutcome::Kind::Completed);
  EXPECT_TRUE(run.events == kAnthSseEvents) << anth_render(run.events);
}

TEST(AnthropicProcessSseStream, HowABodyEndsDecidesTheOutcome) {
  const std::string text =
      anth_event("content_block_delta", R"({"delta":{"type":"text_delta","text":"hi"}})");
  const std::string done = anth_event("message_delta", R"({"delta":{"stop_reason":"end_turn"}})");
  const std::string error = anth_event("error", R"({"error":{"message":"Overloaded"}})");
  struct Case {
    std::string name;
    std::string body;
    bool cut;  // the transfer breaks instead of ending
    StreamOutcome::Kind kind;
    std::string error_text;  // substring of the error's display text
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {"complete answer", text + done, false, StreamOutcome::Kind::Completed, "", 2},
      {"empty body", "", false, StreamOutcome::Kind::Retryable,
       "Connection error: the answer ended before it was complete", 0},
      {"ends after text without message_delta", text, false, StreamOutcome::Kind::Fatal,
       "Connection error: the answer ended before it was complete", 1},
      {"ends right after a service error", error, false, StreamOutcome::Kind::Completed, "", 1},
      {"broken before any event", "event: mess", true, StreamOutcome::Kind::Retryable,
       "Connection error: ", 0},
      {"broken after only Done", done, true, StreamOutcome::Kind::Retryable,
       "Connection error: ", 1},
      {"broken after text", text + "event: x", true, StreamOutcome::Kind::Fatal,
       "Connection error: ", 1},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server(
        anth_trickle(c.body, c.cut ? std::optional(c.body.size() + 100) : std::nullopt));
    IoThread io;
    const AnthSseRun run = io.run(anth_read_sse(server.url("/s"), 1));
    EXPECT_EQ(run.outcome.kind, c.kind) << c.name;
    EXPECT_EQ(run.events.size(), c.events) << c.name << "\n" << anth_render(run.events);
    if (c.kind == StreamOutcome::Kind::Completed) {
      EXPECT_FALSE(run.outcome.error) << c.name;
    } else {
      ASSERT_TRUE(run.outcome.error) << c.name;
      EXPECT_EQ(run.outcome.error->kind(), ProviderError::Kind::Connection) << c.name;
      EXPECT_NE(run.outcome.error->display().find(c.error_text), std::string::npos)
          << c.name << ": " << run.outcome.error->display();
    }
  }
}

TEST(AnthropicProcessSseStream, AGoneReceiverEndsTheReadingQuietly) {
  const std::string text =
      anth_event("content_block_delta", R"({"delta":{"type":"text_delta","text":"hi"}})");
  // No message_delta and a broken transfer: the early stop must win.
  LoopbackHttpServer server(anth_trickle(text + text, text.size() * 2 + 50));
  IoThread io;
  const AnthSseRun run = io.run(anth_read_sse(server.url("/s"), 0));
  EXPECT_EQ(run.outcome.kind, StreamOutcome::Kind::Completed);
  EXPECT_FALSE(run.outcome.error);
}

}  // namespace
}  // namespace quro::providers::anthropic_shared
