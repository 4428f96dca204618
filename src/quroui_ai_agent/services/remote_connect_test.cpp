#include "quroui_ai_agent/services/remote_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/websocket_upgrade.h"

namespace quroui::ai_agent::remote_connect_test {
namespace {

using namespace std::chrono_literals;
using testkit::LoopbackHttpServer;
using Kind = WsConnectError::Kind;

std::expected<void, WsConnectError> connect(std::string url, std::chrono::milliseconds limit = 5s) {
  return base::testing::run_task(connect_websocket(std::move(url), WsConnectOptions{limit, 3}));
}

std::string ws_url(const LoopbackHttpServer& server, std::string_view path) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(ConnectWebsocket, CompletesTheOpeningHandshakeWithItsOwnHeaderFieldsOnly) {
  std::atomic<bool> dropped = false;
  {
    LoopbackHttpServer server([&](int fd, const LoopbackHttpServer::Request& request) {
      if (testkit::accept_websocket(fd, request.head)) {
        dropped = LoopbackHttpServer::wait_for_close(fd, 30s);
      }
    });
    auto opened = connect(ws_url(server, "/gateway?room=1"));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    const auto head = lower(heads[0]);
    EXPECT_TRUE(head.starts_with("get /gateway?room=1 http/1.1")) << head;
    EXPECT_NE(head.find("host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
    EXPECT_NE(head.find("upgrade: websocket"), std::string::npos);
    EXPECT_EQ(head.find("authorization"), std::string::npos);
    EXPECT_EQ(head.find("cookie"), std::string::npos);
  }
  // The connection is not kept once the handshake has shown the endpoint
  // answers.
  EXPECT_TRUE(dropped);
}

TEST(ConnectWebsocket, FailuresCarryTheLibraryText) {
  struct Case {
    const char* name;
    LoopbackHttpServer::Script script;
    std::string scheme;
    std::string expected_text;
  };
  const std::vector<Case> cases = {
      {"an HTTP answer without upgrade",
       [](int fd, const auto&) {
         LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 0));
       },
       "ws", "declined"},
      {"a redirect without a location",
       [](int fd, const auto&) {
         LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(302, {}, 0));
       },
       "ws", "declined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server(c.script);
    auto url = c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto opened = connect(url);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::Failed);
    EXPECT_FALSE(opened.error().message.empty());
    EXPECT_NE(opened.error().message.find(c.expected_text), std::string::npos)
        << opened.error().message;
  }
}

TEST(ConnectWebsocket, UrlsThatReachNoServerFailWithoutWaitingForTheLimit) {
  struct Case {
    std::string url;
    std::string expected_text;
  };
  const std::vector<Case> cases = {
      {"ws://", "no host"},
      {"ws://127.0.0.1:1/", "refused"},
      {"ws://exa mple.test/", "Invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A limit the test could not outlast: these must fail on their own.
    auto opened = connect(c.url, 600s);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::Failed);
    EXPECT_NE(opened.error().message.find(c.expected_text), std::string::npos)
        << opened.error().message;
  }
}

// The server redirects `redirects` times, in turn to an http URL, a
// relative path and a ws URL, then accepts the upgrade.
class RedirectChain {
 public:
  explicit RedirectChain(int redirects)
      : server_([this, redirects](int fd, const LoopbackHttpServer::Request& request) {
          if (request.index >= redirects) return testkit::accepting_websockets()(fd, request);
          const std::string base = "127.0.0.1:" + std::to_string(server_.port());
          const std::string next = "/hop" + std::to_string(request.index + 1);
          const std::string locations[] = {"http://" + base + next, next, "ws://" + base + next};
          LoopbackHttpServer::send_all(
              fd, LoopbackHttpServer::head(302, {"Location: " + locations[request.index % 3]}, 0));
        }) {}

  LoopbackHttpServer& server() { return server_; }

 private:
  LoopbackHttpServer server_;
};

TEST(ConnectWebsocket, FollowsAtMostThreeRedirectsWithoutAddingCredentials) {
  {
    RedirectChain chain(3);
    auto opened = connect(ws_url(chain.server(), "/start"));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto heads = chain.server().heads();
    ASSERT_EQ(heads.size(), 4u);
    const char* targets[] = {"GET /start ", "GET /hop1 ", "GET /hop2 ", "GET /hop3 "};
    for (std::size_t i = 0; i < heads.size(); ++i) {
      EXPECT_TRUE(heads[i].starts_with(targets[i])) << heads[i];
      EXPECT_EQ(lower(heads[i]).find("authorization"), std::string::npos);
    }
  }
  {
    RedirectChain chain(4);
    auto opened = connect(ws_url(chain.server(), "/start"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::Failed);
    EXPECT_EQ(opened.error().message, "Too many redirects");
    // The fourth redirect is not followed.
    EXPECT_EQ(chain.server().heads().size(), 4u);
  }
}

TEST(ConnectWebsocket, ASilentServerIsDroppedWhenTheLimitPasses) {
  std::atomic<bool> dropped = false;
  {
    LoopbackHttpServer server([&](int fd, const LoopbackHttpServer::Request&) {
      dropped = LoopbackHttpServer::wait_for_close(fd, 30s);
    });
    auto opened = connect(ws_url(server, "/"), 300ms);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::TimedOut);
  }
  // The attempt closed its socket instead of leaving it to the server.
  EXPECT_TRUE(dropped);
}

// A WebSocket server over TLS on 127.0.0.1 with a self-signed certificate
// for "localhost" alone, made with the openssl command.
class TlsWebsocketServer {
 public:
  explicit TlsWebsocketServer(const testkit::TempDir& dir)
      : cert_((dir.path() / "cert.pem").string()), key_((dir.path() / "key.pem").string()) {
    auto made = testkit::run_process(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_,
         "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
        std::chrono::seconds(60));
    if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
    tls_.use_certificate_chain_file(cert_);
    tls_.use_private_key_file(key_, boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsWebsocketServer() {
    stopping_ = true;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    boost::system::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  const std::string& certificate() const { return cert_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int upgrades() const { return upgrades_; }

 private:
  void serve() {
    namespace asio = boost::asio;
    while (!stopping_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), tls_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>&> ws(tls);
      ws.accept(ec);
      if (ec) continue;
      ++upgrades_;
      boost::beast::flat_buffer buffer;
      ws.read(buffer, ec);  // until the client goes away
    }
  }

  std::string cert_;
  std::string key_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
  std::atomic<bool> stopping_ = false;
  std::atomic<int> upgrades_ = 0;
  std::thread thread_;
};

TEST(ConnectWebsocket, SecureUrlsAreVerifiedAgainstTheTrustStoreAndTheHostName) {
  if (!testkit::find_executable("openssl")) GTEST_SKIP() << "the openssl command is missing";
  testkit::TempDir dir("quroui_remote_tls");
  TlsWebsocketServer server(dir);
  const std::string port = std::to_string(server.port());
  {
    // Not in the system's trust store.
    auto opened = connect("wss://localhost:" + port + "/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::Failed);
    EXPECT_NE(opened.error().message.find("certificate verify failed"), std::string::npos)
        << opened.error().message;
  }
  testkit::ScopedEnv trust("SSL_CERT_FILE", server.certificate());
  {
    auto opened = connect("wss://localhost:" + port + "/");
    EXPECT_TRUE(opened) << opened.error().message;
  }
  {
    // Trusted, but issued for another name than the one dialled.
    auto opened = connect("wss://127.0.0.1:" + port + "/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::Failed);
  }
  EXPECT_EQ(server.upgrades(), 1);
}

}  // namespace
}  // namespace quroui::ai_agent::remote_connect_test
