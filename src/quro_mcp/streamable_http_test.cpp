#include "quro_mcp/streamable_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/mcp_http_test.h"
#include "quro_mcp/redirects.h"

namespace quro::mcp {
namespace {

using namespace std::chrono_literals;
using quroui::testkit::EverythingServer;
using quroui::testkit::LoopbackHttpServer;

const HeaderFields kStreamableHeaders = {{"X-Api-Key", "secret-value"}};

// Answers each POST with the next queued answer, written piece by piece
// with a pause between pieces.
class StreamableScriptedServer {
 public:
  void queue(std::vector<std::string> pieces) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(pieces));
  }
  std::string url() const { return server_.url("/mcp"); }
  std::vector<std::string> heads() const { return server_.heads(); }

 private:
  void serve(int fd) {
    std::vector<std::string> pieces;
    {
      std::lock_guard lock(mu_);
      if (answers_.empty()) return;
      pieces = std::move(answers_.front());
      answers_.pop_front();
    }
    for (const auto& piece : pieces) {
      LoopbackHttpServer::send_all(fd, piece);
      std::this_thread::sleep_for(20ms);
    }
  }

  std::mutex mu_;
  std::deque<std::vector<std::string>> answers_;
  LoopbackHttpServer server_{[this](int fd, const auto&) { serve(fd); }};
};

std::string streamable_json(const std::string& body, std::vector<std::string> extra = {}) {
  extra.push_back("Content-Type: application/json");
  return LoopbackHttpServer::head(200, extra, body.size()) + body;
}

// The value of the session header in a request head, if any.
std::optional<std::string> streamable_session_of(const std::string& head) {
  const std::string name = "Mcp-Session-Id: ";
  const auto at = head.find(name);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

class StreamableHttpTest : public quroui::testkit::McpHttpTest {
 protected:
  std::expected<JsonRpcResponse, McpError> request(StreamableHttpTransport& t, std::uint64_t id) {
    return io_.run(t.request(JsonRpcRequest::make(id, "tools/list")));
  }
};

TEST_F(StreamableHttpTest, TheSessionIdIsRepeatedOnEveryLaterPost) {
  StreamableScriptedServer server;
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  server.queue({streamable_json(ok, {"Mcp-Session-Id: s1"})});
  server.queue({LoopbackHttpServer::head(202, {"Mcp-Session-Id: from-a-notification"}, 0)});
  server.queue({streamable_json(ok, {"Mcp-Session-Id: s2"})});
  server.queue({streamable_json(ok, {"Mcp-Session-Id: caf\xC3\xA9"})});
  server.queue({LoopbackHttpServer::head(500, {"Mcp-Session-Id: s3"}, 0)});
  server.queue({streamable_json(ok)});
  StreamableHttpTransport transport(server.url(), kStreamableHeaders);

  EXPECT_TRUE(request(transport, 1));
  EXPECT_TRUE(io_.run(transport.notify(JsonRpcRequest::notification("notifications/initialized"))));
  EXPECT_TRUE(request(transport, 2));
  EXPECT_TRUE(request(transport, 3));
  EXPECT_FALSE(request(transport, 4));
  EXPECT_TRUE(io_.run(transport.close()));
  EXPECT_TRUE(request(transport, 5));
  EXPECT_EQ(transport.session_id(), "s2");

  const auto heads = server.heads();
  const std::vector<std::optional<std::string>> expected = {std::nullopt, "s1", "s1",
                                                            "s2",         "s2", "s2"};
  ASSERT_EQ(heads.size(), expected.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_EQ(streamable_session_of(heads[i]), expected[i]) << heads[i];
    EXPECT_TRUE(heads[i].starts_with("POST /mcp ")) << heads[i];
    for (const char* field : {"X-Api-Key: secret-value", "Content-Type: application/json",
                              "Accept: application/json, text/event-stream"}) {
      EXPECT_NE(heads[i].find(field), std::string::npos) << field << " in " << heads[i];
    }
  }
}

TEST_F(StreamableHttpTest, ReadsTheAnswerFromJsonOrEventStreamBodies) {
  const auto events = [](std::string type) {
    return LoopbackHttpServer::head(200, {"Content-Type: " + type}, std::nullopt);
  };
  struct Case {
    std::string name;
    std::vector<std::string> answer;
    std::optional<base::Json> result;  // else the error text begins with `error`
    std::string error = "";
    std::string error_end = "";
    McpErrorCause::Kind cause = McpErrorCause::Kind::None;
  };
  const std::vector<Case> cases = {
      {"json with charset",
       {LoopbackHttpServer::head(200, {"Content-Type: application/json; charset=utf-8"}, 41) +
        R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})"},
       base::Json{{"a", 1}}},
      {"no content type",
       {LoopbackHttpServer::head(200, {}, 41) + R"({"jsonrpc":"2.0","id":1,"result":{"a":2}})"},
       base::Json{{"a", 2}}},
      {"events past messages that are no answer",
       {events("text/event-stream; charset=utf-8"), ": ping\n\nevent: message\n\n",
        "data: not json\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"roots/list\"}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"t\":\"caf\xC3", "\xA9\"}}\n\n",
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"late\"}\n\n"},
       base::Json{{"t", "caf\xC3\xA9"}}},
      {"error answer in events",
       {events("text/event-stream"),
        "data: "
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"boom\"}}\n\n"},
       std::nullopt,
       "JSON-RPC error -32000: boom"},
      {"events without an answer",
       {events("text/event-stream"), "data: {}\n\n"},
       std::nullopt,
       "Transport error: SSE stream ended without JSON-RPC response",
       "",
       McpErrorCause::Kind::EndOfOutput},
      {"body that is not JSON",
       {LoopbackHttpServer::head(200, {}, 8) + "not json"},
       std::nullopt,
       "Transport error: Parse JSON response failed: ",
       " \xE2\x80\x94 raw: not json",
       McpErrorCause::Kind::Unreadable},
      {"accepted without a body",
       {LoopbackHttpServer::head(202, {}, 0)},
       std::nullopt,
       "Transport error: Parse JSON response failed: ",
       " \xE2\x80\x94 raw: ",
       McpErrorCause::Kind::Unreadable},
      {"a notification is no answer",
       {streamable_json(R"({"jsonrpc":"2.0","method":"notifications/message"})")},
       std::nullopt,
       "Transport error: Parse JSON response failed: a request or notification",
       "",
       McpErrorCause::Kind::Unreadable},
      {"status",
       {LoopbackHttpServer::head(500, {}, 0)},
       std::nullopt,
       "Transport error: HTTP request returned status: 500 Internal Server Error",
       "",
       McpErrorCause::Kind::HttpStatus},
  };
  for (const auto& c : cases) {
    StreamableScriptedServer server;
    server.queue(c.answer);
    StreamableHttpTransport transport(server.url(), kStreamableHeaders);
    auto answer = request(transport, 1);
    if (c.result) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
      EXPECT_EQ(answer->result.value_or(nullptr), *c.result) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      const std::string message = answer.error().message();
      EXPECT_TRUE(message.starts_with(c.error)) << c.name << ": " << message;
      EXPECT_TRUE(message.ends_with(c.error_end)) << c.name << ": " << message;
      EXPECT_EQ(message.find("secret-value"), std::string::npos) << c.name;
      EXPECT_EQ(answer.error().cause().kind, c.cause) << c.name;
    }
  }
}

// Refusals carry their status and challenge; a redirect to another origin
// is refused before anything reaches it, since the request carries a
// configured key; an answer that never ends fails at the cap instead of
// growing for the whole time limit, which is far above what any case takes.
TEST_F(StreamableHttpTest, RefusalsAndEndlessAnswersNameTheirCause) {
  using Kind = McpErrorCause::Kind;
  LoopbackHttpServer other([](int fd, const auto&) {
    LoopbackHttpServer::send_all(fd, streamable_json(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  });
  struct Case {
    std::string name;
    std::string head;
    std::string endless;  // sent over and over after the head, when not empty
    Kind kind;
    int status = 0;
    std::optional<std::string> www_authenticate = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"bearer challenge",
       LoopbackHttpServer::head(401, {R"(WWW-Authenticate: Bearer resource="x")"}, 0), "",
       Kind::HttpStatus, 401, R"(Bearer resource="x")"},
      {"unauthorised without a challenge", LoopbackHttpServer::head(401, {}, 0), "",
       Kind::HttpStatus, 401},
      {"redirect to another origin",
       LoopbackHttpServer::head(307, {"Location: " + other.url("/mcp")}, 0), "", Kind::Connect},
      {"endless JSON body",
       LoopbackHttpServer::head(200, {"Content-Type: application/json"}, std::nullopt),
       "[" + std::string(64 * 1024, ' '), Kind::TooLarge},
      {"endless event",
       LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt),
       "data: " + std::string(64 * 1024, 'a'), Kind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](int fd, const auto&) {
      LoopbackHttpServer::send_all(fd, c.head);
      if (!c.endless.empty()) LoopbackHttpServer::send_until_closed(fd, c.endless);
    });
    StreamableHttpTransport transport(server.url("/mcp"), kStreamableHeaders, 20s);
    auto answer = request(transport, 1);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().cause().kind, c.kind) << answer.error().message();
    EXPECT_EQ(answer.error().cause().status, c.status);
    EXPECT_EQ(answer.error().cause().www_authenticate, c.www_authenticate);
  }
  EXPECT_TRUE(other.heads().empty());
  StreamableHttpTransport refused(refused_url("/mcp"), kStreamableHeaders);
  auto answer = request(refused, 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().cause().kind, Kind::Connect);
  EXPECT_FALSE(answer.error().cause().detail.empty());
}

// A server that moved its endpoint: every redirect status is followed as
// HTTP says (307/308 repeat the POST with its body, 301/302/303 turn it into
// a GET), and a redirect loop ends at the hop bound.
TEST_F(StreamableHttpTest, RedirectsAreFollowedAsHttpSays) {
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{"moved":true}})";
  struct Case {
    int status;
    std::string location;   // as the server writes it
    std::string next_line;  // the request line of the second request
    bool body_kept;
  };
  const std::vector<Case> cases = {
      {307, "/mcp/", "POST /mcp/ HTTP/1.1", true},
      {308, "mcp/", "POST /mcp/ HTTP/1.1", true},
      {301, "/mcp/", "GET /mcp/ HTTP/1.1", false},
      {302, "/mcp/", "GET /mcp/ HTTP/1.1", false},
      {303, "/mcp/", "GET /mcp/ HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::mutex mu;
    std::vector<std::string> bodies;
    LoopbackHttpServer server([&](int fd, const LoopbackHttpServer::Request& r) {
      {
        std::lock_guard lock(mu);
        bodies.push_back(r.body);
      }
      if (r.index == 0) {
        LoopbackHttpServer::send_all(
            fd, LoopbackHttpServer::head(c.status, {"Location: " + c.location}, 0));
      } else {
        LoopbackHttpServer::send_all(fd, streamable_json(ok));
      }
    });
    StreamableHttpTransport transport(server.url("/mcp"), kStreamableHeaders, 20s);
    auto answer = request(transport, 1);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->result.value_or(nullptr), base::Json::parse(R"({"moved":true})"));
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[1].starts_with(c.next_line)) << heads[1];
    // The configured field goes along: the server is the same.
    EXPECT_NE(heads[1].find("X-Api-Key: secret-value"), std::string::npos);
    std::lock_guard lock(mu);
    EXPECT_EQ(bodies[1], c.body_kept ? bodies[0] : "");
    EXPECT_EQ(heads[1].find("Content-Type: application/json") != std::string::npos, c.body_kept);
  }

  LoopbackHttpServer loop([](int fd, const auto&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(307, {"Location: /mcp"}, 0));
  });
  StreamableHttpTransport looping(loop.url("/mcp"), kStreamableHeaders, 20s);
  auto looped = request(looping, 1);
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("Too many redirects"), std::string::npos)
      << looped.error().message();
  EXPECT_EQ(loop.heads().size(), static_cast<std::size_t>(kMaxRedirects + 1));
}

// Another origin gets the request only when nothing in it may be a secret:
// a bearer token or any configured field stops the redirect, with both
// origins named; the protocol's own fields do not.
TEST_F(StreamableHttpTest, ARedirectToAnotherOriginTakesNoCredentials) {
  LoopbackHttpServer other([](int fd, const auto&) {
    LoopbackHttpServer::send_all(fd, streamable_json(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  });
  LoopbackHttpServer server([&](int fd, const auto&) {
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(307, {"Location: " + other.url("/mcp")}, 0));
  });
  const std::vector<HeaderFields> carrying = {{{"Authorization", "Bearer secret-value"}},
                                              {{"x-api-key", "secret-value"}}};
  for (const auto& headers : carrying) {
    StreamableHttpTransport transport(server.url("/mcp"), headers, 20s);
    auto answer = request(transport, 1);
    ASSERT_FALSE(answer);
    const std::string message = answer.error().message();
    EXPECT_NE(message.find("not followed"), std::string::npos) << message;
    EXPECT_NE(message.find(*base::http::url_origin(other.url("/"))), std::string::npos) << message;
    EXPECT_EQ(message.find("secret-value"), std::string::npos) << message;
    auto notified = io_.run(transport.notify(JsonRpcRequest::notification("notifications/x")));
    EXPECT_FALSE(notified);
  }
  EXPECT_TRUE(other.heads().empty());

  StreamableHttpTransport plain(server.url("/mcp"), {}, 20s);
  EXPECT_TRUE(request(plain, 1));
  ASSERT_EQ(other.heads().size(), 1u);
  EXPECT_TRUE(other.heads()[0].starts_with("POST /mcp HTTP/1.1")) << other.heads()[0];
}

TEST_F(StreamableHttpTest, NotificationsIgnoreTheAnswerButNotAFailedSend) {
  {
    StreamableScriptedServer server;
    server.queue({LoopbackHttpServer::head(404, {}, 0)});
    StreamableHttpTransport transport(server.url(), kStreamableHeaders);
    EXPECT_TRUE(io_.run(transport.notify(JsonRpcRequest::notification("notifications/x"))));
  }
  StreamableHttpTransport transport(refused_url("/mcp"), kStreamableHeaders);
  auto notified = io_.run(transport.notify(JsonRpcRequest::notification("notifications/x")));
  ASSERT_FALSE(notified);
  EXPECT_TRUE(
      notified.error().message().starts_with("Transport error: Notification request failed: "))
      << notified.error().message();
  auto requested = request(transport, 1);
  ASSERT_FALSE(requested);
  EXPECT_TRUE(requested.error().message().starts_with("Transport error: HTTP request failed: "))
      << requested.error().message();
}

TEST_F(StreamableHttpTest, ARequestWaitsNoLongerThanItsLimit) {
  LoopbackHttpServer server([&](int fd, const auto&) {
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt));
    LoopbackHttpServer::wait_for_close(fd, 10s);
  });
  StreamableHttpTransport transport(server.url("/mcp"), kStreamableHeaders, 300ms);
  auto answer = request(transport, 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Transport error: Request timed out after 300 ms");
}

TEST_F(StreamableHttpTest, DrivesTheEverythingServerWithinItsSession) {
  EverythingServer server("streamableHttp");
  if (auto why = server.unavailable()) GTEST_SKIP() << *why;
  auto transport = std::make_shared<StreamableHttpTransport>(server.url("/mcp"), HeaderFields{});
  EXPECT_EQ(io_.run(quroui::testkit::everything_session(transport)), "");
  EXPECT_TRUE(transport->session_id());

  // The same request without the session id is refused by the server.
  StreamableHttpTransport sessionless(server.url("/mcp"), HeaderFields{});
  auto refused = request(sessionless, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Transport error: HTTP request returned status: 400 Bad Request");
  EXPECT_TRUE(request(*transport, 6)) << "the session goes on";
}

}  // namespace
}  // namespace quro::mcp
