// The /ws endpoint end to end: a real server in this process, the test
// support's WebSocket and HTTP clients.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "base/http_server.h"
#include "quroui_realtime/router.h"
#include "quroui_realtime/test_support.h"
#include "support/http_client.h"
#include "support/ws_client.h"

namespace quroui::realtime {
namespace {

namespace asio = boost::asio;
using quroui::testkit::HttpHeaders;
using quroui::testkit::WsClient;

// Bearer token, else the first subprotocol entry.
std::vector<std::string> test_extractor(const base::http::Headers& h) {
  if (auto auth = h.get("authorization"); auth && auth->starts_with("Bearer ")) {
    return {std::string(auth->substr(7))};
  }
  if (auto p = h.get("sec-websocket-protocol")) return {std::string(p->substr(0, p->find(',')))};
  return {};
}

class EndpointTest : public testing::Test {
 protected:
  void start(bool local_mode) {
    auto state = std::make_shared<WsHandlerState>();
    state->manager = manager_;
    state->router = std::make_shared<NoopMessageRouter>();
    state->origin_policy.local_mode = local_mode;
    if (local_mode) {
      state->extract_token = [](const base::http::Headers&) {
        return std::vector<std::string>{"local"};
      };
      state->verify_token = [](const std::string&) { return true; };
    } else {
      state->extract_token = test_extractor;
      state->verify_token = verify_;
      state->session_lapses_at = lapses_at_;
    }
    auto bound = base::http::HttpServer::bind(io_, "127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error();
    server_ = *bound;
    server_->start(std::make_shared<const base::http::Router>(ws_routes(state)));
    asio::co_spawn(io_, run_event_bridge(bus_->subscribe(), manager_), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) {
      asio::co_spawn(io_, server_->shutdown(std::chrono::milliseconds(500)), asio::use_future)
          .get();
    }
    bus_.reset();  // ends the bridge
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  WsClient open(const HttpHeaders& headers = {}) {
    return WsClient::connect(server_->port(), {.headers = headers});
  }

  // The next text frame, or the client's failure as the text.
  static std::string read_text(WsClient& ws) {
    auto frame = ws.read_text();
    return frame ? *frame : "<no frame: " + ws.error() + ">";
  }

  // Waits (at most 3 s) until `condition` holds.
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 300; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_for_clients(std::size_t n) {
    return eventually([&] { return manager_->client_count() == n; });
  }

  // The token check of remote mode; a test may replace it before start().
  TokenVerifier verify_ = [](const std::string& t) { return t == "good-token"; };
  // When a token lapses by itself; a test may set it before start().
  std::function<std::optional<std::chrono::system_clock::time_point>(const std::string&)>
      lapses_at_;
  testing_support::LogCapture logs_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<base::http::HttpServer> server_;
  std::shared_ptr<WebSocketManager> manager_ = std::make_shared<WebSocketManager>();
  std::unique_ptr<BroadcastEventBus> bus_ = std::make_unique<BroadcastEventBus>();
};

TEST_F(EndpointTest, RemoteModeRefusesMissingAndInvalidTokensOnTheOpenSocket) {
  start(false);
  struct Case {
    const char* authorization;  // nullptr: none
    const char* frame;
    const char* reason;
  };
  const Case cases[] = {
      {nullptr,
       R"({"name":"realtime.error","data":{"code":"REALTIME_AUTH_MISSING","details":{},)"
       R"("message":"Authentication is required.","recoverable":false}})",
       "authentication required"},
      {"Bearer forged",
       R"({"name":"realtime.error","data":{"code":"REALTIME_AUTH_EXPIRED","details":{},)"
       R"("message":"Authentication has expired.","recoverable":false}})",
       "authentication failed"},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    if (c.authorization) headers.emplace_back("authorization", c.authorization);
    auto ws = open(headers);
    ASSERT_TRUE(ws.upgraded()) << ws.error();
    EXPECT_EQ(read_text(ws), c.frame);
    // The close frame comes next, with nothing in between.
    EXPECT_FALSE(ws.read_text());
    ASSERT_TRUE(ws.close_frame()) << ws.error();
    EXPECT_EQ(ws.close_frame()->code, 1008);  // policy violation
    EXPECT_EQ(ws.close_frame()->reason, c.reason);
  }
  EXPECT_EQ(manager_->client_count(), 0u);
  EXPECT_TRUE(logs_.with_message("websocket connection established").empty());
}

TEST_F(EndpointTest, AuthenticatedClientsReceiveBusEventsAndRepliesStayPrivate) {
  start(false);
  auto a = WsClient::connect(server_->port(), {.subprotocol = "good-token"});
  ASSERT_TRUE(a.upgraded()) << a.error();
  EXPECT_EQ(a.handshake_response().header("sec-websocket-protocol"), "good-token");
  ASSERT_TRUE(wait_for_clients(1));  // a is conn-1
  auto b = open({{"authorization", "Bearer good-token"}});
  ASSERT_TRUE(b.upgraded()) << b.error();
  ASSERT_TRUE(wait_for_clients(2));

  // "pong" gets no answer: the next frame a sees is the reply to its request.
  ASSERT_TRUE(a.send_text(R"({"name":"pong","data":null})"));
  ASSERT_TRUE(
      a.send_text(R"({"name":"subscribe-show-open","data":{"id":"q","data":{"properties":[]}}})"));
  EXPECT_EQ(read_text(a),
            R"({"name":"show-open-request","data":{"id":"q","isFileMode":false,"properties":[]}})");

  bus_->broadcast(api_types::WsMessage::make("conversation.listChanged", base::Json{{"id", "c1"}}));
  const std::string expected = R"({"name":"conversation.listChanged","data":{"id":"c1"}})";
  EXPECT_EQ(read_text(a), expected);
  EXPECT_EQ(read_text(b), expected);  // b never saw a's reply

  a.close(1000);
  EXPECT_TRUE(wait_for_clients(1));
  ASSERT_TRUE(
      eventually([&] { return logs_.with_message("websocket connection closed").size() == 1; }));
  auto closed = logs_.with_message("websocket connection closed");
  EXPECT_EQ(closed[0].fields["conn_id"], "conn-1");
}

// A session that ends (its token revoked) ends its open sockets: the
// client is told, the socket closes within a second and nothing broadcast
// afterwards reaches it; other sessions' sockets go on.
TEST_F(EndpointTest, ASocketWhoseSessionEndedIsToldAndClosed) {
  std::mutex revoked_mu;
  std::set<std::string> revoked;
  verify_ = [&](const std::string& t) {
    std::lock_guard lock(revoked_mu);
    return t.starts_with("good") && !revoked.contains(t);
  };
  start(false);
  auto ended = open({{"authorization", "Bearer good-a"}});
  ASSERT_TRUE(ended.upgraded()) << ended.error();
  ASSERT_TRUE(wait_for_clients(1));
  auto kept = open({{"authorization", "Bearer good-b"}});
  ASSERT_TRUE(kept.upgraded()) << kept.error();
  ASSERT_TRUE(wait_for_clients(2));

  EXPECT_EQ(manager_->end_lapsed_sessions(), 0u);  // nothing ended yet
  {
    std::lock_guard lock(revoked_mu);
    revoked.insert("good-a");
  }
  EXPECT_EQ(manager_->end_lapsed_sessions(), 1u);
  // Already out of the registry: this broadcast reaches `kept` only.
  bus_->broadcast(api_types::WsMessage::make("conversation.listChanged", base::Json{{"id", "c2"}}));

  const auto start_wait = std::chrono::steady_clock::now();
  EXPECT_EQ(read_text(ended),
            R"({"name":"realtime.error","data":{"code":"REALTIME_AUTH_EXPIRED","details":{},)"
            R"("message":"Authentication has expired.","recoverable":false}})");
  EXPECT_FALSE(ended.read_text(std::chrono::seconds(1)));
  ASSERT_TRUE(ended.close_frame()) << ended.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start_wait, std::chrono::seconds(1));
  EXPECT_EQ(ended.close_frame()->code, 1008);
  EXPECT_EQ(ended.close_frame()->reason, "session ended");

  EXPECT_EQ(read_text(kept), R"({"name":"conversation.listChanged","data":{"id":"c2"}})");
  EXPECT_TRUE(wait_for_clients(1));
  EXPECT_TRUE(kept.is_open());
}

// A token that expires while its socket is open ends the socket as a
// logout does, without anyone revoking anything: told, closed, and given
// nothing broadcast afterwards. A socket closed before its token lapses
// leaves nothing behind that fires later.
TEST_F(EndpointTest, ASocketEndsWhenItsTokenLapses) {
  const auto lapse = std::chrono::system_clock::now() + std::chrono::milliseconds(300);
  verify_ = [lapse](const std::string& t) {
    return t == "good-forever" ||
           (t.starts_with("good-") && std::chrono::system_clock::now() < lapse);
  };
  lapses_at_ =
      [lapse](const std::string& t) -> std::optional<std::chrono::system_clock::time_point> {
    if (t == "good-forever") return std::nullopt;
    return lapse;
  };
  start(false);
  {
    auto gone = open({{"authorization", "Bearer good-closed-early"}});
    ASSERT_TRUE(gone.upgraded()) << gone.error();
    ASSERT_TRUE(wait_for_clients(1));
    gone.close(1000);
    ASSERT_TRUE(wait_for_clients(0));
  }
  auto lapsing = open({{"authorization", "Bearer good-lapsing"}});
  ASSERT_TRUE(lapsing.upgraded()) << lapsing.error();
  auto kept = open({{"authorization", "Bearer good-forever"}});
  ASSERT_TRUE(kept.upgraded()) << kept.error();
  ASSERT_TRUE(wait_for_clients(2));

  EXPECT_EQ(read_text(lapsing),
            R"({"name":"realtime.error","data":{"code":"REALTIME_AUTH_EXPIRED","details":{},)"
            R"("message":"Authentication has expired.","recoverable":false}})");
  EXPECT_GE(std::chrono::system_clock::now(), lapse);
  EXPECT_FALSE(lapsing.read_text(std::chrono::seconds(1)));
  ASSERT_TRUE(lapsing.close_frame()) << lapsing.error();
  EXPECT_EQ(lapsing.close_frame()->code, 1008);
  EXPECT_EQ(lapsing.close_frame()->reason, "session ended");
  ASSERT_TRUE(wait_for_clients(1));

  bus_->broadcast(api_types::WsMessage::make("conversation.listChanged", base::Json{{"id", "c3"}}));
  EXPECT_EQ(read_text(kept), R"({"name":"conversation.listChanged","data":{"id":"c3"}})");
  EXPECT_TRUE(kept.is_open());
}

TEST_F(EndpointTest, SeveralSubprotocolsAreNotEchoed) {
  start(false);
  auto ws = WsClient::connect(server_->port(), {.subprotocol = "good-token, chat"});
  ASSERT_TRUE(ws.upgraded()) << ws.error();
  EXPECT_EQ(ws.handshake_response().header("sec-websocket-protocol"), "");
  ASSERT_TRUE(wait_for_clients(1));  // the first entry still authenticated it
}

TEST_F(EndpointTest, LocalModeAcceptsWithoutCredentialsButNotForeignPages) {
  start(true);
  auto ws = open();
  ASSERT_TRUE(ws.upgraded()) << ws.error();
  ASSERT_TRUE(wait_for_clients(1));
  EXPECT_TRUE(eventually(
      [&] { return logs_.with_message("websocket connection established").size() == 1; }));
  ASSERT_TRUE(ws.send_text("[1,2,3]"));
  EXPECT_NE(read_text(ws).find("REALTIME_INVALID_MESSAGE"), std::string::npos);

  for (const auto& [name, value] :
       HttpHeaders{{"origin", "https://evil.example"}, {"host", "attacker.example"}}) {
    auto refused = open({{name, value}});
    EXPECT_FALSE(refused.upgraded()) << name;
    EXPECT_EQ(refused.handshake_response().status, 403) << name;
  }
  EXPECT_EQ(manager_->client_count(), 1u);
}

// A client whose send loop cannot run while two stream pieces more than its
// queue holds are published: it then reads the 64 accepted frames, one
// notice, and later events.
TEST_F(EndpointTest, ClientThatFellBehindIsToldOnceWhereItsFeedSkipped) {
  start(true);
  auto ws = open();
  ASSERT_TRUE(ws.upgraded()) << ws.error();
  ASSERT_TRUE(wait_for_clients(1));

  constexpr int kPublished = static_cast<int>(kOutboundQueueCapacity) + 2;
  {
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    std::latch parked(static_cast<std::ptrdiff_t>(threads_.size()));
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      asio::post(io_, [&parked, gate] {
        parked.count_down();
        gate.wait();
      });
    }
    parked.wait();  // no send loop runs now
    for (int seq = 0; seq < kPublished; ++seq) {
      manager_->broadcast_all(api_types::WsMessage::make(
          "message.stream", base::Json{{"seq", seq}, {"type", "content"}}));
    }
    open_gate.set_value();
  }
  auto warnings = logs_.with_message("outbound channel full, broadcast message dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["conn_id"], "conn-1");

  for (int seq = 0; seq < kPublished - 2; ++seq) {
    ASSERT_EQ(read_text(ws),
              fmt::format(R"({{"name":"message.stream","data":{{"seq":{},"type":"content"}}}})", seq));
  }
  EXPECT_EQ(read_text(ws), *backpressure_notice());
  ASSERT_TRUE(eventually([&] { return !logs_.with_message("backpressure notice sent").empty(); }));
  auto sent = logs_.with_message("backpressure notice sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields["conn_id"], "conn-1");
  EXPECT_EQ(sent[0].fields["dropped"], 2);

  bus_->broadcast(api_types::WsMessage::make("after", base::Json::object()));
  EXPECT_EQ(read_text(ws), R"({"name":"after","data":{}})");
}

// A client on a link that carries little (a small receive buffer it does
// not read) and one that reads everything, while answers stream: the slow
// one's backlog stays where its queue sees it, so its feed skips with the
// notice before its socket takes megabytes, and the turn's end reaches it
// after the notice. The fast one gets every piece and no notice.
TEST_F(EndpointTest, ASlowClientIsToldOfItsGapWhileAFastOneGetsEveryPiece) {
  start(true);
  auto fast = open();
  ASSERT_TRUE(fast.upgraded()) << fast.error();
  ASSERT_TRUE(wait_for_clients(1));
  const int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  const int small_buffer = 16 << 10;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string upgrade = fmt::format(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
      "13\r\n\r\n",
      server_->port());
  ASSERT_EQ(::write(slow, upgrade.data(), upgrade.size()), static_cast<ssize_t>(upgrade.size()));
  ASSERT_TRUE(wait_for_clients(2));

  // The fast client reads on its own thread; the publisher keeps within a
  // few pieces of it, so only the slow client can fall behind.
  std::mutex mu;
  std::condition_variable progressed;
  int fast_pieces = 0;
  bool fast_saw_notice = false;
  bool fast_saw_end = false;
  std::thread fast_reader([&] {
    for (;;) {
      auto frame = fast.read_text();
      std::lock_guard lock(mu);
      if (!frame) break;
      if (*frame == *backpressure_notice()) fast_saw_notice = true;
      if (frame->find(R"("type":"content")") != std::string::npos) ++fast_pieces;
      if (frame->find(R"("type":"finish")") != std::string::npos) fast_saw_end = true;
      progressed.notify_all();
      if (fast_saw_end) break;
    }
    progressed.notify_all();
  });

  // 2 MiB of pieces at most: several times what the slow client's queue,
  // send loop and socket hold together once the socket's unsent bytes are
  // bounded, and far less than the system would buffer for it otherwise.
  constexpr int kMostPieces = 512;
  const std::string text(4096, 'x');
  const auto slow_dropped = [&] {
    for (const auto& w : logs_.with_message("outbound channel full, broadcast message dropped")) {
      if (w.fields["conn_id"] == "conn-2") return true;
    }
    return false;
  };
  int published = 0;
  bool dropped = false;
  while (published < kMostPieces && !dropped) {
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(progressed.wait_for(lock, std::chrono::seconds(30), [&] {
        return fast_pieces >= published - 8 || fast_saw_end;
      }));
    }
    bus_->broadcast(api_types::WsMessage::make(
        "message.stream", base::Json{{"type", "content"}, {"seq", published}, {"data", text}}));
    ++published;
    dropped = slow_dropped();
  }
  // The bridge may drop for the slow client just after the last piece.
  if (!dropped) dropped = eventually(slow_dropped);
  bus_->broadcast(api_types::WsMessage::make("message.stream",
                                             base::Json{{"type", "finish"}, {"seq", published}}));
  fast_reader.join();
  EXPECT_TRUE(dropped) << "no gap for the slow client after " << published << " pieces";
  EXPECT_TRUE(fast_saw_end);
  EXPECT_FALSE(fast_saw_notice);
  EXPECT_EQ(fast_pieces, published);

  // The slow client now reads all it was sent: the notice, then the end.
  std::string seen;
  std::size_t notice_at = std::string::npos;
  std::size_t end_at = std::string::npos;
  std::vector<char> buffer(1 << 16);
  while (end_at == std::string::npos) {
    pollfd ready{.fd = slow, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 30'000) != 1) break;
    const ssize_t n = ::read(slow, buffer.data(), buffer.size());
    if (n <= 0) break;
    seen.append(buffer.data(), static_cast<std::size_t>(n));
    notice_at = seen.find(*backpressure_notice());
    end_at = seen.find(R"("type":"finish")");
  }
  ::close(slow);
  ASSERT_NE(end_at, std::string::npos) << "the slow client never got the turn's end";
  ASSERT_NE(notice_at, std::string::npos) << "the slow client got no gap notice";
  EXPECT_LT(notice_at, end_at);
}

TEST_F(EndpointTest, PlainRequestsAreRefusedWithoutUpgrading) {
  start(false);
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       400},
      {"GET /ws HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 426},
  };
  for (const auto& c : cases) {
    auto res = quroui::testkit::http_exchange(server_->port(), c.request);
    EXPECT_EQ(res.status, c.status) << c.request << res.body;
  }
}

}  // namespace
}  // namespace quroui::realtime
