// The MCP transports against bare exchanges of the same bytes, in the same
// run and against the same peer (mcp_loopback_responder, which answers each
// JSON-RPC request): one request at a time, round trips per second and the
// p99 of one round trip.
//   BM_StdioTransport              StdioTransport::request: the line written
//                                  under the writer lock, the reader task
//                                  matching the answer's id, the wake-up of
//                                  the waiting request
//   BM_Baseline_BarePipe           the same request bytes written with
//                                  write(2) and the answer read with read(2)
//                                  up to its line feed, on blocking
//                                  descriptors, no event loop
//   BM_StreamableHttpTransport     StreamableHttpTransport::request against
//                                  the responder's HTTP mode
//   BM_Baseline_BareHttpPost       the same body POSTed with a blocking
//                                  Beast client on one kept-alive connection
// The ratio lines at the end compare each transport with its baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "latency.h"
#include "quro_mcp/stdio.h"
#include "quro_mcp/streamable_http.h"
#include "quroui_runtime/spawn.h"
#include "ratio_reporter.h"

namespace {

namespace asio = boost::asio;
using quro::mcp::JsonRpcRequest;
using quro::mcp::StdioTransport;
using Clock = std::chrono::steady_clock;

// A request of a typical size: a tool call with a few arguments.
JsonRpcRequest mcp_bench_request(std::uint64_t id) {
  return JsonRpcRequest::make(
      id, "tools/call",
      base::Json{{"name", "read_text_file"},
                 {"arguments", {{"path", "/workspace/project/src/main.cpp"}, {"head", 40}}}});
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void report(benchmark::State& state, std::vector<double> samples_us) {
  state.SetItemsProcessed(state.iterations());
  const auto p = bench::percentiles(std::move(samples_us));
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Reads one line from a blocking descriptor (the responder's port).
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The responder in HTTP mode, and its port.
struct HttpResponder {
  std::optional<quroui::runtime::Child> child;
  std::string port;
};

HttpResponder start_http_responder() {
  HttpResponder r;
  auto child = quroui::runtime::Builder::make(MCP_LOOPBACK_RESPONDER)
                   .arg("--http")
                   .stdin_mode(quroui::runtime::Stdio::Null)
                   .stdout_mode(quroui::runtime::Stdio::Pipe)
                   .spawn();
  if (!child) return r;
  auto out = child->take_stdout();
  const int fd = out->release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  r.port = read_line(fd);
  ::close(fd);
  r.child = std::move(*child);
  return r;
}

// The benchmark loop runs inside a coroutine on an io_context that the
// benchmark thread runs itself, so no thread hand-off is measured.
base::Task<void> stdio_rounds(benchmark::State& state, std::unique_ptr<StdioTransport> t,
                              std::vector<double>& samples_us) {
  std::uint64_t id = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto request = mcp_bench_request(++id);
    auto answer = co_await t->request(std::move(request));
    samples_us.push_back(micros_since(start));
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
  }
  (void)co_await t->close();
}

void BM_StdioTransport(benchmark::State& state) {
  quro::config::McpServerConfig config;
  config.command = MCP_LOOPBACK_RESPONDER;
  auto t = StdioTransport::start(config);
  if (!t) {
    state.SkipWithError(t.error().message().c_str());
    return;
  }
  std::vector<double> samples_us;
  asio::io_context io;
  asio::co_spawn(io, stdio_rounds(state, std::move(*t), samples_us), asio::detached);
  io.run();
  report(state, std::move(samples_us));
}

int blocking_fd(quroui::runtime::ChildPipe& pipe) {
  const int fd = pipe.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void BM_Baseline_BarePipe(benchmark::State& state) {
  auto child = quroui::runtime::Builder::make(MCP_LOOPBACK_RESPONDER)
                   .stdin_mode(quroui::runtime::Stdio::Pipe)
                   .stdout_mode(quroui::runtime::Stdio::Pipe)
                   .spawn();
  if (!child) {
    state.SkipWithError("spawn failed");
    return;
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  const int to_child = blocking_fd(*in);
  const int from_child = blocking_fd(*out);
  std::vector<double> samples_us;
  std::string answer;
  char buffer[4096];
  std::uint64_t id = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The same bytes the transport writes, serialised the same way.
    std::string line = quro::mcp::write_request(mcp_bench_request(++id));
    line.push_back('\n');
    if (::write(to_child, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
    answer.clear();
    while (answer.find('\n') == std::string::npos) {
      const ssize_t n = ::read(from_child, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    auto parsed = quro::mcp::read_server_message(answer);
    samples_us.push_back(micros_since(start));
    if (!parsed || !parsed->has_value()) {
      state.SkipWithError("unreadable answer");
      break;
    }
  }
  ::close(to_child);
  ::close(from_child);
  report(state, std::move(samples_us));
}

base::Task<void> http_rounds(benchmark::State& state, quro::mcp::StreamableHttpTransport& t,
                             std::vector<double>& samples_us) {
  std::uint64_t id = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto request = mcp_bench_request(++id);
    auto answer = co_await t.request(std::move(request));
    samples_us.push_back(micros_since(start));
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
  }
}

void BM_StreamableHttpTransport(benchmark::State& state) {
  auto responder = start_http_responder();
  if (responder.port.empty()) {
    state.SkipWithError("responder did not start");
    return;
  }
  quro::mcp::StreamableHttpTransport t("http://127.0.0.1:" + responder.port + "/mcp", {});
  std::vector<double> samples_us;
  asio::io_context io;
  asio::co_spawn(io, http_rounds(state, t, samples_us), asio::detached);
  io.run();
  report(state, std::move(samples_us));
}

void BM_Baseline_BareHttpPost(benchmark::State& state) {
  namespace http = boost::beast::http;
  auto responder = start_http_responder();
  if (responder.port.empty()) {
    state.SkipWithError("responder did not start");
    return;
  }
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>(std::stoi(responder.port))});
  socket.set_option(asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  std::vector<double> samples_us;
  std::uint64_t id = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    http::request<http::string_body> request(http::verb::post, "/mcp", 11);
    request.set(http::field::host, "127.0.0.1:" + responder.port);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "application/json, text/event-stream");
    request.body() = quro::mcp::write_request(mcp_bench_request(++id));
    request.prepare_payload();
    boost::system::error_code ec;
    http::write(socket, request, ec);
    http::response<http::string_body> response;
    if (!ec) http::read(socket, buffer, response, ec);
    auto parsed = quro::mcp::read_server_message(response.body());
    samples_us.push_back(micros_since(start));
    if (ec || !parsed || !parsed->has_value()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  report(state, std::move(samples_us));
}

BENCHMARK(BM_StdioTransport)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_BarePipe)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamableHttpTransport)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline_BareHttpPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_ratio("BM_StdioTransport/real_time", "BM_Baseline_BarePipe/real_time",
                         "round_trips_per_s", "round trips/s");
    reporter.print_ratio("BM_StdioTransport/real_time", "BM_Baseline_BarePipe/real_time", "p99_us",
                         "us p99");
    reporter.print_ratio("BM_StreamableHttpTransport/real_time",
                         "BM_Baseline_BareHttpPost/real_time", "round_trips_per_s",
                         "round trips/s");
    reporter.print_ratio("BM_StreamableHttpTransport/real_time",
                         "BM_Baseline_BareHttpPost/real_time", "p99_us", "us p99");
  });
}
