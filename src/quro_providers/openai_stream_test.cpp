#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/testing.h"
#include "quro_providers/openai.h"

namespace quro::providers::openai_stream {
namespace {

using base::Json;
using types::StopReason;
using types::TokenUsage;
namespace ev = types::llm_event;

std::string oas_describe(const std::vector<LlmEvent>& events) {
  std::string out;
  for (const auto& e : events) out += types::describe(e) + "\n";
  return out;
}

LlmEvent oas_done(StopReason reason, std::uint64_t input = 0, std::uint64_t output = 0) {
  return ev::Done{TokenUsage{input, output, 0, 0}, reason};
}
LlmEvent oas_call(std::string id, std::string name, Json input,
                  std::optional<Json> extra = std::nullopt) {
  return ev::ToolCall{std::move(id), std::move(name), std::move(input), std::move(extra)};
}

// Runs the chunks through one state, then flush_done.
std::vector<LlmEvent> oas_parse_all(const std::vector<std::string>& chunks, bool auto_id,
                                    StreamState& state) {
  std::vector<LlmEvent> events;
  for (const auto& chunk : chunks) {
    for (auto& e : parse_sse_chunk(chunk, state, auto_id)) events.push_back(std::move(e));
  }
  if (auto done = state.flush_done()) events.push_back(std::move(*done));
  return events;
}

TEST(OpenAiParseChunk, TurnsChunksIntoEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<LlmEvent> expected;  // the chunks' events, then flush_done's
  };
  const std::vector<Case> cases = {
      {"thinking before text in one chunk",
       {R"({"choices":[{"delta":{"content":"c","reasoning_content":"r"}}]})"},
       {ev::ThinkingDelta{"r"}, ev::TextDelta{"c"}}},
      {"empty or non-text deltas and later choices give nothing",
       {R"({"choices":[{"delta":{"content":"","reasoning_content":null}},{"delta":{"content":"x"}}]})",
        R"({"choices":[{"delta":{"content":5}}]})", R"({"choices":[]})", R"({"choices":{}})",
        R"({"choices":[{"delta":"text"}]})", R"([1,2])", R"("str")"},
       {}},
      {"not JSON gives nothing", {"{\"choices\":[", "", "[DONE]x"}, {}},
      {"a service error gives its message, or a fixed text without one",
       {R"({"error":{"message":"overloaded","type":"server_error"}})", R"({"error":{"code":5}})",
        R"({"error":"not an object"})"},
       {ev::Error{"overloaded"}, ev::Error{"Unknown API error"}}},
      {"stop without calls: Done EndTurn with the usage at flush",
       {R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})"},
       {ev::TextDelta{"hi"}, oas_done(StopReason::EndTurn, 12, 3)}},
      {"stop while calls are assembled flushes them and ends with ToolUse",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"Read","arguments":"{\"p\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
       {oas_call("call_a", "Read", Json{{"p", 1}}), oas_done(StopReason::ToolUse)}},
      {"tool_calls without calls: only a pending ToolUse",
       {R"({"choices":[{"finish_reason":"tool_calls"}]})"},
       {oas_done(StopReason::ToolUse)}},
      {"the last length wins; an unknown reason changes nothing",
       {R"({"choices":[{"finish_reason":"stop"}]})", R"({"choices":[{"finish_reason":"length"}]})",
        R"({"choices":[{"finish_reason":"content_filter"}]})",
        R"({"choices":[{"finish_reason":null}]})"},
       {oas_done(StopReason::MaxTokens)}},
      {"a flush always sets ToolUse",
       {R"({"choices":[{"finish_reason":"length"}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"N"}}]},"finish_reason":"tool_calls"}]})"},
       {oas_call("x", "N", Json::object()), oas_done(StopReason::ToolUse)}},
      {"a missing index 0 still flushes its empty slot first",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"B","arguments":"[1]"}}]}}]})",
        R"({"choices":[{"finish_reason":"tool_calls"}]})"},
       {oas_call("", "", Json::object()), oas_call("b", "B", Json::array({1})),
        oas_done(StopReason::ToolUse)}},
      {"fragments: names replace unless empty, an empty id clears, bad arguments give {}",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"first","function":{"name":"A","arguments":"{"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"B"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"c0"},{"index":1.5,"function":{"arguments":5}}]}}]})",
        R"({"choices":[{"finish_reason":"stop"}]})"},
       {oas_call("c0", "B", Json::object()), oas_done(StopReason::ToolUse)}},
      {"extra content is replaced, null keeps the last one",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"i","extra_content":{"v":1}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"extra_content":{"v":2}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"extra_content":null}]}}]})",
        R"({"choices":[{"finish_reason":"tool_calls"}]})"},
       {oas_call("i", "", Json::object(), Json{{"v", 2}}), oas_done(StopReason::ToolUse)}},
      {"prompt cache hits add to the prompt tokens",
       {R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":40,"completion_tokens":7}})",
        R"({"choices":[{"finish_reason":"stop"}]})"},
       {oas_done(StopReason::EndTurn, 140, 7)}},
      {"null usage and unusable counts change nothing",
       {R"({"usage":{"prompt_tokens":10,"completion_tokens":7}})", R"({"usage":null})",
        R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})",
        R"({"choices":[{"finish_reason":"stop"}]})"},
       {oas_done(StopReason::EndTurn, 10, 7)}},
  };
  for (const auto& c : cases) {
    StreamState state;
    const auto got = oas_parse_all(c.chunks, false, state);
    EXPECT_EQ(got, c.expected) << c.name << "\n got:\n" << oas_describe(got);
    EXPECT_TRUE(state.tool_calls.empty()) << c.name;
    EXPECT_FALSE(state.flush_done().has_value()) << c.name << ": flush_done empties the state";
  }
}

TEST(OpenAiParseChunk, InvalidJsonLeavesTheStateAlone) {
  StreamState state;
  parse_sse_chunk(
      R"({"usage":{"prompt_tokens":5},"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}]}}]})",
      state, false);
  parse_sse_chunk(R"({"usage":{"prompt_tokens":99},"choices":[{"finish_reason":"stop"}]} trailing)",
                  state, false);
  EXPECT_EQ(state.input_tokens, 5u);
  ASSERT_EQ(state.tool_calls.size(), 1u);
  EXPECT_FALSE(state.pending_done.has_value());
  EXPECT_FALSE(state.finish_seen);
}

// The inverse of the call-id multiplier modulo 2^64 (Newton's iteration).
std::uint64_t oas_inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

TEST(OpenAiParseChunk, GeneratesDistinctClockIdsOnlyWhenAsked) {
  const std::string two_anonymous_calls =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"A"}},{"index":1,"function":{"name":"B"}}]},"finish_reason":"tool_calls"}]})";
  StreamState plain;
  for (const auto& e : parse_sse_chunk(two_anonymous_calls, plain, false)) {
    if (auto* call = std::get_if<ev::ToolCall>(&e)) {
      EXPECT_EQ(call->id, "");
    }
  }

  const auto before = std::chrono::system_clock::now();
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    StreamState state;
    for (const auto& e : parse_sse_chunk(two_anonymous_calls, state, true)) {
      if (auto* call = std::get_if<ev::ToolCall>(&e)) ids.push_back(call->id);
    }
  }
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(ids.size(), 6u);
  const std::uint64_t inverse = oas_inverse(6364136223846793005ULL);
  const auto to_ns = [](auto t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(std::regex_match(ids[i], std::regex("call_[0-9a-f]{16}"))) << ids[i];
    const std::uint64_t reading = std::stoull(ids[i].substr(5), nullptr, 16) * inverse;
    // A clock reading of this run (raised by at most a few nanoseconds).
    EXPECT_GE(reading, to_ns(before)) << ids[i];
    EXPECT_LE(reading, to_ns(after) + 100) << ids[i];
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

TEST(OpenAiParseChunk, CapsTheToolCallIndex) {
  base::testing::LogCapture logs;
  StreamState state;
  parse_sse_chunk(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1024,"id":"far"},{"index":18446744073709551615,"id":"farther"},{"index":1023,"id":"last"}]}}]})",
      state, false);
  ASSERT_EQ(state.tool_calls.size(), kMaxToolCallSlots);
  EXPECT_EQ(state.tool_calls.back().id, "last");
  const auto warnings = logs.with_message("tool call index beyond limit; fragment dropped");
  ASSERT_EQ(warnings.size(), 1u) << "one warning per answer";
  EXPECT_EQ(warnings[0].level, "warning");
  EXPECT_EQ(warnings[0].fields["index"], 1024);
}

TEST(OpenAiLineParser, FramesDataLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool done;
    std::vector<LlmEvent> expected;
  };
  const std::string hi = R"({"choices":[{"delta":{"content":"hi"}}]})";
  const std::string stop = R"({"choices":[{"finish_reason":"stop"}]})";
  const std::vector<Case> cases = {
      {"two lines in one piece",
       {"data: " + hi + "\ndata: " + hi + "\n"},
       false,
       {ev::TextDelta{"hi"}, ev::TextDelta{"hi"}}},
      {"a line split over pieces waits for its line feed",
       {"da", "ta: " + hi.substr(0, 10), hi.substr(10), "\n"},
       false,
       {ev::TextDelta{"hi"}}},
      {"an unterminated line gives nothing", {"data: " + hi}, false, {}},
      {"other fields, comments and malformed data lines are skipped",
       {": keep-alive\nevent: message\nid: 3\nretry: 5\ndata:" + hi + "\ndata:  \ndata\n\n"},
       false,
       {}},
      {"carriage returns and surrounding blanks are trimmed",
       {"  data: " + hi + " \r\n\r\n"},
       false,
       {ev::TextDelta{"hi"}}},
      {"[DONE] ends the stream with the pending Done; later lines are ignored",
       {"data: " + stop + "\n", "data: [DONE]\ndata: " + hi + "\n", "data: " + hi + "\n"},
       true,
       {oas_done(StopReason::EndTurn)}},
      {"[DONE] without a finish reason gives no event", {"data: [DONE]\n"}, true, {}},
      {"a terminator without the space is skipped",
       {"data: " + stop + "\ndata:[DONE]\n"},
       false,
       {}},
  };
  for (const auto& c : cases) {
    LineParser parser(false);
    std::vector<LlmEvent> got;
    bool done = false;
    for (const auto& piece : c.pieces) done = parser.feed(piece, got);
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(got, c.expected) << c.name << "\n got:\n" << oas_describe(got);
  }
}

// A body played from a script: pieces of raw bytes (decoded as the HTTP
// client decodes them), then the end or a read error.
struct OasBody {
  std::deque<std::string> pieces;
  std::optional<std::string> error;  // the read error after the pieces
  int reads = 0;
  base::http::Utf8StreamDecoder decoder;
};

base::Task<std::expected<std::optional<std::string>, base::http::ClientError>> oas_next(
    std::shared_ptr<OasBody> body) {
  ++body->reads;
  if (!body->pieces.empty()) {
    std::string piece = std::move(body->pieces.front());
    body->pieces.pop_front();
    co_return std::optional<std::string>(body->decoder.decode(piece));
  }
  if (body->error) {
    co_return std::unexpected(
        base::http::ClientError{base::http::ClientError::Kind::Other, *body->error});
  }
  co_return std::optional<std::string>();
}

struct OasRun {
  StreamOutcome outcome;
  std::vector<LlmEvent> events;
};

base::Task<StreamOutcome> oas_process(std::shared_ptr<OasBody> body, EventSender events) {
  TextSource next = [body]() { return oas_next(body); };
  StreamOutcome outcome = co_await process_sse_text(std::move(next), events, false);
  co_return outcome;
}

OasRun oas_run(std::shared_ptr<OasBody> body, bool drop_receiver = false) {
  auto ends = base::bounded_queue<LlmEvent>(4096);
  if (drop_receiver) ends.receiver = EventReceiver();
  OasRun run;
  run.outcome = base::testing::run_task(oas_process(body, std::move(ends.sender)));
  while (auto e = ends.receiver.try_recv()) run.events.push_back(std::move(*e));
  return run;
}

std::shared_ptr<OasBody> oas_body(std::vector<std::string> pieces,
                                  std::optional<std::string> error = std::nullopt) {
  auto body = std::make_shared<OasBody>();
  body->pieces.assign(pieces.begin(), pieces.end());
  body->error = std::move(error);
  return body;
}

std::string oas_text_line(const std::string& text) {
  return "data: " + Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}
const std::string kOasStop = "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\n";
const std::string kOasUsage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3}}\n\n";

TEST(OpenAiProcessStream, ReportsHowTheBodyEnded) {
  using K = StreamOutcome::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::string> read_error;
    K kind;
    std::string error;  // display text when not Completed
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {"[DONE] completes with the Done",
       {oas_text_line("a"), kOasStop, "data: [DONE]\n\n"},
       std::nullopt,
       K::Completed,
       "",
       2},
      {"a finish reason then the end completes without a Done",
       {oas_text_line("a"), kOasStop},
       std::nullopt,
       K::Completed,
       "",
       1},
      {"a service error then the end completes with the error",
       {"data: {\"error\":{\"message\":\"overloaded\"}}\n\n"},
       std::nullopt,
       K::Completed,
       "",
       1},
      {"an end before any content is retryable",
       {kOasUsage},
       std::nullopt,
       K::Retryable,
       "Connection error: response body ended before the answer was complete",
       0},
      {"an end after text is fatal",
       {oas_text_line("a")},
       std::nullopt,
       K::Fatal,
       "Connection error: response body ended before the answer was complete",
       1},
      {"a skipped terminator leaves the answer cut short",
       {oas_text_line("a"), "data:[DONE]\n\n"},
       std::nullopt,
       K::Fatal,
       "Connection error: response body ended before the answer was complete",
       1},
      {"a read error after usage only is retryable",
       {kOasUsage},
       "connection reset",
       K::Retryable,
       "Connection error: connection reset",
       0},
      {"a read error after text is fatal",
       {oas_text_line("a")},
       "connection reset",
       K::Fatal,
       "Connection error: connection reset",
       1},
      {"a read error after a finish reason is still a read error",
       {kOasStop},
       "connection reset",
       K::Retryable,
       "Connection error: connection reset",
       0},
  };
  for (const auto& c : cases) {
    auto run = oas_run(oas_body(c.pieces, c.read_error));
    EXPECT_EQ(run.outcome.kind, c.kind) << c.name;
    if (c.kind == K::Completed) {
      EXPECT_FALSE(run.outcome.error.has_value()) << c.name;
    } else {
      ASSERT_TRUE(run.outcome.error.has_value()) << c.name;
      EXPECT_EQ(run.outcome.error->kind(), ProviderError::Kind::Connection) << c.name;
      EXPECT_EQ(run.outcome.error->display(), c.error) << c.name;
    }
    EXPECT_EQ(run.events.size(), c.events) << c.name << "\n" << oas_describe(run.events);
  }
}

TEST(OpenAiProcessStream, StopsReadingAtTheTerminator) {
  auto body = oas_body({kOasStop + "data: [DONE]\n\n", oas_text_line("after")}, "never reached");
  auto run = oas_run(body);
  EXPECT_EQ(run.outcome.kind, StreamOutcome::Kind::Completed);
  EXPECT_EQ(run.events, (std::vector<LlmEvent>{oas_done(StopReason::EndTurn)}));
  EXPECT_EQ(body->reads, 1);
}

TEST(OpenAiProcessStream, AGoneReceiverEndsQuietly) {
  auto body = oas_body({oas_text_line("a"), oas_text_line("b")}, "never reached");
  auto run = oas_run(body, /*drop_receiver=*/true);
  EXPECT_EQ(run.outcome.kind, StreamOutcome::Kind::Completed);
  EXPECT_EQ(body->reads, 1);
}

// A stream with multi-byte text, thinking, a tool call in pieces and usage.
std::string oas_sample_stream() {
  std::string s;
  s += "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"Denke \xE2\x80\xA6\"}}]}\n\n";
  s += oas_text_line(
      "Gr\xC3\xBC\xC3\x9F"
      "e, \xF0\x9F\x8C\x8D \xE4\xB8\x96\xE7\x95\x8C");
  s += ": keep-alive\r\n\r\n";
  s +=
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"Read","arguments":"{\"pa"}}]}}]})"
      "\r\n\r\n";
  s +=
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"/tmp/\u00e9\"}"}}]}}]})"
      "\n\n";
  s += R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"
       "\n\n";
  s +=
      R"(data: {"choices":[],"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":40,"completion_tokens":9}})"
      "\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

TEST(OpenAiProcessStream, ByteByByteGivesTheEventsOfTheWhole) {
  const std::string stream = oas_sample_stream();
  auto whole = oas_run(oas_body({stream}));
  const std::vector<LlmEvent> expected = {
      ev::ThinkingDelta{"Denke \xE2\x80\xA6"},
      ev::TextDelta{"Gr\xC3\xBC\xC3\x9F"
                    "e, \xF0\x9F\x8C\x8D \xE4\xB8\x96\xE7\x95\x8C"},
      oas_call("call_1", "Read", Json{{"path", "/tmp/\xC3\xA9"}}),
      oas_done(StopReason::ToolUse, 140, 9),
  };
  EXPECT_EQ(whole.events, expected) << oas_describe(whole.events);
  EXPECT_EQ(whole.outcome.kind, StreamOutcome::Kind::Completed);

  for (std::size_t size : {1u, 2u, 3u, 7u}) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size(); at += size)
      pieces.push_back(stream.substr(at, size));
    auto split = oas_run(oas_body(pieces));
    EXPECT_EQ(split.events, expected) << "pieces of " << size << "\n" << oas_describe(split.events);
    EXPECT_EQ(split.outcome.kind, StreamOutcome::Kind::Completed);
  }
}

TEST(OpenAiProcessStream, InvalidBytesBecomeReplacementCharacters) {
  auto run = oas_run(
      oas_body({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF", "b\"}}]}\n", kOasStop}));
  EXPECT_EQ(run.events, (std::vector<LlmEvent>{ev::TextDelta{"a\xEF\xBF\xBD"
                                                             "b"}}));
}

}  // namespace
}  // namespace quro::providers::openai_stream
