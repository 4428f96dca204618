#include "support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quroui::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsClient::Impl {
  asio::io_context io;
  bws::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  HttpResult response;
  std::string error;
  std::optional<WsClose> close_frame;
  bool upgraded = false;
  bool open = false;

  // Runs the one pending operation until it completes (true) or `limit`
  // runs out; then the socket is closed, which ends the operation, and the
  // client counts as closed (false).
  bool run(const bool& done, std::chrono::milliseconds limit) {
    io.restart();
    io.run_for(limit);
    if (done) return true;
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    io.restart();
    io.run();
    open = false;
    return false;
  }

  void fail(std::string_view what, const error_code& ec) {
    error = std::string(what) + ": " + ec.message();
    open = false;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

WsClient::~WsClient() {
  if (impl_ && impl_->open) close(1000, std::chrono::seconds(1));
}

WsClient WsClient::connect(std::uint16_t port, const Options& options) {
  auto impl = std::make_unique<Impl>();
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_limit;
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };

  bool done = false;
  error_code result;
  beast::get_lowest_layer(impl->ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](error_code ec) {
        result = ec;
        done = true;
      });
  if (!impl->run(done, remaining())) {
    impl->error = "connect timed out";
    return WsClient(std::move(impl));
  }
  if (result) {
    impl->fail("connect", result);
    return WsClient(std::move(impl));
  }

  impl->ws.set_option(bws::stream_base::decorator(
      [headers = options.headers, protocol = options.subprotocol](bws::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
        if (protocol) req.set(beast::http::field::sec_websocket_protocol, *protocol);
      }));
  bws::response_type res;
  done = false;
  impl->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), options.target,
                           [&](error_code ec) {
                             result = ec;
                             done = true;
                           });
  const bool finished = impl->run(done, remaining());
  impl->response.status = res.result_int();
  for (const auto& field : res) {
    impl->response.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
  }
  impl->response.body = res.body();
  if (!finished) {
    impl->error = "handshake timed out";
  } else if (result) {
    impl->fail("handshake", result);
  } else {
    impl->upgraded = true;
    impl->open = true;
  }
  return WsClient(std::move(impl));
}

bool WsClient::upgraded() const { return impl_->upgraded; }
bool WsClient::is_open() const { return impl_->open; }
const HttpResult& WsClient::handshake_response() const { return impl_->response; }
const std::string& WsClient::error() const { return impl_->error; }
const std::optional<WsClose>& WsClient::close_frame() const { return impl_->close_frame; }

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds limit) {
  if (!impl_->open) return std::nullopt;
  impl_->buffer.clear();
  bool done = false;
  error_code result;
  impl_->ws.async_read(impl_->buffer, [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!impl_->run(done, limit)) {
    impl_->error = "read timed out";
    return std::nullopt;
  }
  if (result) {
    if (result == bws::error::closed) {
      const auto& reason = impl_->ws.reason();
      impl_->close_frame = WsClose{static_cast<int>(reason.code),
                                   std::string(reason.reason.data(), reason.reason.size())};
    }
    impl_->fail("read", result);
    return std::nullopt;
  }
  return beast::buffers_to_string(impl_->buffer.data());
}

bool WsClient::send_text(std::string_view text, std::chrono::milliseconds limit) {
  return send_frame(text, false, limit);
}

bool WsClient::send_binary(std::string_view bytes, std::chrono::milliseconds limit) {
  return send_frame(bytes, true, limit);
}

bool WsClient::send_frame(std::string_view text, bool binary, std::chrono::milliseconds limit) {
  if (!impl_->open) return false;
  impl_->ws.binary(binary);
  bool done = false;
  error_code result;
  impl_->ws.async_write(asio::buffer(text.data(), text.size()), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!impl_->run(done, limit)) {
    impl_->error = "write timed out";
    return false;
  }
  if (result) {
    impl_->fail("write", result);
    return false;
  }
  return true;
}

std::optional<WsClose> WsClient::wait_for_close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (impl_->open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      impl_->error = "no close frame in time";
      error_code ignored;
      beast::get_lowest_layer(impl_->ws).close(ignored);
      impl_->open = false;
      break;
    }
    (void)read_text(left);
  }
  return impl_->close_frame;
}

void WsClient::close(int code, std::chrono::milliseconds limit) {
  if (!impl_->open) return;
  bool done = false;
  error_code result;
  impl_->ws.async_close(bws::close_reason(static_cast<std::uint16_t>(code)), [&](error_code ec) {
    result = ec;
    done = true;
  });
  if (impl_->run(done, limit) && result) impl_->fail("close", result);
  impl_->open = false;
}

}  // namespace quroui::testkit
