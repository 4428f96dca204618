// The OpenAI-compatible provider against a loopback server that speaks the
// chat-completions wire format, and against the official `openai` npm client
// reading the same scripted stream.
#include "quro_providers/openai.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "providers/stream_collect.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"

namespace quro::providers {
namespace {

using namespace std::chrono_literals;
using base::Json;
using quroui::testkit::LoopbackHttpServer;
using types::Role;
namespace ev = types::llm_event;

// The key of every test here; no log line may show it.
const std::string kOaKey = "sk-test-3f9a0c7e51";

// An io_context on a thread of its own; a task that does not finish within
// its limit fails the test instead of hanging it.
class OaIo {
 public:
  OaIo() : thread_([this] { io_.run(); }) {}
  ~OaIo() {
    work_.reset();
    if (stuck_) io_.stop();
    thread_.join();
  }

  template <class T>
  std::future<T> start(base::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  std::optional<T> finish(std::future<T>& future, std::chrono::milliseconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
      stuck_ = true;
      return std::nullopt;
    }
    return future.get();
  }
  template <class T>
  std::optional<T> run(base::Task<T> task, std::chrono::milliseconds limit = 20s) {
    auto future = start(std::move(task));
    return finish(future, limit);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  bool stuck_ = false;
  std::thread thread_;
};

using OaOutcome = provider_testing::StreamRun;

base::Task<OaOutcome> oa_collect(std::shared_ptr<const LlmProvider> provider,
                                 types::LlmRequest request) {
  return provider_testing::collect_stream(std::move(provider), std::move(request));
}

std::string oa_describe(const std::vector<LlmEvent>& events) {
  std::string out;
  for (const auto& e : events) out += types::describe(e) + "\n";
  return out;
}

// One scripted answer: `head`, then `pieces` one by one (`pause` apart, sent
// without delay so they arrive apart), then the connection closes unless
// `hang` keeps it silent until the server stops.
struct OaReply {
  std::string head;
  std::vector<std::string> pieces;
  std::chrono::microseconds pause{0};
  bool hang = false;
};

OaReply oa_stream_reply(std::string body) {
  return {LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt),
          {std::move(body)}};
}
// A body that announces more bytes than it sends: the client sees a read
// error when the connection closes.
OaReply oa_cut_reply(std::string body) {
  return {LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, body.size() + 1000),
          {std::move(body)}};
}
OaReply oa_status_reply(int status, std::string body, std::vector<std::string> extra = {}) {
  return {LoopbackHttpServer::head(status, extra, body.size()), {std::move(body)}};
}

// A chat-completions server answering connection n with reply n (the last
// reply again for later connections), recording every request.
class OaServer {
 public:
  explicit OaServer(std::vector<OaReply> replies)
      : replies_(std::move(replies)),
        server_(
            [this](int fd, const LoopbackHttpServer::Request& request) { serve(fd, request); }) {}

  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<LoopbackHttpServer::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(int fd, const LoopbackHttpServer::Request& request) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    const OaReply& reply = replies_[std::min<std::size_t>(request.index, replies_.size() - 1)];
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    LoopbackHttpServer::send_all(fd, reply.head);
    for (const auto& piece : reply.pieces) {
      if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
      LoopbackHttpServer::send_all(fd, piece);
    }
    if (reply.hang) server_.wait_for_stop();
  }

  std::vector<OaReply> replies_;
  mutable std::mutex mu_;
  std::vector<LoopbackHttpServer::Request> requests_;
  LoopbackHttpServer server_;  // last: its threads stop before the rest goes
};

std::string oa_chunk(const Json& delta, const Json& finish_reason = nullptr) {
  Json chunk = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "gpt-test"},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

std::string oa_text_chunk(const std::string& text) { return oa_chunk({{"content", text}}); }

std::string oa_usage_chunk(int prompt, int cache_hit, int completion) {
  Json chunk = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "gpt-test"},
                {"choices", Json::array()},
                {"usage",
                 {{"prompt_tokens", prompt},
                  {"prompt_cache_hit_tokens", cache_hit},
                  {"completion_tokens", completion},
                  {"total_tokens", prompt + completion}}}};
  return "data: " + chunk.dump() + "\n\n";
}

// An answer as a vendor streams it: role, text in several deltas (several
// multi-byte characters among them), two tool calls whose arguments arrive in
// fragments, the finish reason, then usage and the terminator.
std::string oa_vendor_stream() {
  std::string s;
  s += oa_chunk({{"role", "assistant"}, {"content", ""}});
  s += oa_text_chunk(
      "Gr\xC3\xBC\xC3\x9F"
      "e ");
  s += oa_text_chunk("\xF0\x9F\x8C\x8D \xE4\xB8\x96\xE7\x95\x8C, ");
  s += oa_text_chunk("reading two files.");
  s += oa_chunk({{"tool_calls",
                  {{{"index", 0},
                    {"id", "call_a"},
                    {"type", "function"},
                    {"function", {{"name", "Read"}, {"arguments", ""}}}}}}});
  s += oa_chunk({{"tool_calls",
                  {{{"index", 0}, {"function", {{"arguments", "{\"path\": \"/tmp/\xC3\xA9"}}}}}}});
  s += oa_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", ".txt\"}"}}}}}}});
  s += oa_chunk(
      {{"tool_calls",
        {{{"index", 1},
          {"id", "call_b"},
          {"type", "function"},
          {"function", {{"name", "Grep"}, {"arguments", "{\"pattern\":\"a+b\",\"n\":[1,2]}"}}}}}}});
  s += oa_chunk(Json::object(), "tool_calls");
  s += oa_usage_chunk(100, 40, 25);
  s += "data: [DONE]\n\n";
  return s;
}

std::vector<LlmEvent> oa_vendor_events() {
  return {
      ev::TextDelta{"Gr\xC3\xBC\xC3\x9F"
                    "e "},
      ev::TextDelta{"\xF0\x9F\x8C\x8D \xE4\xB8\x96\xE7\x95\x8C, "},
      ev::TextDelta{"reading two files."},
      ev::ToolCall{"call_a", "Read", Json{{"path", "/tmp/\xC3\xA9.txt"}}, std::nullopt},
      ev::ToolCall{"call_b", "Grep", Json{{"pattern", "a+b"}, {"n", {1, 2}}}, std::nullopt},
      ev::Done{types::TokenUsage{140, 25, 0, 0}, types::StopReason::ToolUse},
  };
}

types::LlmRequest oa_request() {
  types::LlmRequest request;
  request.model = "gpt-test";
  request.system = "You are terse.";
  request.max_tokens = 1024;
  request.messages = {
      types::Message{Role::User, {types::TextBlock{"hi"}}, std::nullopt},
  };
  return request;
}

class OpenAiProviderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(logs_.all_text().find(kOaKey), std::string::npos) << "the key reached a log line";
  }

  std::shared_ptr<const LlmProvider> provider(
      std::string base_url, ProviderCompat compat = ProviderCompat::openai_defaults(),
      HttpLimits limits = {}) {
    return std::make_shared<OpenAIProvider>(kOaKey, std::move(base_url), std::move(compat),
                                            std::move(limits));
  }

  std::vector<base::testing::CapturedEvent> warnings(std::string_view message) const {
    return logs_.with_message(message);
  }

  base::testing::LogCapture logs_;
  OaIo io_;
};

std::vector<std::string> oa_head_lines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(head.substr(start, end - start));
  }
  lines.push_back(head.substr(start));
  return lines;
}

TEST_F(OpenAiProviderTest, SendsTheExactRequest) {
  OaServer server({oa_stream_reply(oa_vendor_stream())});
  types::LlmRequest request = oa_request();
  request.reasoning_effort = "low";
  request.messages = {
      types::Message{Role::User, {types::TextBlock{"Read /tmp/a"}}, std::nullopt},
      types::Message{Role::Assistant,
                     {types::TextBlock{"Reading."},
                      types::ToolUseBlock{"call_1", "Read", Json{{"path", "/tmp/a"}, {"limit", 5}},
                                          Json{{"google", {{"sig", "x"}}}}}},
                     std::nullopt},
      types::Message{
          Role::User, {types::ToolResultBlock{"call_1", "contents", false}}, std::nullopt},
  };
  request.tools = {
      {"Read", "Reads a file.",
       Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})"), false},
      {"Grep", "Searches files.\n\nLong text", Json::parse(R"({"type":"object","required":["x"]})"),
       true},
  };
  auto outcome = io_.run(oa_collect(provider(server.url("")), request));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->error.has_value()) << outcome->error->display();
  EXPECT_EQ(outcome->events, oa_vendor_events()) << oa_describe(outcome->events);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto lines = oa_head_lines(requests[0].head);
  EXPECT_EQ(lines[0], "POST /v1/chat/completions HTTP/1.1");
  std::map<std::string, std::string> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(": ");
    if (colon != std::string::npos) fields[lines[i].substr(0, colon)] = lines[i].substr(colon + 2);
  }
  EXPECT_EQ(fields["authorization"], "Bearer " + kOaKey);
  EXPECT_EQ(fields["content-type"], "application/json");
  EXPECT_EQ(
      requests[0].body,
      R"({"max_tokens":1024,"messages":[{"content":"You are terse.","role":"system"},)"
      R"({"content":"Read /tmp/a","role":"user"},{"content":"Reading.","role":"assistant",)"
      R"("tool_calls":[{"extra_content":{"google":{"sig":"x"}},"function":{"arguments":)"
      R"("{\"limit\":5,\"path\":\"/tmp/a\"}","name":"Read"},"id":"call_1","type":"function"}]},)"
      R"({"content":"contents","role":"tool","tool_call_id":"call_1"}],"model":"gpt-test",)"
      R"("reasoning_effort":"low","stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"function":{"description":"Reads a file.","name":"Read","parameters":)"
      R"({"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"(Deferred) Searches files.)"
      "\xE2\x80\xA6 \xE2\x80\x94"
      R"( Use ToolSearch to load full schema before calling.","name":"Grep","parameters":)"
      R"({"properties":{},"type":"object"}},"type":"function"}]})");
}

TEST_F(OpenAiProviderTest, PostsToTheConfiguredPath) {
  struct Case {
    std::string base_suffix;
    std::optional<std::string> api_path;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "/v1/chat/completions"},
      {"/", std::nullopt, "//v1/chat/completions"},
      {"/openai", "/deployments/d1/chat/completions?api-version=2024-10-21",
       "/openai/deployments/d1/chat/completions?api-version=2024-10-21"},
  };
  for (const auto& c : cases) {
    OaServer server({oa_status_reply(418, "teapot")});
    ProviderCompat compat = ProviderCompat::openai_defaults();
    compat.api_path = c.api_path;
    auto outcome = io_.run(oa_collect(provider(server.url(c.base_suffix), compat), oa_request()));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->display(), "API error 418: teapot");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
  }
}

TEST_F(OpenAiProviderTest, RefusedStatusesFailTheCallAtOnce) {
  struct Case {
    OaReply reply;
    ProviderError::Kind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {oa_status_reply(429, R"({"error":{"message":"slow down"}})", {"Retry-After: 30"}),
       ProviderError::Kind::RateLimited, "Rate limited, retry after 5000ms"},
      {oa_status_reply(500, ""), ProviderError::Kind::Api, "API error 500: "},
      {oa_status_reply(400, "{\"error\":\"bad \xFF\"}"), ProviderError::Kind::Api,
       "API error 400: {\"error\":\"bad \xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    OaServer server({c.reply});
    auto outcome = io_.run(oa_collect(provider(server.url("")), oa_request()));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->error.has_value()) << c.display;
    EXPECT_EQ(outcome->error->kind(), c.kind);
    EXPECT_EQ(outcome->error->display(), c.display);
    EXPECT_EQ(server.requests().size(), 1u) << "no retry for " << c.display;
  }
}

TEST_F(OpenAiProviderTest, AKeyThatIsNoHeaderValueSendsNothing) {
  OaServer server({oa_stream_reply(oa_vendor_stream())});
  for (const std::string& bad : {kOaKey + "\nX-Injected: 1", kOaKey + "\r", std::string("k\x7f")}) {
    auto provider =
        std::make_shared<OpenAIProvider>(bad, server.url(""), ProviderCompat::openai_defaults());
    auto outcome = io_.run(oa_collect(provider, oa_request()));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), ProviderError::Kind::Connection);
    EXPECT_EQ(outcome->error->display(),
              "Connection error: Invalid authorization header: failed to parse header value");
  }
  // A tab is allowed.
  auto tabbed =
      std::make_shared<OpenAIProvider>("a\tb", server.url(""), ProviderCompat::openai_defaults());
  auto outcome = io_.run(oa_collect(tabbed, oa_request()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->error.has_value());
  EXPECT_EQ(server.requests().size(), 1u) << "only the tabbed key was sent";
}

TEST_F(OpenAiProviderTest, AStreamTrickledByteByByteGivesTheEventsOfTheWhole) {
  const std::string stream = oa_vendor_stream();
  OaReply trickle{
      LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt), {}, 200us};
  for (char c : stream) trickle.pieces.emplace_back(1, c);
  OaServer server({trickle});
  auto outcome = io_.run(oa_collect(provider(server.url("")), oa_request()), 60s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->error.has_value()) << outcome->error->display();
  EXPECT_EQ(outcome->events, oa_vendor_events()) << oa_describe(outcome->events);
}

// A loopback port that refuses connections (bound, not listening) until
// `listen_and_answer`, then answers one request.
class OaLateListener {
 public:
  OaLateListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~OaLateListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void listen_and_answer(std::string answer) {
    ASSERT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, answer] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // Reads the head and its Content-Length worth of body.
      for (;;) {
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto at = request.find("Content-Length: ");
          const std::size_t length =
              at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= end + 4 + length) break;
        }
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      LoopbackHttpServer::send_all(conn, answer);
      ::shutdown(conn, SHUT_WR);
      LoopbackHttpServer::wait_for_close(conn, 30s);
      ::close(conn);
    });
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

constexpr std::string_view kOaConnectRetry =
    "retrying initial provider request after connect failure";

TEST_F(OpenAiProviderTest, RetriesARefusedConnectionTwice) {
  OaLateListener port;
  auto future = io_.start(oa_collect(provider(port.url()), oa_request()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (warnings(kOaConnectRetry).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  port.listen_and_answer(
      LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt) +
      oa_vendor_stream());
  auto outcome = io_.finish(future, 20s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->error.has_value()) << outcome->error->display();
  EXPECT_EQ(outcome->events, oa_vendor_events()) << oa_describe(outcome->events);

  const auto warned = warnings(kOaConnectRetry);
  ASSERT_EQ(warned.size(), 2u);
  for (std::size_t i = 0; i < warned.size(); ++i) {
    EXPECT_EQ(warned[i].level, "warning");
    EXPECT_EQ(warned[i].fields["attempt"], i + 1);
    EXPECT_EQ(warned[i].fields["max_retries"], 2);
    EXPECT_TRUE(warned[i].fields["error"].get<std::string>().starts_with("HTTP error: "))
        << warned[i].fields.dump();
  }
}

TEST_F(OpenAiProviderTest, ThreeRefusedConnectionsFailTheCall) {
  OaLateListener port;  // never listens
  auto outcome = io_.run(oa_collect(provider(port.url()), oa_request()));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(outcome->error->kind(), ProviderError::Kind::Http);
  EXPECT_TRUE(outcome->error->is_connect_failure());
  EXPECT_EQ(warnings(kOaConnectRetry).size(), 2u);
}

constexpr std::string_view kOaResend = "retrying stream after mid-stream disconnect";

TEST_F(OpenAiProviderTest, ABodyCutBeforeContentIsSentAgainTwiceThenReported) {
  OaServer server({oa_cut_reply(oa_chunk({{"role", "assistant"}}) + oa_usage_chunk(5, 0, 0)),
                   oa_status_reply(500, "first failure"), oa_status_reply(502, "second failure")});
  auto outcome = io_.run(oa_collect(provider(server.url("")), oa_request()));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->error.has_value()) << outcome->error->display();
  EXPECT_EQ(outcome->events, (std::vector<LlmEvent>{ev::Error{"API error 502: second failure"}}))
      << oa_describe(outcome->events);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.body, requests[0].body) << "a re-send repeats the request";
    EXPECT_NE(r.head.find("authorization: Bearer " + kOaKey), std::string::npos);
  }
  const auto resends = warnings(kOaResend);
  ASSERT_EQ(resends.size(), 2u);
  EXPECT_EQ(resends[0].fields["attempt"], 1);
  EXPECT_EQ(resends[1].fields["attempt"], 2);
}

TEST_F(OpenAiProviderTest, ABodyEndingWithoutAFinishIsSentAgainAndOnlyTheNewAnswerCounts) {
  // The first body closes cleanly but before the answer ended.
  OaServer server(
      {oa_stream_reply(oa_chunk({{"role", "assistant"}})), oa_stream_reply(oa_vendor_stream())});
  auto outcome = io_.run(oa_collect(provider(server.url("")), oa_request()));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->error.has_value()) << outcome->error->display();
  EXPECT_EQ(outcome->events, oa_vendor_events()) << oa_describe(outcome->events);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(warnings(kOaResend).size(), 1u);
}

// One text delta, then the Error event of a broken body.
void oa_expect_text_then_read_failure(const OaOutcome& outcome, const std::string& text) {
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->display();
  ASSERT_EQ(outcome.events.size(), 2u) << oa_describe(outcome.events);
  EXPECT_EQ(outcome.events[0], LlmEvent(ev::TextDelta{text}));
  const auto* error = std::get_if<ev::Error>(&outcome.events[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->text.starts_with("Connection error: ")) << error->text;
}

TEST_F(OpenAiProviderTest, ABodyCutAfterTextIsNotSentAgain) {
  OaServer server({oa_cut_reply(oa_text_chunk("partial")), oa_stream_reply(oa_vendor_stream())});
  auto outcome = io_.run(oa_collect(provider(server.url("")), oa_request()));
  ASSERT_TRUE(outcome.has_value());
  oa_expect_text_then_read_failure(*outcome, "partial");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(warnings(kOaResend).empty());
}

TEST_F(OpenAiProviderTest, ASilentServerFailsWithinTheIdleLimit) {
  OaReply silent = oa_stream_reply(oa_text_chunk("hello"));
  silent.hang = true;
  OaServer server({silent});
  HttpLimits limits;
  limits.idle_timeout = 300ms;
  // Far below the default idle limit of 300 s.
  auto outcome = io_.run(
      oa_collect(provider(server.url(""), ProviderCompat::openai_defaults(), limits), oa_request()),
      15s);
  ASSERT_TRUE(outcome.has_value()) << "the stream did not end on a silent connection";
  oa_expect_text_then_read_failure(*outcome, "hello");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The official npm client reads the same scripted stream to the same text
// and tool calls as the provider.
TEST_F(OpenAiProviderTest, TheOfficialClientReadsTheMockStreamTheSameWay) {
  const std::filesystem::path peers = std::filesystem::path(QUROUI_SOURCE_DIR) / ".node-peers";
  const std::filesystem::path script =
      std::filesystem::path(QUROUI_SOURCE_DIR) / "tests" / "providers" / "openai_client.mjs";
  if (!quroui::testkit::find_executable("node")) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(peers / "node_modules" / "openai" / "index.mjs")) {
    GTEST_SKIP() << "the openai npm package is not installed under .node-peers";
  }

  OaServer server({oa_stream_reply(oa_vendor_stream())});
  auto ours = io_.run(oa_collect(provider(server.url("")), oa_request()));
  ASSERT_TRUE(ours.has_value());
  ASSERT_FALSE(ours->error.has_value()) << ours->error->display();
  std::string our_text;
  Json our_calls = Json::array();
  for (const auto& event : ours->events) {
    if (const auto* text = std::get_if<ev::TextDelta>(&event)) our_text += text->text;
    if (const auto* call = std::get_if<ev::ToolCall>(&event)) {
      our_calls.push_back({{"id", call->id}, {"name", call->name}, {"input", call->input}});
    }
  }

  auto node = quroui::testkit::run_process(
      {"node", script.string(), server.url("/v1"), peers.string()}, 60s);
  ASSERT_EQ(node.status, 0) << node.err;
  const Json theirs = Json::parse(node.out, nullptr, false);
  ASSERT_TRUE(theirs.is_object()) << node.out;
  EXPECT_EQ(theirs["text"], our_text);
  Json their_calls = Json::array();
  for (const auto& call : theirs["tool_calls"]) {
    their_calls.push_back({{"id", call["id"]},
                           {"name", call["name"]},
                           {"input", Json::parse(call["arguments"].get<std::string>())}});
  }
  EXPECT_EQ(their_calls, our_calls);
  EXPECT_EQ(our_calls.size(), 2u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1/chat/completions") << "the client posts where we post";
}

}  // namespace
}  // namespace quro::providers
