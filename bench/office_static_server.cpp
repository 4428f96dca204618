// The bare server behind the office preview proxy benchmark: a static
// HTTP/1.1 server with keep-alive on 127.0.0.1:<port> (its only argument),
// one thread per connection, answering GET /asset.bin (64 KiB of binary)
// and GET /page.html (1 MiB of HTML with a head tag); anything else is an
// empty 404. No router, logging or checks: what the bytes cost alone.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

void serve_connection(tcp::socket socket, const std::string& asset, const std::string& page) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    if (req.target() == "/asset.bin") {
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = asset;
    } else if (req.target() == "/page.html") {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = page;
    } else {
      res.result(http::status::not_found);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: office_static_server <port>\n");
    return 2;
  }
  std::string asset;
  for (int i = 0; i < 65536; ++i) asset += static_cast<char>(i % 256);
  std::string page = "<!doctype html><html><head lang=\"en\"><title>p</title></head><body>\n";
  while (page.size() < 1024 * 1024) page += "<p>" + std::string(1000, 'x') + "</p>\n";
  page += "</body></html>\n";
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(),
                                           static_cast<unsigned short>(std::atoi(argv[1]))));
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread(serve_connection, std::move(socket), std::cref(asset), std::cref(page)).detach();
  }
}
