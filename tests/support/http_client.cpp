#include "support/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>

namespace quroui::testkit {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

std::string HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

namespace {

HttpResult result_of(const bhttp::response<bhttp::string_body>& res) {
  HttpResult result;
  result.status = res.result_int();
  for (const auto& f : res) {
    result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  result.body = res.body();
  return result;
}

// One request written to `socket` and its whole answer read (see
// http_request), with `buffer` kept for the connection's next answer.
bhttp::response<bhttp::string_body> exchange(asio::ip::tcp::socket& socket,
                                             boost::beast::flat_buffer& buffer, std::uint16_t port,
                                             const std::string& method, const std::string& target,
                                             const HttpHeaders& headers, const std::string& body) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(320 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);
  bhttp::read(socket, buffer, parser);
  return parser.release();
}

}  // namespace

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const HttpHeaders& headers, const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::beast::flat_buffer buffer;
  return result_of(exchange(socket, buffer, port, method, target, headers, body));
}

HttpResult http_request_from(const std::string& source, std::uint16_t port,
                             const std::string& method, const std::string& target,
                             const HttpHeaders& headers, const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io, asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address_v4(source), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::beast::flat_buffer buffer;
  return result_of(exchange(socket, buffer, port, method, target, headers, body));
}

HttpResult http_exchange(std::uint16_t port, std::string_view raw,
                         std::chrono::milliseconds limit) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::async_write(socket, asio::buffer(raw.data(), raw.size()),
                    [](boost::system::error_code, std::size_t) {});
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(320 * 1024 * 1024);
  std::optional<boost::system::error_code> read_result;
  bhttp::async_read(socket, buffer, parser, [&](boost::system::error_code ec, std::size_t) {
    read_result = ec;
    boost::system::error_code ignored;
    socket.close(ignored);  // ends the write still under way
  });
  io.run_for(limit);
  if (!read_result || *read_result) {
    throw std::runtime_error("no answer: " +
                             (read_result ? read_result->message() : std::string("timed out")));
  }
  return result_of(parser.get());
}

struct HttpConnection::State {
  explicit State(std::uint16_t p) : port(p), socket(io) {}
  std::uint16_t port;
  asio::io_context io;
  asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;

  // Whether the open connection can take a request: the server has not
  // closed it and sent nothing unasked.
  bool usable() {
    if (!socket.is_open()) return false;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
    buffer.clear();
  }
};

HttpConnection::HttpConnection(std::uint16_t port) : state_(std::make_unique<State>(port)) {}
HttpConnection::~HttpConnection() = default;

HttpResult HttpConnection::request(const std::string& method, const std::string& target,
                                   const HttpHeaders& headers, const std::string& body) {
  State& s = *state_;
  if (!s.usable()) {
    s.close();
    s.socket.connect({asio::ip::make_address("127.0.0.1"), s.port});
  }
  auto answer = exchange(s.socket, s.buffer, s.port, method, target, headers, body);
  if (!answer.keep_alive()) s.close();
  return result_of(answer);
}

}  // namespace quroui::testkit
