// The /ws endpoint end to end: a real server in this process, Beast clients.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "base/http_server.h"
#include "quroui_realtime/router.h"
#include "quroui_realtime/test_support.h"

namespace quroui::realtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Client = bws::stream<tcp::socket>;

// Bearer token, else the first subprotocol entry.
std::optional<std::string> test_extractor(const base::http::Headers& h) {
  if (auto auth = h.get("authorization"); auth && auth->starts_with("Bearer ")) {
    return std::string(auth->substr(7));
  }
  if (auto p = h.get("sec-websocket-protocol")) return std::string(p->substr(0, p->find(',')));
  return std::nullopt;
}

class EndpointTest : public testing::Test {
 protected:
  void start(bool local_mode) {
    auto state = std::make_shared<WsHandlerState>();
    state->manager = manager_;
    state->router = std::make_shared<NoopMessageRouter>();
    state->origin_policy.local_mode = local_mode;
    if (local_mode) {
      state->extract_token = [](const base::http::Headers&) { return std::string("local"); };
      state->verify_token = [](const std::string&) { return true; };
    } else {
      state->extract_token = test_extractor;
      state->verify_token = [](const std::string& t) { return t == "good-token"; };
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

  std::unique_ptr<Client> open(std::function<void(bws::request_type&)> decorate = {},
                               bws::response_type* response = nullptr) {
    auto ws = std::make_unique<Client>(client_io_);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    if (decorate) ws->set_option(bws::stream_base::decorator(decorate));
    bws::response_type ignored;
    ws->handshake(response ? *response : ignored, "127.0.0.1", "/ws");
    return ws;
  }

  static std::string read_text(Client& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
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

  testing_support::LogCapture logs_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context client_io_;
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
    auto ws = open([&](bws::request_type& r) {
      if (c.authorization) r.set(bhttp::field::authorization, c.authorization);
    });
    EXPECT_EQ(read_text(*ws), c.frame);
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws->read(buf, ec);
    EXPECT_EQ(ec, bws::error::closed);
    EXPECT_EQ(ws->reason().code, bws::close_code::policy_error);
    EXPECT_EQ(std::string(ws->reason().reason.c_str()), c.reason);
  }
  EXPECT_EQ(manager_->client_count(), 0u);
  EXPECT_TRUE(logs_.with_message("websocket connection established").empty());
}

TEST_F(EndpointTest, AuthenticatedClientsReceiveBusEventsAndRepliesStayPrivate) {
  start(false);
  bws::response_type handshake;
  auto a =
      open([](bws::request_type& r) { r.set(bhttp::field::sec_websocket_protocol, "good-token"); },
           &handshake);
  EXPECT_EQ(handshake[bhttp::field::sec_websocket_protocol], "good-token");
  ASSERT_TRUE(wait_for_clients(1));  // a is conn-1
  auto b =
      open([](bws::request_type& r) { r.set(bhttp::field::authorization, "Bearer good-token"); });
  ASSERT_TRUE(wait_for_clients(2));

  // "pong" gets no answer: the next frame a sees is the reply to its request.
  a->write(asio::buffer(std::string(R"({"name":"pong","data":null})")));
  a->write(asio::buffer(
      std::string(R"({"name":"subscribe-show-open","data":{"id":"q","data":{"properties":[]}}})")));
  EXPECT_EQ(read_text(*a),
            R"({"name":"show-open-request","data":{"id":"q","isFileMode":false,"properties":[]}})");

  bus_->broadcast(api_types::WsMessage::make("conversation.listChanged", base::Json{{"id", "c1"}}));
  const std::string expected = R"({"name":"conversation.listChanged","data":{"id":"c1"}})";
  EXPECT_EQ(read_text(*a), expected);
  EXPECT_EQ(read_text(*b), expected);  // b never saw a's reply

  a->close(bws::close_code::normal);
  EXPECT_TRUE(wait_for_clients(1));
  ASSERT_TRUE(
      eventually([&] { return logs_.with_message("websocket connection closed").size() == 1; }));
  auto closed = logs_.with_message("websocket connection closed");
  EXPECT_EQ(closed[0].fields["conn_id"], "conn-1");
}

TEST_F(EndpointTest, SeveralSubprotocolsAreNotEchoed) {
  start(false);
  bws::response_type handshake;
  auto ws = open(
      [](bws::request_type& r) { r.set(bhttp::field::sec_websocket_protocol, "good-token, chat"); },
      &handshake);
  EXPECT_EQ(handshake.count(bhttp::field::sec_websocket_protocol), 0u);
  ASSERT_TRUE(wait_for_clients(1));  // the first entry still authenticated it
}

TEST_F(EndpointTest, LocalModeAcceptsWithoutCredentialsButNotForeignPages) {
  start(true);
  auto ws = open();
  ASSERT_TRUE(wait_for_clients(1));
  EXPECT_TRUE(eventually(
      [&] { return logs_.with_message("websocket connection established").size() == 1; }));
  ws->write(asio::buffer(std::string("[1,2,3]")));
  EXPECT_NE(read_text(*ws).find("REALTIME_INVALID_MESSAGE"), std::string::npos);

  boost::system::error_code ec;
  try {
    open([](bws::request_type& r) { r.set(bhttp::field::origin, "https://evil.example"); });
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  EXPECT_EQ(ec, bws::error::upgrade_declined);
  EXPECT_EQ(manager_->client_count(), 1u);

  ec = {};
  try {
    open([](bws::request_type& r) { r.set(bhttp::field::host, "attacker.example"); });
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  EXPECT_EQ(ec, bws::error::upgrade_declined);
}

TEST_F(EndpointTest, PlainRequestsAreRefusedWithoutUpgrading) {
  start(false);
  struct Case {
    std::function<void(bhttp::request<bhttp::empty_body>&)> edit;
    unsigned status;
  };
  const Case cases[] = {
      {[](auto&) {}, 400},
      {[](auto& r) {
         r.set(bhttp::field::connection, "Upgrade");
         r.set(bhttp::field::upgrade, "websocket");
         r.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
         r.set(bhttp::field::sec_websocket_version, "8");
       },
       400},
      {[](auto& r) { r.version(10); }, 426},
  };
  for (const auto& c : cases) {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/ws", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    c.edit(req);
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
  }
}

}  // namespace
}  // namespace quroui::realtime
