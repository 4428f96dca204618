#include "base/ws_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the loopback server saw of the client.
struct WsPeerRecord {
  std::mutex mu;
  std::vector<std::string> received;  // data frames, in order
  int pongs = 0;
  std::string offered_alpn;  // the client's ALPN list, as wire bytes
  int tls_version = 0;
};

// A server for one connection on a thread of its own, blocking Beast calls:
// `script` runs with the accepted stream and does whatever the case needs.
// With a certificate it speaks wss.
class LoopbackWsPeer {
 public:
  using Plain = bws::stream<tcp::socket>;
  using Secure = bws::stream<asio::ssl::stream<tcp::socket>>;

  explicit LoopbackWsPeer(std::function<void(Plain&, WsPeerRecord&)> script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        Plain ws(acceptor_.accept());
        watch_control(ws);
        ws.accept();
        script(ws, record);
      } catch (const std::exception&) {
        // The client went away: the case's assertions say whether it should.
      }
    });
  }

  LoopbackWsPeer(const std::string& cert, const std::string& key,
                 std::function<void(Secure&, WsPeerRecord&)> script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        tls_(asio::ssl::context::tls_server) {
    tls_->use_certificate_chain_file(cert);
    tls_->use_private_key_file(key, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        tls_->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void* arg) -> int {
          auto* rec = static_cast<WsPeerRecord*>(arg);
          std::lock_guard lock(rec->mu);
          rec->offered_alpn.assign(reinterpret_cast<const char*>(in), inlen);
          *out = in + 1;
          *outlen = in[0];
          return SSL_TLSEXT_ERR_OK;
        },
        &record);
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        Secure ws(acceptor_.accept(), *tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        {
          std::lock_guard lock(record.mu);
          record.tls_version = SSL_version(ws.next_layer().native_handle());
        }
        watch_control(ws);
        ws.accept();
        script(ws, record);
      } catch (const std::exception&) {
      }
    });
  }

  ~LoopbackWsPeer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::string url(std::string_view scheme = "ws") const {
    return std::string(scheme) +
           "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws?ticket=t";
  }

  WsPeerRecord record;

 private:
  template <class Ws>
  void watch_control(Ws& ws) {
    ws.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind != bws::frame_type::pong) return;
      std::lock_guard lock(record.mu);
      ++record.pongs;
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::thread thread_;
};

// Reads data frames until the client closes or goes; pings first when
// asked, so that the pong shows up in the record.
template <class Ws>
void read_until_gone(Ws& ws, WsPeerRecord& rec) {
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return;
    std::lock_guard lock(rec.mu);
    rec.received.push_back(beast::buffers_to_string(buffer.data()));
  }
}

template <class T>
T ws_run_on_strand(base::Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
  io.run();
  return future.get();
}

struct WsCaseOutcome {
  std::vector<WsFrame> frames;  // up to and including the first Ended
  std::optional<std::chrono::seconds> keepalive;
  std::string connect_error;
};

// Connects, sends `outgoing` (binary), then collects frames until Ended.
base::Task<WsCaseOutcome> ws_exchange(std::string url, WsClientLimits limits,
                                      std::vector<std::string> outgoing) {
  WsCaseOutcome out;
  auto target = parse_ws_url(url);
  auto connector = build_ws_connector();
  if (!target || !connector) {
    out.connect_error = "setup failed";
    co_return out;
  }
  auto connecting = WsClient::connect(*target, {}, *connector, limits);
  auto ws = co_await std::move(connecting);
  if (!ws) {
    out.connect_error = ws.error().message;
    co_return out;
  }
  out.keepalive = (*ws)->keepalive_idle();
  for (auto& bytes : outgoing) {
    auto sent = co_await (*ws)->send_binary(std::move(bytes));
    if (!sent) out.connect_error = "send failed: " + sent.error();
  }
  for (int i = 0; i < 16; ++i) {
    auto frame = co_await (*ws)->next_frame();
    out.frames.push_back(frame);
    if (frame.kind == WsFrame::Kind::Ended) break;
  }
  co_return out;
}

std::vector<WsFrame::Kind> frame_kinds(const WsCaseOutcome& outcome) {
  std::vector<WsFrame::Kind> kinds;
  for (const auto& f : outcome.frames) kinds.push_back(f.kind);
  return kinds;
}

using K = WsFrame::Kind;

// How the connection ends decides the last frames: the peer's close frame
// is Close then Ended, a bare end of stream Ended alone, a message over the
// read limit an Error.
TEST(WsClientEnds, CloseEndOfStreamAndReadLimitAreToldApart) {
  struct Case {
    const char* name;
    std::function<void(LoopbackWsPeer::Plain&, WsPeerRecord&)> script;
    std::vector<K> kinds;
  };
  const std::vector<Case> cases = {
      {"close frame",
       [](LoopbackWsPeer::Plain& ws, WsPeerRecord&) {
         ws.binary(true);
         ws.write(asio::buffer(std::string(1024, 'b')));
         ws.close(bws::close_code::normal);
       },
       {K::Binary, K::Close, K::Ended}},
      {"end of stream",
       [](LoopbackWsPeer::Plain& ws, WsPeerRecord&) {
         ws.text(true);
         ws.write(asio::buffer(std::string("t")));
         ws.next_layer().shutdown(tcp::socket::shutdown_both);
         ws.next_layer().close();
       },
       {K::Text, K::Ended}},
      {"over the read limit",
       [](LoopbackWsPeer::Plain& ws, WsPeerRecord& rec) {
         ws.binary(true);
         ws.write(asio::buffer(std::string(1025, 'x')));
         read_until_gone(ws, rec);
       },
       {K::Error, K::Ended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWsPeer peer(c.script);
    WsClientLimits limits;
    limits.read_message_max = 1024;
    auto outcome = ws_run_on_strand(ws_exchange(peer.url(), limits, {}));
    ASSERT_EQ(outcome.connect_error, "");
    EXPECT_EQ(frame_kinds(outcome), c.kinds);
    if (c.kinds.front() == K::Binary) {
      EXPECT_EQ(outcome.frames.front().data.size(), 1024u);
    }
    if (c.kinds.front() == K::Error) {
      EXPECT_FALSE(outcome.frames.front().data.empty());
    }
  }
}

// The default read limit is 16 MiB: a message of that size reads whole.
TEST(WsClientEnds, SixteenMebibytesReadByDefault) {
  const std::size_t big = std::size_t{16} << 20;
  LoopbackWsPeer peer([](LoopbackWsPeer::Plain& ws, WsPeerRecord&) {
    ws.binary(true);
    ws.write(asio::buffer(std::string(big, 'm')));
    ws.write(asio::buffer(std::string(big + 1, 'n')));
  });
  auto outcome = ws_run_on_strand(ws_exchange(peer.url(), {}, {}));
  ASSERT_GE(outcome.frames.size(), 2u);
  EXPECT_EQ(outcome.frames[0].kind, K::Binary);
  EXPECT_EQ(outcome.frames[0].data.size(), big);
  EXPECT_EQ(outcome.frames[1].kind, K::Error);
}

// The library answers pings without the caller, and the socket carries
// TCP keep-alive with the configured idle time.
TEST(WsClientEnds, PingsArePongedAndTheSocketKeepsAlive) {
  LoopbackWsPeer peer([](LoopbackWsPeer::Plain& ws, WsPeerRecord& rec) {
    beast::flat_buffer buffer;
    ws.read(buffer);  // the client's frame, sent after the upgrade
    {
      std::lock_guard lock(rec.mu);
      rec.received.push_back(beast::buffers_to_string(buffer.data()));
    }
    ws.ping({});
    buffer.clear();
    // The pong arrives through the control callback during this read; the
    // client's second frame ends it.
    ws.read(buffer);
    ws.close(bws::close_code::normal);
  });
  WsClientLimits limits;
  limits.keepalive_idle = 17s;
  auto task = [&]() -> base::Task<WsCaseOutcome> {
    auto target = parse_ws_url(peer.url());
    auto connector = build_ws_connector();
    auto connecting = WsClient::connect(*target, {}, *connector, limits);
    auto ws = co_await std::move(connecting);
    WsCaseOutcome out;
    if (!ws) co_return out;
    out.keepalive = (*ws)->keepalive_idle();
    (void)co_await (*ws)->send_binary("one");
    // Give the ping time to arrive and be answered while nobody reads.
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    (void)co_await (*ws)->send_binary("two");
    for (int i = 0; i < 4; ++i) {
      auto frame = co_await (*ws)->next_frame();
      out.frames.push_back(frame);
      if (frame.kind == K::Ended) break;
    }
    co_return out;
  };
  auto outcome = ws_run_on_strand(task());
  EXPECT_EQ(outcome.keepalive, std::optional(17s));
  EXPECT_EQ(frame_kinds(outcome), (std::vector<K>{K::Close, K::Ended}));
  std::lock_guard lock(peer.record.mu);
  EXPECT_EQ(peer.record.pongs, 1);
  EXPECT_EQ(peer.record.received, std::vector<std::string>{"one"});
}

// Over wss with a CA made for the test and trusted through SSL_CERT_FILE:
// the client offers ALPN "http/1.1" alone and settles on TLS 1.2 or later.
TEST(WsClientEnds, WssTrustsSslCertFileAndOffersHttp11) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  quroui::testkit::TempDir dir("ws-client-tls");
  const std::string d = dir.path().string();
  std::ofstream(d + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
       "/CN=ws client test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
      {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
       "-keyout", d + "/server.key", "-out", d + "/server.csr"},
      {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", d + "/san.ext", "-out",
       d + "/server.pem"},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(quroui::testkit::run_process(step, 60s).status, 0) << step[1];
  }
  quroui::testkit::ScopedEnv trust("SSL_CERT_FILE", d + "/ca.pem");
  LoopbackWsPeer peer(d + "/server.pem", d + "/server.key",
                      [](LoopbackWsPeer::Secure& ws, WsPeerRecord& rec) {
                        beast::flat_buffer buffer;
                        ws.read(buffer);
                        {
                          std::lock_guard lock(rec.mu);
                          rec.received.push_back(beast::buffers_to_string(buffer.data()));
                        }
                        ws.close(bws::close_code::normal);
                      });
  auto outcome = ws_run_on_strand(ws_exchange(peer.url("wss"), {}, {"over tls"}));
  EXPECT_EQ(outcome.connect_error, "");
  EXPECT_EQ(frame_kinds(outcome), (std::vector<K>{K::Close, K::Ended}));
  std::lock_guard lock(peer.record.mu);
  EXPECT_EQ(peer.record.received, std::vector<std::string>{"over tls"});
  EXPECT_EQ(peer.record.offered_alpn, std::string("\x08http/1.1"));
  EXPECT_GE(peer.record.tls_version, TLS1_2_VERSION);
}

// Without the CA the same server is refused at the handshake.
TEST(WsClientEnds, WssWithoutTheCaIsRefused) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  quroui::testkit::TempDir dir("ws-client-tls");
  const std::string d = dir.path().string();
  ASSERT_EQ(quroui::testkit::run_process(
                {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                 d + "/server.key", "-out", d + "/server.pem"},
                60s)
                .status,
            0);
  quroui::testkit::ScopedEnv trust("SSL_CERT_FILE", d + "/none.pem");
  LoopbackWsPeer peer(d + "/server.pem", d + "/server.key",
                      [](LoopbackWsPeer::Secure&, WsPeerRecord&) {});
  auto outcome = ws_run_on_strand(ws_exchange(peer.url("wss"), {}, {}));
  EXPECT_NE(outcome.connect_error, "");
}

}  // namespace
}  // namespace base
