// The baseline of the HTTP load test (bench/load/wrk_load.sh): a bare
// Boost.Beast HTTP/1.1 server with keep-alive on an io_context run by a few
// threads, answering GET /health and GET /api/system/guide-mcp with
// responses captured from the real server. No router, middleware, logging or
// authentication: what serving those bytes costs with Beast alone.
//
//   bare_http_server --health <file> --guide-mcp <file> [--threads N]
//
// Each file holds one raw HTTP/1.1 response (status line, header fields,
// empty line, body), as `curl -i` saves it. The fields are sent back in the
// captured order and spelling, so the answers have the same status, header
// and body bytes as the captured ones. Anything else gets an empty 404.
//
// Binds 127.0.0.1 on a free port, prints the port as one line on stdout and
// serves until SIGINT or SIGTERM.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The two forms of one canned answer: as captured (keep-alive, the HTTP/1.1
// default) and with "Connection: close" for a client that asks to close.
struct Canned {
  std::shared_ptr<const Response> keep_alive;
  std::shared_ptr<const Response> close;
};

struct Answers {
  Canned health;
  Canned guide_mcp;
  std::shared_ptr<const Response> not_found_keep_alive;
  std::shared_ptr<const Response> not_found_close;
};

// Reads one raw HTTP response from `path`; the error text on failure.
std::string load_response(const std::string& path, Canned& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string raw = text.str();

  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code ec;
  const std::size_t used = parser.put(asio::buffer(raw), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) return path + ": not an HTTP response: " + ec.message();
  if (!parser.is_done()) return path + ": incomplete HTTP response";
  if (used != raw.size() && parser.content_length()) {
    return path + ": bytes after the captured response";
  }
  auto message = parser.release();
  if (!message.keep_alive()) return path + ": the captured response closes the connection";
  auto closing = std::make_shared<Response>(message);
  closing->keep_alive(false);
  out.keep_alive = std::make_shared<const Response>(std::move(message));
  out.close = std::move(closing);
  return {};
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Answers> answers) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::empty_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kNoThrow);
    if (ec) break;
    const bool keep_alive = req.keep_alive();
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    const Canned* canned = nullptr;
    if (req.method() == bhttp::verb::get) {
      if (target == "/health") canned = &answers->health;
      if (target == "/api/system/guide-mcp") canned = &answers->guide_mcp;
    }
    std::shared_ptr<const Response> res;
    if (canned != nullptr) {
      res = keep_alive ? canned->keep_alive : canned->close;
    } else {
      res = keep_alive ? answers->not_found_keep_alive : answers->not_found_close;
    }
    auto [wec, wn] = co_await bhttp::async_write(stream, *res, kNoThrow);
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor,
                                  std::shared_ptr<const Answers> answers) {
  for (;;) {
    // Each connection on its own strand, as in the real server.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kNoThrow);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), answers), asio::detached);
  }
}

int usage() {
  std::fputs("usage: bare_http_server --health <file> --guide-mcp <file> [--threads N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string health_file, guide_file;
  int threads = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--health") {
      health_file = argv[++i];
    } else if (arg == "--guide-mcp") {
      guide_file = argv[++i];
    } else if (arg == "--threads") {
      threads = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (health_file.empty() || guide_file.empty() || threads < 1) return usage();

  auto answers = std::make_shared<Answers>();
  for (auto [file, canned] :
       {std::pair{&health_file, &answers->health}, std::pair{&guide_file, &answers->guide_mcp}}) {
    if (auto error = load_response(*file, *canned); !error.empty()) {
      std::fprintf(stderr, "bare_http_server: %s\n", error.c_str());
      return 1;
    }
  }
  auto not_found = std::make_shared<Response>(bhttp::status::not_found, 11);
  not_found->prepare_payload();
  answers->not_found_keep_alive = not_found;
  auto not_found_close = std::make_shared<Response>(*not_found);
  not_found_close->keep_alive(false);
  answers->not_found_close = std::move(not_found_close);

  asio::io_context io(threads);
  tcp::acceptor acceptor(asio::make_strand(io));
  try {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "bare_http_server: cannot listen: %s\n", e.what());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(acceptor.get_executor(), accept_loop(io, acceptor, answers), asio::detached);

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
