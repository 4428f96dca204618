#include "base/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "support/ws_client.h"

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Task<HttpResponse> text(std::string body) {
  HttpResponse r;
  r.headers.emplace_back("content-type", "text/plain");
  r.body = std::move(body);
  co_return r;
}

// A server on 127.0.0.1 with an ephemeral port, run by two threads.
class ServerFixture : public testing::Test {
 protected:
  void start(Router router, ServerOptions options = {}) {
    auto bound = HttpServer::bind(io_, "127.0.0.1", 0, options);
    ASSERT_TRUE(bound) << bound.error();
    server_ = *bound;
    server_->start(std::make_shared<const Router>(std::move(router)));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) shutdown(std::chrono::milliseconds(500));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void shutdown(std::chrono::milliseconds limit) {
    if (!server_) return;
    auto fut = asio::co_spawn(io_, server_->shutdown(limit), asio::use_future);
    fut.get();
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }

  static bhttp::response<bhttp::string_body> roundtrip(tcp::socket& s,
                                                       bhttp::request<bhttp::string_body> req) {
    req.set(bhttp::field::host, "127.0.0.1");
    req.prepare_payload();
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context client_io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpServer> server_;
};

TEST_F(ServerFixture, KeepAliveHeadAndExceptions) {
  Router router;
  router.get("/hello/{name}",
             [](Request& r) { return text("hi " + std::string(r.param("name"))); });
  router.get("/boom", [](Request&) -> Task<HttpResponse> {
    throw std::runtime_error("boom");
    co_return HttpResponse{};
  });
  start(std::move(router));
  auto s = connect();
  auto a = roundtrip(s, {bhttp::verb::get, "/hello/a", 11});
  auto b = roundtrip(s, {bhttp::verb::get, "/hello/b", 11});  // same connection
  EXPECT_EQ(a.body(), "hi a");
  EXPECT_EQ(b.body(), "hi b");
  EXPECT_TRUE(b.keep_alive());

  bhttp::request<bhttp::string_body> head{bhttp::verb::head, "/hello/abc", 11};
  head.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, head);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a HEAD answer has no body
  bhttp::read(s, buf, parser);
  EXPECT_EQ(parser.get()[bhttp::field::content_length], "6");

  auto boom = roundtrip(s, {bhttp::verb::get, "/boom", 11});
  EXPECT_EQ(boom.result_int(), 500);
}

TEST_F(ServerFixture, AnAnswerAskingToCloseEndsItsConnection) {
  Router router;
  router.get("/last", [](Request&) -> Task<HttpResponse> {
    HttpResponse r;
    r.headers.emplace_back("Connection", "keep-alive, Close");
    r.body = "bye";
    co_return r;
  });
  start(std::move(router));
  auto s = connect();
  auto res = roundtrip(s, {bhttp::verb::get, "/last", 11});
  EXPECT_EQ(res.body(), "bye");
  EXPECT_FALSE(res.keep_alive());
  char byte = 0;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the server closed the connection";
}

TEST_F(ServerFixture, BodyLimitsPerRoute) {
  Router router;
  auto echo = [](Request& r) {
    return text((r.body_over_limit ? "over:" : "ok:") + std::to_string(r.body.size()));
  };
  router.post("/small", echo);
  router.post("/big", echo, RouteOptions{4096});
  ServerOptions options;
  options.default_body_limit = 1024;
  start(std::move(router), options);

  struct Case {
    const char* target;
    std::size_t size;
    bool chunked;
    const char* answer;
    bool keep_alive;
  };
  const Case cases[] = {
      {"/small", 1024, false, "ok:1024", true},
      {"/small", 1025, false, "over:0", false},  // refused from its length, unread
      {"/small", 3000, true, "over", false},     // chunked: stops at the limit
      {"/big", 3000, false, "ok:3000", true},
      {"/big", 5000, false, "over:0", false},
  };
  for (const auto& c : cases) {
    auto s = connect();
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, c.target, 11};
    req.body() = std::string(c.size, 'x');
    if (c.chunked) req.chunked(true);
    req.set(bhttp::field::host, "127.0.0.1");
    if (!c.chunked) req.prepare_payload();
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_TRUE(res.body().starts_with(c.answer))
        << c.target << " " << c.size << ": " << res.body();
    EXPECT_EQ(res.keep_alive(), c.keep_alive) << c.target << " " << c.size;
  }
}

TEST_F(ServerFixture, WebSocketUpgradeEchoesAndShutdownClosesIt) {
  Router router;
  router.get("/ws", [](Request&) -> Task<HttpResponse> {
    HttpResponse r;
    r.headers.emplace_back("sec-websocket-protocol", "chat");
    r.upgrade = [](std::shared_ptr<WebSocket> ws) -> Task<void> {
      while (auto msg = co_await ws->read()) {
        if (!co_await ws->write_text("echo:" + msg->data + ":" + ws->subprotocol())) break;
      }
    };
    co_return r;
  });
  start(std::move(router));

  auto ws = quroui::testkit::WsClient::connect(server_->port(), {.subprotocol = "chat"});
  ASSERT_TRUE(ws.upgraded()) << ws.error();
  ASSERT_TRUE(ws.send_text("hi"));
  EXPECT_EQ(ws.read_text(), "echo:hi:chat");

  // A WebSocket does not hold the shutdown: it gets 1001 and closes, well
  // before the drain limit (the test would otherwise wait out the limit).
  auto client = std::async(std::launch::async, [&ws] {
    // The close frame is the next frame.
    return ws.read_text(std::chrono::seconds(30)) ? std::nullopt : ws.close_frame();
  });
  shutdown(std::chrono::seconds(60));
  auto close = client.get();
  ASSERT_TRUE(close) << ws.error();
  EXPECT_EQ(close->code, 1001);  // going away
  EXPECT_EQ(server_->connection_count(), 0u);
}

// A message over the limit is refused with 1009 while its sender is still
// sending it; the rest is read and dropped until the sender is through, for
// as long as that takes (here longer than a few seconds), so that the sender
// then reads the close frame instead of a reset.
TEST_F(ServerFixture, AWebSocketStillSendingARefusedMessageGetsTheCloseFrame) {
  Router router;
  router.get("/ws", [](Request&) -> Task<HttpResponse> {
    HttpResponse r;
    r.upgrade = [](std::shared_ptr<WebSocket> ws) -> Task<void> {
      ws->set_read_limit(1024);
      while (co_await ws->read()) {
      }
    };
    co_return r;
  });
  start(std::move(router));

  boost::beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  const std::string piece(64 * 1024, 'x');
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  while (std::chrono::steady_clock::now() < until) {
    ws.write_some(false, asio::buffer(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ws.write_some(true, asio::buffer(piece));
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, boost::beast::websocket::close_code::too_big);
}

TEST_F(ServerFixture, WebSocketBatchArrivesWholeAndInOrder) {
  // A batch much larger than a packet, a small frame last, then a batch of
  // one: each frame arrives intact and in order.
  const std::string big(200 * 1024, 'x');
  Router router;
  router.get("/ws", [&big](Request&) -> Task<HttpResponse> {
    HttpResponse r;
    r.upgrade = [&big](std::shared_ptr<WebSocket> ws) -> Task<void> {
      while (auto msg = co_await ws->read()) {
        std::vector<std::shared_ptr<const std::string>> batch;
        if (msg->data == "one") {
          batch.push_back(std::make_shared<const std::string>("alone"));
        } else {
          for (const char* text : {"a", "b"})
            batch.push_back(std::make_shared<const std::string>(text));
          batch.push_back(std::make_shared<const std::string>(big));
          batch.push_back(std::make_shared<const std::string>("z"));
        }
        if (!co_await ws->write_texts(batch)) break;
      }
    };
    co_return r;
  });
  start(std::move(router));

  auto ws = quroui::testkit::WsClient::connect(server_->port(), {});
  ASSERT_TRUE(ws.upgraded()) << ws.error();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ws.send_text("many"));
    EXPECT_EQ(ws.read_text(), "a");
    EXPECT_EQ(ws.read_text(), "b");
    EXPECT_EQ(ws.read_text(), big);
    EXPECT_EQ(ws.read_text(), "z");
    ASSERT_TRUE(ws.send_text("one"));
    EXPECT_EQ(ws.read_text(), "alone");
  }
}

constexpr int kPingedBatches = 12;

// Frame `i` of batch `batch`: mostly large frames, with small ones between.
std::string pinged_frame(int batch, int i) {
  const std::size_t size = i % 2 == 0 ? (1u << 20) + 7 * batch + i : 3 + i;
  return fmt::format("{}:{}:", batch, i) +
         std::string(size, static_cast<char>('a' + (batch + i) % 26));
}

// The handler goes on reading while these batches go out, as the /ws
// endpoint's send loop does beside its reader: the pings are read, and
// ponged, in the middle of a batch. Spawned on its own, it refers to nothing
// of the test's, which may be gone before it ends.
Task<void> send_pinged_batches(std::shared_ptr<WebSocket> ws) {
  for (int b = 0; b < kPingedBatches; ++b) {
    std::vector<std::shared_ptr<const std::string>> batch;
    for (int i = 0; i < 8; ++i)
      batch.push_back(std::make_shared<const std::string>(pinged_frame(b, i)));
    if (!co_await ws->write_texts(batch)) co_return;
  }
}

// The client pings throughout batches far larger than the socket takes at
// once: a pong Beast sends never lands inside a frame under way, and every
// frame, pong and message, arrives whole and in order.
TEST_F(ServerFixture, PongsSentDuringLargeBatchesNeverSplitAFrame) {
  Router router;
  router.get("/ws", [](Request&) -> Task<HttpResponse> {
    HttpResponse r;
    r.upgrade = [](std::shared_ptr<WebSocket> ws) -> Task<void> {
      while (auto msg = co_await ws->read()) {
        if (msg->data == "burst") {
          asio::co_spawn(co_await asio::this_coro::executor, send_pinged_batches(ws),
                         asio::detached);
        } else if (msg->data == "end?") {
          if (!co_await ws->write_text("end")) break;
        }
      }
    };
    co_return r;
  });
  start(std::move(router));

  namespace bws = boost::beast::websocket;
  bws::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  int pongs = 0;
  ws.control_callback([&](bws::frame_type kind, boost::beast::string_view) {
    if (kind == bws::frame_type::pong) ++pongs;
  });
  ws.write(asio::buffer(std::string("burst")));

  int pings = 0;
  bool frames_read = false;
  bool pinger_done = false;
  bool received_all = false;
  std::string failure;
  // Cancelled once the pinger has stopped, with no ping of its under way.
  asio::steady_timer pinger_stopped(client_io_, asio::steady_timer::time_point::max());
  const auto read_one = [&]() -> asio::awaitable<std::optional<std::string>> {
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      failure = "read failed: " + ec.message();
      co_return std::nullopt;
    }
    co_return boost::beast::buffers_to_string(buffer.data());
  };
  asio::co_spawn(
      client_io_,
      [&]() -> asio::awaitable<void> {
        for (int b = 0; b < kPingedBatches; ++b) {
          for (int i = 0; i < 8; ++i) {
            auto text = co_await read_one();
            if (!text) co_return;
            if (*text != pinged_frame(b, i)) {
              failure = fmt::format("frame {}:{} came wrong ({} bytes)", b, i, text->size());
              co_return;
            }
          }
        }
        // The last ping's pong comes before the answer to this.
        frames_read = true;
        if (!pinger_done) co_await pinger_stopped.async_wait(asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await ws.async_write(asio::buffer(std::string("end?")),
                                               asio::as_tuple(asio::use_awaitable));
        if (ec) {
          failure = "write failed: " + ec.message();
          co_return;
        }
        auto end = co_await read_one();
        if (!end) co_return;
        if (*end != "end") failure = "the last message came wrong: " + end->substr(0, 40);
        received_all = failure.empty();
      },
      asio::detached);
  asio::co_spawn(
      client_io_,
      [&]() -> asio::awaitable<void> {
        // A ping whenever the last one's write is through, until the frames
        // are all read.
        asio::steady_timer pause(client_io_);
        while (failure.empty() && !frames_read && pings < 2000) {
          auto [ec] =
              co_await ws.async_ping(bws::ping_data("p"), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          ++pings;
          pause.expires_after(std::chrono::microseconds(200));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        pinger_done = true;
        pinger_stopped.cancel();
      },
      asio::detached);
  client_io_.run();
  ASSERT_TRUE(received_all) << failure;
  EXPECT_GT(pings, 0);
  EXPECT_EQ(pongs, pings);
}

TEST_F(ServerFixture, ShutdownLetsRequestsInFlightFinish) {
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  Router router;
  router.get("/slow", [&entered](Request&) -> Task<HttpResponse> {
    entered.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_return co_await text("done");
  });
  start(std::move(router));
  auto idle = connect();  // an idle keep-alive connection closes at once
  auto busy = connect();
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/slow", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(busy, req);
  entered_future.wait();
  auto done = std::async(std::launch::async, [this] { shutdown(std::chrono::milliseconds(3000)); });
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(busy, buf, res);
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());
  done.get();
  char c;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // The listener is closed.
  tcp::socket late(client_io_);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), ec);
  EXPECT_TRUE(ec);
}

// Served early, a server answers what the early router has at once; the
// rest waits for the full tree and is read with its body limit.
TEST_F(ServerFixture, EarlyRoutesAnswerAtOnceAndTheRestWaitsForTheFullTree) {
  auto early = std::make_shared<Router>();
  early->get("/health", [](Request&) { return text("early"); });
  ServerOptions options;
  options.default_body_limit = 1024;
  auto bound = HttpServer::bind(io_, "127.0.0.1", 0, options);
  ASSERT_TRUE(bound) << bound.error();
  server_ = *bound;
  server_->start_early(early);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

  // Over the default limit, within the full tree's route limit.
  auto upload = std::async(std::launch::async, [this] {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/upload", 11};
    req.body() = std::string(2000, 'x');
    return roundtrip(s, std::move(req));
  });
  auto s = connect();
  EXPECT_EQ(roundtrip(s, {bhttp::verb::get, "/health", 11}).body(), "early");

  Router full;
  full.get("/health", [](Request&) { return text("full"); });
  full.post(
      "/upload",
      [](Request& r) {
        return text((r.body_over_limit ? "over:" : "ok:") + std::to_string(r.body.size()));
      },
      RouteOptions{4096});
  server_->start(std::make_shared<const Router>(std::move(full)));
  EXPECT_EQ(upload.get().body(), "ok:2000");
  EXPECT_EQ(roundtrip(s, {bhttp::verb::get, "/health", 11}).body(), "full");
  auto late = connect();
  EXPECT_EQ(roundtrip(late, {bhttp::verb::get, "/health", 11}).body(), "full");
}

// A shutdown before the full tree came answers the waiting request 503 and
// leaves no connection behind. Whether the pipelined request was read
// before the shutdown closed its idle connection is a race no client can
// see, so servers are started until one has read it; every outcome must be
// the 503 or that close, never a hang nor another answer.
TEST_F(ServerFixture, ShutdownBeforeTheFullTreeAnswersTheWaitingRequests) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    auto early = std::make_shared<Router>();
    early->get("/health", [](Request&) { return text("early"); });
    auto bound = HttpServer::bind(io_, "127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error();
    server_ = *bound;
    server_->start_early(early);

    // Pipelined: once /health is answered the server reads the next request,
    // which then waits for the full tree.
    auto s = connect();
    const std::string both =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /conversations HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(both));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> first;
    bhttp::read(s, buf, first);
    EXPECT_EQ(first.body(), "early");
    shutdown(std::chrono::milliseconds(3000));
    EXPECT_EQ(server_->connection_count(), 0u) << "a waiting request held its connection";
    bhttp::response<bhttp::string_body> second;
    boost::system::error_code ec;
    bhttp::read(s, buf, second, ec);
    if (ec) {
      EXPECT_EQ(ec, bhttp::error::end_of_stream) << ec.message();
      continue;
    }
    EXPECT_EQ(second.result_int(), 503);
    EXPECT_FALSE(second.keep_alive());
    answered = true;
  }
  EXPECT_TRUE(answered) << "no server read the waiting request before its shutdown";
}

// A handler that would wait a day. Whether it was cancelled shows in its
// cleanup, which outlives the fixture's server.
struct Waiting {
  std::promise<void> entered;
  std::promise<void> cleaned_up;
  std::atomic<bool> answered{false};
};

TEST_F(ServerFixture, RouteOptedInIsCancelledWhenItsClientLeaves) {
  struct Case {
    const char* name;
    bool opt_in;
    bool cancelled;
  };
  const Case cases[] = {
      {"opted in", true, true},
      {"default", false, false},
  };
  auto states = std::make_shared<std::vector<std::shared_ptr<Waiting>>>();
  Router router;
  for (const auto& c : cases) {
    auto state = std::make_shared<Waiting>();
    states->push_back(state);
    router.get(
        std::string("/wait/") + (c.opt_in ? "in" : "out"),
        [state](Request&) -> Task<HttpResponse> {
          struct Cleanup {
            std::shared_ptr<Waiting> state;
            ~Cleanup() { state->cleaned_up.set_value(); }
          } cleanup{state};
          state->entered.set_value();
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
          co_await t.async_wait(asio::use_awaitable);
          state->answered = true;
          co_return co_await text("late");
        },
        RouteOptions{.cancel_on_disconnect = c.opt_in});
  }
  router.get(
      "/brief",
      [](Request&) -> Task<HttpResponse> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
        co_return co_await text("ok");
      },
      RouteOptions{.cancel_on_disconnect = true});
  start(std::move(router));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Waiting& state = *(*states)[i];
    auto s = connect();
    bhttp::request<bhttp::string_body> req{bhttp::verb::get,
                                           std::string("/wait/") + (c.opt_in ? "in" : "out"), 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req);
    state.entered.get_future().wait();
    s.close();
    auto cleaned = state.cleaned_up.get_future();
    // A cancelled handler is cleaned up soon; one left running is given a
    // second to show that it is not.
    const auto outcome = cleaned.wait_for(c.cancelled ? std::chrono::milliseconds(30000)
                                                      : std::chrono::milliseconds(1000));
    EXPECT_EQ(outcome == std::future_status::ready, c.cancelled);
    EXPECT_FALSE(state.answered);
  }

  // A client that stays, even one that sends its next request before the
  // first answer, is answered every time.
  auto s = connect();
  std::string brief = "GET /brief HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(brief + brief));
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 2; ++i) {
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.body(), "ok");
  }
}

// A streamed answer whose producer writes the given pieces and returns.
HttpResponse streamed_pieces(std::vector<std::string> pieces) {
  HttpResponse res;
  res.headers.emplace_back("content-type", "text/event-stream");
  res.body_producer = [pieces = std::move(pieces)](BodySink& sink) -> Task<void> {
    for (const auto& piece : pieces) {
      if (!co_await sink.write(piece)) co_return;
    }
  };
  return res;
}

// Everything a client reads on `s` until the read fails, and how it failed.
std::string read_until_closed(tcp::socket& s, boost::system::error_code& ec) {
  std::string raw;
  for (;;) {
    char block[4096];
    const std::size_t n = s.read_some(asio::buffer(block), ec);
    raw.append(block, n);
    if (ec) break;
  }
  return raw;
}

TEST_F(ServerFixture, StreamedBodyIsChunkedOnHttp11AndCloseDelimitedOnHttp10) {
  Router router;
  router.get("/stream", [](Request&) -> Task<HttpResponse> {
    co_return streamed_pieces({"event: a\n", "", "data: {}\n\n"});
  });
  router.get("/next", [](Request&) { return text("next"); });
  start(std::move(router));

  // HTTP/1.1: chunked, and the connection serves the next request.
  auto s = connect();
  auto streamed = roundtrip(s, {bhttp::verb::get, "/stream", 11});
  EXPECT_EQ(streamed.body(), "event: a\ndata: {}\n\n");
  EXPECT_TRUE(streamed.chunked());
  EXPECT_EQ(streamed[bhttp::field::content_type], "text/event-stream");
  EXPECT_EQ(roundtrip(s, {bhttp::verb::get, "/next", 11}).body(), "next");

  // HTTP/1.0 has no chunks: the body runs until the server closes.
  auto old = connect();
  asio::write(old, asio::buffer(std::string("GET /stream HTTP/1.0\r\nHost: h\r\n\r\n")));
  boost::system::error_code ec;
  const std::string raw = read_until_closed(old, ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nevent: a\ndata: {}\n\n")) << raw;
}

TEST_F(ServerFixture, StreamedBodyOfKnownLengthIsSentWithItsLength) {
  Router router;
  // Announced 6 bytes: sent whole, short, or past the length.
  const struct {
    const char* path;
    std::vector<std::string> pieces;
  } producers[] = {
      {"/whole", {"abc", "", "def"}},
      {"/short", {"abc"}},
      {"/long", {"abc", "defgh"}},
  };
  for (const auto& p : producers) {
    router.get(p.path, [pieces = p.pieces](Request&) -> Task<HttpResponse> {
      HttpResponse res = streamed_pieces(pieces);
      res.body_length = 6;
      co_return res;
    });
  }
  router.get("/next", [](Request&) { return text("next"); });
  start(std::move(router));

  // Whole, on HTTP/1.1 and HTTP/1.0 alike: a plain body with its length,
  // and the connection serves the next request.
  for (unsigned version : {11u, 10u}) {
    SCOPED_TRACE(version);
    auto s = connect();
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/whole", version};
    req.set(bhttp::field::host, "127.0.0.1");
    req.keep_alive(true);
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.body(), "abcdef");
    EXPECT_FALSE(res.chunked());
    EXPECT_EQ(res[bhttp::field::content_length], "6");
    EXPECT_EQ(res[bhttp::field::content_type], "text/event-stream");
    bhttp::request<bhttp::empty_body> next{bhttp::verb::get, "/next", version};
    next.set(bhttp::field::host, "127.0.0.1");
    next.keep_alive(true);
    bhttp::write(s, next);
    bhttp::response<bhttp::string_body> after;
    bhttp::read(s, buf, after);
    EXPECT_EQ(after.body(), "next");
  }

  // A producer that falls short or runs over: the client gets the head
  // with the announced length, never a byte past it, and then the close,
  // so the body cannot pass for whole.
  const struct {
    const char* path;
    const char* tail;
  } broken[] = {{"/short", "\r\n\r\nabc"}, {"/long", "\r\n\r\nabc"}};
  for (const auto& b : broken) {
    SCOPED_TRACE(b.path);
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET ") + b.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    boost::system::error_code ec;
    const std::string raw = read_until_closed(s, ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_NE(raw.find("Content-Length: 6\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with(b.tail)) << raw;
  }
}

TEST_F(ServerFixture, ClientLeavingMidStreamEndsTheProducer) {
  // Waiting: the producer sits in a long wait when the client leaves.
  // Writing: it writes without pause and learns of it from a failed write.
  struct Case {
    const char* name;
    bool keeps_writing;
  };
  const Case cases[] = {{"waiting", false}, {"writing", true}};
  Router router;
  std::vector<std::shared_ptr<std::promise<void>>> ended;
  for (const auto& c : cases) {
    auto done = std::make_shared<std::promise<void>>();
    ended.push_back(done);
    router.get(std::string("/") + c.name, [done, c](Request&) -> Task<HttpResponse> {
      HttpResponse res;
      res.body_producer = [done, c](BodySink& sink) -> Task<void> {
        struct Ended {
          std::shared_ptr<std::promise<void>> done;
          ~Ended() { done->set_value(); }
        } on_end{done};
        if (!co_await sink.write("first\n")) co_return;
        if (c.keeps_writing) {
          while (co_await sink.write(std::string(16 * 1024, 'x'))) {
          }
          co_return;
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await t.async_wait(asio::use_awaitable);
        co_await sink.write("late\n");
      };
      co_return res;
    });
  }
  start(std::move(router));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto s = connect();
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, std::string("/") + cases[i].name, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> parser;
    bhttp::read_header(s, buf, parser);
    EXPECT_TRUE(parser.get().chunked());
    s.close();
    EXPECT_EQ(ended[i]->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

TEST_F(ServerFixture, StreamedBodyWaitsForAClientThatDoesNotRead) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kPieces = 1024;  // 64 MiB, far beyond any socket buffer
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  Router router;
  router.get("/big", [written](Request&) -> Task<HttpResponse> {
    HttpResponse res;
    res.body_producer = [written](BodySink& sink) -> Task<void> {
      for (std::size_t i = 0; i < kPieces; ++i) {
        if (!co_await sink.write(std::string(kPiece, static_cast<char>('a' + i % 26)))) co_return;
        written->fetch_add(1);
      }
    };
    co_return res;
  });
  start(std::move(router));
  auto s = connect();
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/big", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, req);

  // Not reading: the producer stalls once the socket buffers are full.
  std::size_t seen = 0;
  for (int settled = 0; settled < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = written->load();
    settled = now == seen ? settled + 1 : 0;
    seen = now;
  }
  EXPECT_LT(seen, kPieces / 2) << "the producer ran ahead of the client";

  // Reading: every piece arrives, whole and in order.
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kPiece * kPieces);
  bhttp::read(s, buf, parser);
  const std::string& body = parser.get().body();
  ASSERT_EQ(body.size(), kPiece * kPieces);
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_EQ(body[i * kPiece], static_cast<char>('a' + i % 26)) << i;
  }
  EXPECT_EQ(written->load(), kPieces);
}

// Writes `raw` and reads one answer; status 0 when none came.
bhttp::response<bhttp::string_body> exchange(tcp::socket& s, const std::string& raw) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(raw), ec);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res, ec);
  if (ec) res.result(0);
  return res;
}

TEST_F(ServerFixture, LimitsHoldToTheByteAndRefuseOnlyThatConnection) {
  Router router;
  router.route("POST", "/x", [](Request& r) { return text("body:" + r.body); });
  router.get("/x", [](Request&) { return text("ok"); });
  ServerOptions options;
  options.header_limit = 512;
  options.header_fields_limit = 4;
  options.trailer_limit = 64;
  options.trailer_fields_limit = 2;
  start(std::move(router), options);

  const std::string start_line = "GET /x HTTP/1.1\r\nHost: h\r\n";
  // A head of exactly `size` bytes with one padded field after Host.
  auto head_of_size = [&](std::size_t size) {
    const std::size_t fixed = start_line.size() + std::string("P: \r\n\r\n").size();
    return start_line + "P: " + std::string(size - fixed, 'p') + "\r\n\r\n";
  };
  auto fields = [&](int n) {
    std::string head = start_line;  // Host is the first field
    for (int i = 1; i < n; ++i) head += "F" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  };
  const std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The last chunk and a trailer of exactly `size` bytes ("0\r\n" ... "\r\n").
  auto trailer_of_size = [&](std::size_t size) {
    const std::size_t fixed = std::string("\r\n0\r\nT: \r\n\r\n").size();
    return chunked + "3\r\nabc\r\n0\r\nT: " + std::string(size - fixed, 't') + "\r\n\r\n";
  };
  auto trailer_fields = [&](int n) {
    std::string raw = chunked + "3\r\nabc\r\n0\r\n";
    for (int i = 0; i < n; ++i) raw += "T" + std::to_string(i) + ": v\r\n";
    return raw + "\r\n";
  };

  struct Case {
    const char* what;
    std::string raw;
    unsigned status;
    const char* body;  // the start of the answer's body
  };
  const Case cases[] = {
      {"head at the limit", head_of_size(512), 200, "ok"},
      {"head a byte over", head_of_size(513), 431, R"({"success":false,"error":"The request head)"},
      {"fields at the limit", fields(4), 200, "ok"},
      {"one field over", fields(5), 431, R"({"success":false,"error":"The request has more)"},
      {"trailer at the limit", trailer_of_size(64), 200, "body:abc"},
      {"trailer a byte over", trailer_of_size(65), 431,
       R"({"success":false,"error":"The request trailer is)"},
      {"trailer fields at the limit", trailer_fields(2), 200, "body:abc"},
      {"one trailer field over", trailer_fields(3), 431,
       R"({"success":false,"error":"The request trailer has)"},
      {"chunk line over the limit", chunked + "3;" + std::string(70, 'e') + "\r\nabc\r\n0\r\n\r\n",
       400, R"({"success":false,"error":"A chunk line)"},
      {"a coding besides chunked",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400,
       R"({"success":false,"error":"Only the chunked)"},
      {"a coding other than chunked",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400,
       R"({"success":false,"error":"Only the chunked)"},
  };
  auto bystander = connect();  // a keep-alive connection of another client
  for (const auto& c : cases) {
    auto s = connect();
    auto res = exchange(s, c.raw);
    EXPECT_EQ(res.result_int(), c.status) << c.what << ": " << res.body();
    EXPECT_TRUE(res.body().starts_with(c.body)) << c.what << ": " << res.body();
    if (c.status != 200) {
      EXPECT_FALSE(res.keep_alive()) << c.what;
      char byte;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_TRUE(ec) << c.what << ": the refused connection stays open";
    }
    EXPECT_EQ(roundtrip(bystander, {bhttp::verb::get, "/x", 11}).body(), "ok") << c.what;
  }
}

TEST_F(ServerFixture, AnExceptionLeavingAConnectionEndsOnlyThatConnection) {
  Router router;
  // Beast's field container throws on a value over 65,535 bytes, here while
  // the answer is written, outside any handler's try.
  router.get("/unwritable", [](Request&) -> Task<HttpResponse> {
    HttpResponse r;
    r.headers.emplace_back("x-big", std::string(70'000, 'b'));
    co_return r;
  });
  router.get("/x", [](Request&) { return text("ok"); });
  start(std::move(router));
  auto bystander = connect();
  EXPECT_EQ(roundtrip(bystander, {bhttp::verb::get, "/x", 11}).body(), "ok");

  auto s = connect();
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/unwritable", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, req);
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the failed connection is closed, not left hanging";

  EXPECT_EQ(roundtrip(bystander, {bhttp::verb::get, "/x", 11}).body(), "ok");
  // The failed connection leaves the server's table right after its close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_->connection_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server_->connection_count(), 1u);
}

TEST_F(ServerFixture, TrailerFieldsAreDroppedAndPipelinedRequestsFollow) {
  Router router;
  router.route("POST", "/echo", [](Request& r) {
    return text(r.body + (r.headers.contains("x-trailer") ? " +trailer" : ""));
  });
  router.get("/next", [](Request&) { return text("next"); });
  start(std::move(router));
  auto s = connect();
  // Both requests in one write: the second waits in the buffer while the
  // first is served.
  const std::string raw =
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::write(s, asio::buffer(raw));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> first;
  bhttp::read(s, buf, first);
  EXPECT_EQ(first.body(), "abcde");
  bhttp::response<bhttp::string_body> second;
  bhttp::read(s, buf, second);
  EXPECT_EQ(second.body(), "next");
  EXPECT_TRUE(second.keep_alive());
}

TEST(HttpServerBind, ReportsWhyBindingFailed) {
  asio::io_context io;
  auto first = HttpServer::bind(io, "127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second = HttpServer::bind(io, "127.0.0.1", (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("cannot listen on 127.0.0.1:"), std::string::npos)
      << second.error();
}

}  // namespace
}  // namespace base::http
