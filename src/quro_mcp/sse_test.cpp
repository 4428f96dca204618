#include "quro_mcp/sse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/mcp_http_test.h"

namespace quro::mcp {
namespace {

using namespace std::chrono_literals;
using quroui::testkit::EverythingServer;
using quroui::testkit::LoopbackHttpServer;

// A configured header whose value must never show in an error text.
const HeaderFields kSseHeaders = {{"X-Api-Key", "secret-value"}};

TEST(SseEventText, ParsesTypeAndDataLines) {
  struct Case {
    std::string text;
    std::string type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"event: endpoint\ndata: /message", "endpoint", "/message"},
      {"data: a\ndata:  b \ndata:c", "", "a\nb\nc"},
      {"event: one\nevent:  two \ndata: x", "two", "x"},
      {"event: message\r\ndata: {\"a\":1}\r\n", "message", "{\"a\":1}"},
      {": comment\nid: 5\nretry: 10\ndata\nfoo: bar", "", ""},
      {"data:\ndata: y", "", "\ny"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const SseEvent event = parse_sse_event(c.text);
    EXPECT_EQ(event.type, c.type) << c.text;
    EXPECT_EQ(event.data, c.data) << c.text;
  }
}

TEST(SseEventText, TakesCompleteEventsOffTheBuffer) {
  struct Case {
    std::string buffer;
    std::vector<std::string> events;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"data: a\n\ndata: b\n\ndata: c", {"data: a", "data: b"}, "data: c"},
      {"data: a\r\n\r\nevent: x\r\n", {"data: a\r"}, "event: x\r\n"},
      {"data: a\n", {}, "data: a\n"},
      {"\n\ndata: a\n\n", {"", "data: a"}, ""},
  };
  for (const auto& c : cases) {
    std::string buffer = c.buffer;
    std::vector<std::string> events;
    while (auto event = take_sse_event(buffer)) events.push_back(*event);
    EXPECT_EQ(events, c.events) << c.buffer;
    EXPECT_EQ(buffer, c.rest) << c.buffer;
  }
}

TEST(SseEndpoint, StaysOnTheStreamsOrigin) {
  EXPECT_EQ(extract_base_url("http://h:1/a/b?c"), "http://h:1");
  EXPECT_EQ(extract_base_url("http://h:1"), "http://h:1");
  EXPECT_EQ(extract_base_url("h:1/a"), "h:1/a");

  struct Case {
    std::string stream;
    std::string endpoint;
    std::string post_url;  // empty: refused
  };
  const std::string s = "http://127.0.0.1:3001/sse";
  const std::vector<Case> cases = {
      {s, "/message?sessionId=a", "http://127.0.0.1:3001/message?sessionId=a"},
      {s, "http://127.0.0.1:3001/m", "http://127.0.0.1:3001/m"},
      {"http://127.0.0.1/sse", "http://127.0.0.1:80/m", "http://127.0.0.1:80/m"},
      {s, "http://127.0.0.1:3002/m", ""},
      {s, "https://127.0.0.1:3001/m", ""},
      {s, "http://other.example:3001/m", ""},
      {s, "@evil.example/m", ""},
      {"http://localhost/sse", ".evil.example/m", ""},
      {s, "http://127.0.0.1:3001@evil.example/m", ""},
      {"127.0.0.1:3001", "/m", ""},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_sse_endpoint(c.stream, c.endpoint);
    if (c.post_url.empty()) {
      EXPECT_FALSE(resolved) << c.endpoint << " -> " << resolved.value_or("");
    } else {
      EXPECT_EQ(resolved.value_or("refused"), c.post_url) << c.endpoint;
    }
  }
}

// The endpoint read as a URL reference: relative paths sit beside the
// stream's path, the query carries over, and every origin rule of the plain
// resolution still holds (a reference that names another host is refused).
TEST(SseEndpoint, ReferenceResolutionKeepsTheOrigin) {
  struct Case {
    std::string stream;
    std::string endpoint;
    std::string expected;  // the POST URL, or the start of the error text
    bool refused;
  };
  const std::string s = "http://127.0.0.1:3001/mcp/sse";
  const std::vector<Case> cases = {
      {s, "m?s=1", "http://127.0.0.1:3001/mcp/m?s=1", false},
      {s, "/message?sessionId=a#f", "http://127.0.0.1:3001/message?sessionId=a#f", false},
      {s, "../up", "http://127.0.0.1:3001/up", false},
      {s, "HTTP://127.0.0.1:3001/m", "http://127.0.0.1:3001/m", false},
      {s, "http://127.0.0.1:3002/m", "SSE endpoint is not on the server's origin", true},
      {s, "//evil.example/m", "SSE endpoint is not on the server's origin", true},
      {s, "https://127.0.0.1:3001/m", "SSE endpoint is not on the server's origin", true},
      {s, "m s", "Invalid endpoint URL: ", true},
      {"/sse", "m", "Invalid base URL: ", true},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_sse_endpoint_reference(c.stream, c.endpoint);
    if (c.refused) {
      ASSERT_FALSE(resolved) << c.endpoint << " -> " << *resolved;
      EXPECT_TRUE(resolved.error().starts_with(c.expected))
          << c.endpoint << ": " << resolved.error();
    } else {
      EXPECT_EQ(resolved.value_or("refused: " + resolved.error()), c.expected) << c.endpoint;
    }
  }
}

// An SSE MCP server played by hand. The GET stream writes `opening`, then
// whatever the POSTs release: each POST is answered with `post_status` and
// releases the next queued reply onto the stream (its pieces written with a
// pause between them, so that they arrive as separate pieces), or ends the
// stream when the reply says so.
class SseScriptedServer {
 public:
  struct Reply {
    std::vector<std::string> pieces;
    bool end_stream = false;
  };

  explicit SseScriptedServer(std::vector<std::string> opening) : opening_(std::move(opening)) {}
  ~SseScriptedServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  void queue(Reply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  void set_post_status(int status) {
    std::lock_guard lock(mu_);
    post_status_ = status;
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<std::string> heads() const { return server_.heads(); }
  std::vector<std::string> post_heads() const {
    std::vector<std::string> out;
    for (auto& h : heads()) {
      if (h.starts_with("POST ")) out.push_back(h);
    }
    return out;
  }
  // True once the client has closed the stream connection.
  bool stream_closed_by_client() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return client_closed_; });
  }

 private:
  static void send_pieces(int fd, const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
      LoopbackHttpServer::send_all(fd, piece);
      std::this_thread::sleep_for(30ms);
    }
  }

  void serve(int fd, const LoopbackHttpServer::Request& request) {
    if (request.head.starts_with("POST ")) {
      std::lock_guard lock(mu_);
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(post_status_, {}, 0));
      if (!replies_.empty()) {
        Reply reply = std::move(replies_.front());
        replies_.pop_front();
        end_stream_ = end_stream_ || reply.end_stream;
        for (auto& p : reply.pieces) stream_.push_back(std::move(p));
      }
      cv_.notify_all();
      return;
    }
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt));
    send_pieces(fd, opening_);
    for (;;) {
      std::vector<std::string> pieces;
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 50ms, [this] { return stopping_ || end_stream_ || !stream_.empty(); });
        if (stopping_ || (end_stream_ && stream_.empty())) return;
        pieces.assign(stream_.begin(), stream_.end());
        stream_.clear();
      }
      send_pieces(fd, pieces);
      if (pieces.empty() && LoopbackHttpServer::wait_for_close(fd, 1ms)) {
        std::lock_guard lock(mu_);
        client_closed_ = true;
        cv_.notify_all();
        return;
      }
    }
  }

  std::vector<std::string> opening_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool end_stream_ = false;
  bool client_closed_ = false;
  int post_status_ = 202;
  std::deque<Reply> replies_;
  std::deque<std::string> stream_;
  LoopbackHttpServer server_{[this](int fd, const auto& r) { serve(fd, r); }};
};

class SseTransportTest : public quroui::testkit::McpHttpTest {
 protected:
  std::shared_ptr<SseTransport> connect(const std::string& url,
                                        std::chrono::milliseconds timeout = kRequestTimeout) {
    auto transport = io_.run(SseTransport::connect(url, kSseHeaders, timeout));
    EXPECT_TRUE(transport) << (transport ? "" : transport.error().message());
    return transport ? *transport : nullptr;
  }
  std::expected<JsonRpcResponse, McpError> request(SseTransport& t, std::uint64_t id) {
    return io_.run(t.request(JsonRpcRequest::make(id, "tools/list")));
  }
};

std::string sse_message(std::string json) { return "event: message\ndata: " + json + "\n\n"; }

TEST_F(SseTransportTest, AnswersReachTheirRequestsPastServerMessages) {
  SseScriptedServer server({": hello\n\n", "event: other\ndata: x\n\n",
                            "event: endpoint\ndata: /message?sessionId=abc\n\n",
                            "event: endpoint\ndata: http://other.example/m\n\n"});
  server.queue(
      {{sse_message(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"),
        sse_message(R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})"),
        sse_message(R"({"jsonrpc":"2.0","id":99,"result":{}})"),
        sse_message(R"({"jsonrpc":"2.0","id":"7","result":{}})"), "not an event\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"text\":\"caf\xC3", "\xA9\"}}\n\n"}});
  server.queue({{sse_message(
      R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"nope","data":1}})")}});
  auto transport = connect(server.url("/sse"));
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->post_url(), server.url("/message?sessionId=abc"));

  auto answer = request(*transport, 7);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->id, 7u);
  EXPECT_EQ(answer->result.value_or(nullptr), (base::Json{{"text", "caf\xC3\xA9"}}));

  auto failed = request(*transport, 8);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), McpError::json_rpc(-32601, "nope"));

  JsonRpcRequest no_id = JsonRpcRequest::notification("tools/list");
  auto refused = io_.run(transport->request(no_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Transport error: Request must have an id");

  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[0].starts_with("GET /sse ")) << heads[0];
  EXPECT_NE(heads[0].find("Accept: text/event-stream"), std::string::npos);
  for (const auto& head : heads) EXPECT_NE(head.find("X-Api-Key: secret-value"), std::string::npos);
  for (const auto& head : server.post_heads()) {
    EXPECT_TRUE(head.starts_with("POST /message?sessionId=abc ")) << head;
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos);
  }
}

TEST_F(SseTransportTest, HeadersNeverReachAnotherOrigin) {
  LoopbackHttpServer other([](int fd, const auto&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 0));
  });
  const std::string elsewhere = other.url("/message");
  struct Case {
    std::string name;
    std::string stream_answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"endpoint on another port",
       LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt) +
           "event: endpoint\ndata: " + elsewhere + "\n\n",
       "not on the server's origin"},
      {"redirect to another port", LoopbackHttpServer::head(302, {"Location: " + elsewhere}, 0),
       "not followed: the request carries credentials"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server(
        [&](int fd, const auto&) { LoopbackHttpServer::send_all(fd, c.stream_answer); });
    auto transport = io_.run(SseTransport::connect(server.url("/sse"), kSseHeaders));
    ASSERT_FALSE(transport) << c.name;
    const std::string message = transport.error().message();
    EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find("secret-value"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(other.heads().empty());
}

TEST_F(SseTransportTest, ConnectFailures) {
  struct Case {
    std::string name;
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"status", LoopbackHttpServer::head(404, {}, 0),
       "Transport error: SSE connection returned status: 404 Not Found"},
      {"no endpoint",
       LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt) +
           sse_message("{}") + "event: endpoint\n",
       "Transport error: No endpoint event received from SSE"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server(
        [&](int fd, const auto&) { LoopbackHttpServer::send_all(fd, c.answer); });
    auto transport = io_.run(SseTransport::connect(server.url("/sse"), kSseHeaders));
    ASSERT_FALSE(transport) << c.name;
    EXPECT_EQ(transport.error().message(), c.error) << c.name;
  }
  auto refused = io_.run(SseTransport::connect(refused_url("/sse"), kSseHeaders));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Transport error: SSE connection failed: "))
      << refused.error().message();
}

// How each way of failing reads without its text: the cause a caller
// classifies by, with the status and challenge of a refusal. Requests wait
// far longer than any case takes, so one that hangs or keeps gathering an
// endless event shows as Timeout.
TEST_F(SseTransportTest, EachFailureNamesItsCause) {
  using Kind = McpErrorCause::Kind;
  const std::string stream_head =
      LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt);
  LoopbackHttpServer other([](int fd, const auto&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 0));
  });
  const std::string endless_data = "data: " + std::string(64 * 1024, 'a');
  struct Case {
    std::string name;
    // Answers the GET; each POST is answered by `post` (empty: 202).
    std::function<void(int)> get;
    std::string post;
    bool fails_on_connect;
    Kind kind;
    int status = 0;
    std::optional<std::string> www_authenticate = std::nullopt;
  };
  auto send = [](std::string text) {
    return [text](int fd) { LoopbackHttpServer::send_all(fd, text); };
  };
  auto endpoint_then = [&](std::string more) {
    return [&, more](int fd) {
      LoopbackHttpServer::send_all(fd, stream_head + "event: endpoint\ndata: /message\n\n");
      if (more.empty()) {
        LoopbackHttpServer::wait_for_close(fd, 20s);
      } else {
        LoopbackHttpServer::send_until_closed(fd, more);
      }
    };
  };
  const std::vector<Case> cases = {
      {"GET asks for a bearer token",
       send(LoopbackHttpServer::head(401, {R"(WWW-Authenticate: Bearer realm="mcp")"}, 0)), "",
       true, Kind::HttpStatus, 401, R"(Bearer realm="mcp")"},
      {"GET forbidden", send(LoopbackHttpServer::head(403, {}, 0)), "", true, Kind::HttpStatus,
       403},
      {"stream ends before the endpoint", send(stream_head + sse_message("{}")), "", true,
       Kind::EndOfOutput},
      {"endpoint elsewhere",
       send(stream_head + "event: endpoint\ndata: " + other.url("/message") + "\n\n"), "", true,
       Kind::Endpoint},
      {"endless event before the endpoint",
       [&](int fd) {
         LoopbackHttpServer::send_all(fd, stream_head);
         LoopbackHttpServer::send_until_closed(fd, endless_data);
       },
       "", true, Kind::TooLarge},
      {"POST asks for basic credentials", endpoint_then(""),
       LoopbackHttpServer::head(401, {R"(WWW-Authenticate: Basic realm="x")"}, 0), false,
       Kind::HttpStatus, 401, R"(Basic realm="x")"},
      {"POST fails", endpoint_then(""), LoopbackHttpServer::head(500, {}, 0), false,
       Kind::HttpStatus, 500},
      {"endless message event", endpoint_then(endless_data), "", false, Kind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](int fd, const LoopbackHttpServer::Request& r) {
      if (r.head.starts_with("GET ")) {
        c.get(fd);
      } else {
        LoopbackHttpServer::send_all(
            fd, c.post.empty() ? LoopbackHttpServer::head(202, {}, 0) : c.post);
      }
    });
    auto transport = io_.run(SseTransport::connect(server.url("/sse"), kSseHeaders, 20s));
    std::optional<McpError> error;
    if (!transport) {
      error = transport.error();
    } else {
      auto answer = request(**transport, 1);
      if (!answer) error = answer.error();
      (void)io_.run((*transport)->close());
    }
    ASSERT_TRUE(error) << "no failure";
    EXPECT_EQ(!transport, c.fails_on_connect) << error->message();
    EXPECT_EQ(error->cause().kind, c.kind) << error->message();
    EXPECT_EQ(error->cause().status, c.status) << error->message();
    EXPECT_EQ(error->cause().www_authenticate, c.www_authenticate) << error->message();
  }
  auto refused = io_.run(SseTransport::connect(refused_url("/sse"), kSseHeaders));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause().kind, Kind::Connect);
  EXPECT_FALSE(refused.error().cause().detail.empty());
  EXPECT_TRUE(other.heads().empty());
}

TEST_F(SseTransportTest, AnEndedStreamFailsWaitingAndLaterRequestsAtOnce) {
  for (bool by_close : {false, true}) {
    SseScriptedServer server({"event: endpoint\ndata: /message\n\n"});
    if (!by_close) server.queue({{}, true});
    // A limit far above what an answer takes, but short enough that a
    // request left waiting shows as a failure rather than a hang.
    auto transport = connect(server.url("/sse"), 20s);
    ASSERT_TRUE(transport);
    if (by_close) {
      ASSERT_TRUE(io_.run(transport->close()));
      EXPECT_TRUE(server.stream_closed_by_client());
    } else {
      auto waiting = request(*transport, 1);
      ASSERT_FALSE(waiting);
      EXPECT_EQ(waiting.error().message(), "Transport error: Response channel closed unexpectedly");
      EXPECT_EQ(waiting.error().cause().kind, McpErrorCause::Kind::EndOfOutput);
    }
    const auto posts = server.post_heads().size();
    auto later = request(*transport, 2);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "Transport error: Response channel closed unexpectedly");
    EXPECT_EQ(server.post_heads().size(), posts) << "a request that cannot be answered is not sent";
  }
}

TEST_F(SseTransportTest, PostStatusesAndTheTimeLimit) {
  SseScriptedServer server({"event: endpoint\ndata: /message\n\n"});
  auto transport = connect(server.url("/sse"), 300ms);
  ASSERT_TRUE(transport);

  server.set_post_status(500);
  auto failed = request(*transport, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Transport error: POST returned status: 500 Internal Server Error");
  EXPECT_TRUE(
      io_.run(transport->notify(JsonRpcRequest::notification("notifications/initialized"))));

  server.set_post_status(202);
  auto unanswered = request(*transport, 2);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message(), "Transport error: Request timed out after 300 ms");
  EXPECT_EQ(unanswered.error().cause().kind, McpErrorCause::Kind::Timeout);
}

TEST_F(SseTransportTest, DrivesTheEverythingServer) {
  EverythingServer server("sse");
  if (auto why = server.unavailable()) GTEST_SKIP() << *why;
  auto transport = connect(server.url("/sse"));
  ASSERT_TRUE(transport);
  EXPECT_EQ(io_.run(quroui::testkit::everything_session(transport)), "");
  EXPECT_TRUE(io_.run(transport->close()));
}

}  // namespace
}  // namespace quro::mcp
