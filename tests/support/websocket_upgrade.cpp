#include "support/websocket_upgrade.h"

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

namespace quroui::testkit {

bool accept_websocket(int fd, std::string_view head) {
  namespace asio = boost::asio;
  boost::asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // A duplicate, so that the server's own descriptor outlives this socket.
  socket.assign(asio::ip::tcp::v4(), ::dup(fd), ec);
  if (ec) return false;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  const std::string received = std::string(head) + "\r\n\r\n";
  ws.accept(asio::buffer(received), ec);
  return !ec;
}

LoopbackHttpServer::Script accepting_websockets(std::chrono::milliseconds hold) {
  return [hold](int fd, const LoopbackHttpServer::Request& request) {
    if (accept_websocket(fd, request.head)) LoopbackHttpServer::wait_for_close(fd, hold);
  };
}

}  // namespace quroui::testkit
