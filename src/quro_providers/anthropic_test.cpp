#include "quro_providers/anthropic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "http/io_thread.h"
#include "support/loopback_http_server.h"

namespace quro::providers {
namespace {

using namespace std::chrono_literals;
using quroui::testkit::IoThread;
using quroui::testkit::LoopbackHttpServer;
namespace ev = types::llm_event;

constexpr std::string_view kAnthTestKey = "sk-ant-test-4f9c2e71";

std::string anth_sse(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// An answer as the Messages API streams it: text with characters of two,
// three and four bytes, a tool call in two pieces, usage, a ping.
const std::string kAnthAnswer =
    anth_sse(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-test","content":[],"stop_reason":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":5,"output_tokens":1}}})") +
    anth_sse(
        "content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    anth_sse("ping", R"({"type": "ping"})") +
    anth_sse("content_block_delta",
             "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
             "\"text\":\"Gr\u00fc\u00dfe, \u4e16\u754c \U0001F389\"}}") +
    anth_sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    anth_sse(
        "content_block_start",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"Read","input":{}}})") +
    anth_sse("content_block_delta",
             "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_"
             "delta\",\"partial_json\":\"{\\\"path\\\": \\\"/tmp/\u00e4\"}}") +
    anth_sse(
        "content_block_delta",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":".txt\"}"}})") +
    anth_sse("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    anth_sse(
        "message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":7}})") +
    anth_sse("message_stop", R"({"type":"message_stop"})");

const std::vector<LlmEvent> kAnthAnswerEvents = {
    ev::TextDelta{"Gr\u00fc\u00dfe, \u4e16\u754c \U0001F389"},
    ev::ToolCall{"toolu_01", "Read", base::Json{{"path", "/tmp/\u00e4.txt"}}, std::nullopt},
    ev::Done{types::TokenUsage{10, 7, 0, 5}, types::StopReason::ToolUse}};

const std::string kAnthText = anth_sse(
    "content_block_delta",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})");

std::string anth_render(const std::vector<LlmEvent>& events) {
  std::string out;
  for (const auto& e : events) out += types::describe(e) + "\n";
  return out;
}

// A loopback service: each request is recorded and answered by the script
// for its index (the last script answers every later request).
class AnthMockService {
 public:
  using Answer = std::function<void(int fd, const LoopbackHttpServer::Request&)>;

  explicit AnthMockService(std::vector<Answer> answers)
      : answers_(std::move(answers)),
        server_([this](int fd, const LoopbackHttpServer::Request& request) {
          {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
          }
          const auto at =
              std::min<std::size_t>(static_cast<std::size_t>(request.index), answers_.size() - 1);
          answers_[at](fd, request);
        }) {}

  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<LoopbackHttpServer::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  LoopbackHttpServer& server() { return server_; }

 private:
  std::vector<Answer> answers_;
  mutable std::mutex mu_;
  std::vector<LoopbackHttpServer::Request> requests_;
  LoopbackHttpServer server_;
};

// Answers with `body` one byte at a time. With `cut`, the Content-Length
// promises more than is sent, so the close breaks the transfer.
AnthMockService::Answer anth_stream_answer(std::string body, bool cut = false) {
  return [body, cut](int fd, const LoopbackHttpServer::Request&) {
    const std::optional<std::size_t> length = cut ? std::optional(body.size() + 64) : std::nullopt;
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, length));
    for (const char c : body) {
      LoopbackHttpServer::send_all(fd, std::string_view(&c, 1));
      std::this_thread::sleep_for(20us);
    }
  };
}

AnthMockService::Answer anth_status_answer(int status, std::string body,
                                           std::vector<std::string> extra = {}) {
  return [status, body, extra](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(status, extra, body.size()) + body);
  };
}

types::LlmRequest anth_request(bool thinking) {
  types::LlmRequest request;
  request.model = "claude-test";
  request.system = "Be brief.";
  request.max_tokens = 256;
  request.messages = {types::Message{types::Role::User, {types::TextBlock{"Hi"}}, std::nullopt}};
  request.tools = {
      {"Read", "Reads a file.",
       base::Json::parse(
           R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"),
       false},
      {"Web", "Fetches a page.\n\nLong details.", base::Json::parse(R"({"type":"object"})"), true}};
  if (thinking) request.thinking = types::ThinkingConfig::enabled(1024);
  return request;
}

std::shared_ptr<AnthropicProvider> anth_provider(std::string base_url, bool caching = true,
                                                 HttpLimits limits = {},
                                                 std::string key = std::string(kAnthTestKey)) {
  auto provider = std::make_shared<AnthropicProvider>(std::move(key), std::move(base_url),
                                                      quroui::api_types::ProviderCompat{}, limits);
  provider->set_prompt_caching(caching);
  return provider;
}

base::Task<std::vector<LlmEvent>> anth_drain(EventReceiver receiver) {
  std::vector<LlmEvent> events;
  while (auto event = co_await receiver.recv()) events.push_back(std::move(*event));
  co_return events;
}

// The events of one whole answer, or the error of `stream`.
base::Task<std::expected<std::vector<LlmEvent>, ProviderError>> anth_stream_all(
    std::shared_ptr<AnthropicProvider> provider, types::LlmRequest request) {
  auto receiver = co_await provider->stream(request);
  if (!receiver) co_return std::unexpected(receiver.error());
  auto drained = anth_drain(std::move(*receiver));
  co_return co_await std::move(drained);
}

class AnthropicProviderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const std::string text = logs_.all_text();
    EXPECT_EQ(text.find(kAnthTestKey), std::string::npos) << "the API key reached a log line";
  }
  base::testing::LogCapture logs_;
};

TEST_F(AnthropicProviderTest, SendsTheExactRequest) {
  struct Case {
    std::string name;
    bool caching;
    bool thinking;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"caching on, thinking on", true, true,
       R"({"max_tokens":256,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}],)"
       R"("model":"claude-test","stream":true,)"
       R"("system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief.","type":"text"}],)"
       R"("thinking":{"budget_tokens":1024,"type":"enabled"},)"
       R"("tools":[{"description":"Reads a file.","input_schema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"Read"},)"
       "{\"cache_control\":{\"type\":\"ephemeral\"},\"description\":\"(Deferred) Fetches a "
       "page.\u2026 \u2014 Use ToolSearch to load full schema before calling.\","
       R"("input_schema":{"properties":{},"type":"object"},"name":"Web"}]})"},
      {"caching off, thinking off", false, false,
       R"({"max_tokens":256,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}],)"
       R"("model":"claude-test","stream":true,"system":"Be brief.",)"
       R"("tools":[{"description":"Reads a file.","input_schema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"Read"},)"
       "{\"description\":\"(Deferred) Fetches a page.\u2026 \u2014 Use ToolSearch to load full "
       "schema before calling.\","
       R"("input_schema":{"properties":{},"type":"object"},"name":"Web"}]})"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    AnthMockService service({anth_stream_answer(kAnthAnswer)});
    IoThread io;
    auto events =
        io.run(anth_stream_all(anth_provider(service.url(), c.caching), anth_request(c.thinking)));
    ASSERT_TRUE(events) << c.name << ": " << events.error().display();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const auto& seen = requests[0];
    EXPECT_EQ(seen.target, "/v1/messages") << c.name;
    EXPECT_TRUE(seen.head.starts_with("POST /v1/messages HTTP/1.1\r\n")) << seen.head;
    EXPECT_EQ(seen.body, c.body) << c.name;
    const std::string head = seen.head + "\r\n";
    EXPECT_NE(head.find("\r\nx-api-key: " + std::string(kAnthTestKey) + "\r\n"), std::string::npos)
        << c.name;
    EXPECT_NE(head.find("\r\nanthropic-version: 2023-06-01\r\n"), std::string::npos) << c.name;
    EXPECT_NE(head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(head.find("\r\nanthropic-beta: prompt-caching-2024-07-31\r\n") != std::string::npos,
              c.caching)
        << c.name << "\n"
        << head;

    const auto outgoing = logs_.with_message("outgoing request");
    ASSERT_EQ(outgoing.size(), 1u) << c.name;
    const std::string logged = outgoing[0].fields.value("body", "");
    EXPECT_NE(logged.find("\n  \"max_tokens\": 256"), std::string::npos) << logged;
    EXPECT_EQ(base::Json::parse(logged), base::Json::parse(c.body)) << c.name;
  }
}

TEST_F(AnthropicProviderTest, ATrailingSlashOnTheBaseUrlMakesADoubleSlash) {
  AnthMockService service({anth_stream_answer(kAnthAnswer)});
  IoThread io;
  auto events = io.run(anth_stream_all(anth_provider(service.url("/")), anth_request(false)));
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "//v1/messages");
}

TEST_F(AnthropicProviderTest, AnAnswerFedByteByByteGivesTheEventsOfTheWhole) {
  AnthMockService service({anth_stream_answer(kAnthAnswer)});
  IoThread io;
  auto events = io.run(anth_stream_all(anth_provider(service.url()), anth_request(false)));
  ASSERT_TRUE(events) << events.error().display();
  EXPECT_TRUE(*events == kAnthAnswerEvents) << anth_render(*events);
  const auto chunks = logs_.with_message("sse chunk received");
  ASSERT_EQ(chunks.size(), 11u);
  EXPECT_EQ(chunks[3].fields.value("chunk", ""),
            "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
            "\"text\":\"Gr\u00fc\u00dfe, \u4e16\u754c \U0001F389\"}}");
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(AnthropicProviderTest, RefusedAnswersBecomeErrors) {
  struct Case {
    std::string name;
    AnthMockService::Answer answer;
    ProviderError::Kind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"429 with Retry-After",
       anth_status_answer(429, R"({"error":"slow down"})", {"Retry-After: 30"}),
       ProviderError::Kind::RateLimited, "Rate limited, retry after 5000ms"},
      {"empty 500", anth_status_answer(500, ""), ProviderError::Kind::Api, "API error 500: "},
      {"401 with the service's body",
       anth_status_answer(401, R"({"type":"error","error":{"type":"authentication_error"}})"),
       ProviderError::Kind::Api,
       R"(API error 401: {"type":"error","error":{"type":"authentication_error"}})"},
  };
  for (const auto& c : cases) {
    AnthMockService service({c.answer});
    IoThread io;
    auto events = io.run(anth_stream_all(anth_provider(service.url()), anth_request(false)));
    ASSERT_FALSE(events) << c.name;
    EXPECT_EQ(events.error().kind(), c.kind) << c.name;
    EXPECT_EQ(events.error().display(), c.display) << c.name;
    EXPECT_EQ(service.requests().size(), 1u) << c.name;
  }
}

TEST_F(AnthropicProviderTest, AKeyWithAControlCharacterSendsNothing) {
  AnthMockService service({anth_stream_answer(kAnthAnswer)});
  IoThread io;
  const std::string bad_key = std::string(kAnthTestKey) + "\nx-other: 1";
  auto refused =
      io.run(anth_stream_all(anth_provider(service.url(), true, {}, bad_key), anth_request(false)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Connection);
  EXPECT_TRUE(refused.error().display().starts_with("Connection error: Invalid x-api-key header: "))
      << refused.error().display();
  EXPECT_EQ(refused.error().display().find(kAnthTestKey), std::string::npos);
  EXPECT_TRUE(service.server().heads().empty());

  const std::string tab_key = std::string(kAnthTestKey) + "\tz";
  auto accepted =
      io.run(anth_stream_all(anth_provider(service.url(), true, {}, tab_key), anth_request(false)));
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_NE(service.requests()[0].head.find("x-api-key: " + tab_key), std::string::npos);
}

TEST_F(AnthropicProviderTest, ABodyBrokenBeforeContentIsSentAgainTwiceThenReported) {
  AnthMockService service({anth_stream_answer(anth_sse("message_start", "{}") + "event: con", true),
                           anth_status_answer(500, "first re-send"),
                           anth_status_answer(503, "second re-send")});
  IoThread io;
  auto events = io.run(anth_stream_all(anth_provider(service.url()), anth_request(false)));
  ASSERT_TRUE(events) << events.error().display();
  const std::vector<LlmEvent> expected = {ev::Error{"API error 503: second re-send"}};
  EXPECT_TRUE(*events == expected) << anth_render(*events);
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(service.requests()[2].body, service.requests()[0].body);
}

TEST_F(AnthropicProviderTest, ABodyBrokenAfterTextIsReportedWithoutAReSend) {
  AnthMockService service({anth_stream_answer(kAnthText + "event: message_delta\nda", true),
                           anth_stream_answer(kAnthAnswer)});
  IoThread io;
  auto events = io.run(anth_stream_all(anth_provider(service.url()), anth_request(false)));
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 2u) << anth_render(*events);
  EXPECT_TRUE((*events)[0] == LlmEvent(ev::TextDelta{"partial"}));
  const auto* error = std::get_if<ev::Error>(&(*events)[1]);
  ASSERT_NE(error, nullptr) << anth_render(*events);
  EXPECT_TRUE(error->text.starts_with("Connection error: ")) << error->text;
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(AnthropicProviderTest, ABodyEndingBeforeMessageDeltaIsSentAgain) {
  AnthMockService service(
      {anth_stream_answer(anth_sse("message_start", R"({"message":{"usage":{"input_tokens":1}}})")),
       anth_stream_answer(kAnthAnswer)});
  IoThread io;
  auto events = io.run(anth_stream_all(anth_provider(service.url()), anth_request(false)));
  ASSERT_TRUE(events) << events.error().display();
  EXPECT_TRUE(*events == kAnthAnswerEvents) << anth_render(*events);
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(AnthropicProviderTest, ASilentServerFailsWithinTheIdleLimit) {
  AnthMockService service({[](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt) +
                kAnthText);
    // Keep the connection open without a byte more until the client gives up.
    LoopbackHttpServer::wait_for_close(fd, 20s);
  }});
  IoThread io;
  const auto started = std::chrono::steady_clock::now();
  auto events = io.run(anth_stream_all(
      anth_provider(service.url(), true, HttpLimits{.idle_timeout = 1s}), anth_request(false)));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 2u) << anth_render(*events);
  const auto* error = std::get_if<ev::Error>(&(*events)[1]);
  ASSERT_NE(error, nullptr) << anth_render(*events);
  EXPECT_TRUE(error->text.starts_with("Connection error: ")) << error->text;
  EXPECT_LT(waited, 15s);
}

TEST_F(AnthropicProviderTest, TwoStreamsAtOnceEachGetTheirOwnEvents) {
  // The answer repeats the request's user text, so crossed wires show.
  AnthMockService service({[](int fd, const LoopbackHttpServer::Request& request) {
    const std::string word = request.body.find("\"Alpha\"") != std::string::npos ? "Alpha" : "Beta";
    std::string body;
    for (int i = 0; i < 20; ++i) {
      body += anth_sse("content_block_delta",
                       R"({"delta":{"type":"text_delta","text":")" + word + R"("}})");
    }
    body += anth_sse("message_delta", R"({"delta":{"stop_reason":"end_turn"}})");
    anth_stream_answer(body)(fd, request);
  }});
  auto provider = anth_provider(service.url());
  auto with_text = [](std::string text) {
    types::LlmRequest request = anth_request(false);
    request.messages[0].content = {types::TextBlock{std::move(text)}};
    return request;
  };
  IoThread io;
  auto both = [](std::shared_ptr<AnthropicProvider> p, types::LlmRequest a,
                 types::LlmRequest b) -> base::Task<std::vector<std::vector<LlmEvent>>> {
    auto first = co_await p->stream(a);
    auto second = co_await p->stream(b);
    if (!first || !second) throw std::runtime_error("stream refused");
    auto drain_second = anth_drain(std::move(*second));
    auto second_events = co_await std::move(drain_second);
    auto drain_first = anth_drain(std::move(*first));
    auto first_events = co_await std::move(drain_first);
    co_return std::vector<std::vector<LlmEvent>>{first_events, second_events};
  };
  const auto results = io.run(both(provider, with_text("Alpha"), with_text("Beta")));
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string word = i == 0 ? "Alpha" : "Beta";
    ASSERT_EQ(results[i].size(), 21u) << anth_render(results[i]);
    for (std::size_t k = 0; k < 20; ++k) {
      EXPECT_TRUE(results[i][k] == LlmEvent(ev::TextDelta{word})) << anth_render(results[i]);
    }
    EXPECT_TRUE(std::holds_alternative<ev::Done>(results[i][20]));
  }
}

TEST_F(AnthropicProviderTest, DroppingTheReceiverEndsTheTransferQuietly) {
  std::atomic<bool> closed_by_client{false};
  AnthMockService service({[&closed_by_client](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt));
    // Far more than the channel and the client's buffers hold.
    for (int i = 0; i < 400; ++i)
      LoopbackHttpServer::send_all(fd, kAnthText + std::string(4096, ':') + "\n\n");
    closed_by_client = LoopbackHttpServer::wait_for_close(fd, 10s);
  }});
  IoThread io;
  auto provider = anth_provider(service.url());
  auto drop = [](std::shared_ptr<AnthropicProvider> p, types::LlmRequest r) -> base::Task<bool> {
    auto receiver = co_await p->stream(r);
    co_return receiver.has_value();  // the receiver goes out of scope here
  };
  EXPECT_TRUE(io.run(drop(provider, anth_request(false))));
  for (int i = 0; i < 200 && !closed_by_client; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(closed_by_client);
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(logs_.with_message("retrying stream after mid-stream disconnect").empty());
}

}  // namespace
}  // namespace quro::providers
