// The peer of bench/mcp_transport_bench: a minimal JSON-RPC responder that
// answers every request with {"jsonrpc":"2.0","id":<its id>,"result":{}}.
// Only the id is looked at (the digits after "id":), so the peer's own cost
// stays small and equal for every client measured against it.
//
//   mcp_loopback_responder          one request per line on standard input,
//                                   one answer per line on standard output
//   mcp_loopback_responder --http   HTTP/1.1 with keep-alive on 127.0.0.1:
//                                   prints the port as one line, then
//                                   answers each POST's body as JSON, one
//                                   connection at a time
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

std::string answer_for(std::string_view request) {
  std::string_view id = "null";
  if (auto at = request.find("\"id\":"); at != std::string_view::npos) {
    std::size_t end = at + 5;
    while (end < request.size() && request[end] >= '0' && request[end] <= '9') ++end;
    if (end > at + 5) id = request.substr(at + 5, end - at - 5);
  }
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out.append(id);
  out += ",\"result\":{}}";
  return out;
}

int serve_lines() {
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length = 0;
  while ((length = ::getline(&line, &capacity, stdin)) > 0) {
    std::string out = answer_for(std::string_view(line, static_cast<std::size_t>(length)));
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  std::free(line);
  return 0;
}

int serve_http() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) break;
      http::response<http::string_body> response(http::status::ok, request.version());
      response.set(http::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.body() = answer_for(request.body());
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--http") return serve_http();
  return serve_lines();
}
