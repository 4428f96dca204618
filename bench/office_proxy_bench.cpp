// GETs through the office preview proxy of the real `pellixcore` binary
// (local mode) against the same GETs straight to the watch port, in the
// same run. Behind the tool's stand-in (tests/office/quistemor, on PATH)
// runs bench/office_static_server, so the baseline is the bare serving cost:
//
//   BM_OfficeProxy/0  GET of a 64 KiB binary asset (passed unchanged)
//   BM_OfficeProxy/1  GET of a 1 MiB HTML page (the guard is injected)
//
// Each iteration is one GET through the proxy, then one straight to the
// port, each on its own keep-alive connection. Counters: requests/s of each
// side (rps, base_rps, rps_ratio) and the percentiles of
// bench::report_against_baseline. Figures come from the release build:
//   build/release/bench/office_proxy_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

[[noreturn]] void office_bench_fail(const std::string& what) {
  std::fprintf(stderr, "office_proxy_bench: %s\n", what.c_str());
  std::abort();
}

// One keep-alive connection to 127.0.0.1:<port>.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // The body length of a 200 answer; aborts on anything else.
  std::size_t get(const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser);
    auto& res = parser.get();
    if (res.result_int() != 200) {
      office_bench_fail("GET " + target + " answered " + std::to_string(res.result_int()));
    }
    return res.body().size();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

struct OfficeBenchSetup {
  quroui::testkit::TempDir dir{"quroui_office_bench"};
  std::unique_ptr<bench::PellixcoreServer> server;
  std::string base;
  std::uint16_t watch_port = 0;

  OfficeBenchSetup() {
    const std::string path =
        std::string(QUROUI_SOURCE_DIR) + "/tests/office:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("QUISTEMOR_STANDIN_EXEC", OFFICE_STATIC_SERVER, 1);
    server = std::make_unique<bench::PellixcoreServer>(
        PELLIXCORE_BINARY, quroui::testkit::ServerProcess::local_arguments(dir.path() / "data"),
        "office_proxy_bench");
    const auto doc = dir.path() / "bench.docx";
    std::ofstream(doc) << "document";
    auto started =
        server->request("POST", "/api/word-preview/start", {{"Content-Type", "application/json"}},
                        nlohmann::json{{"file_path", doc.string()}}.dump());
    auto body = nlohmann::json::parse(started.body, nullptr, false);
    base = body.is_object() ? body["data"].value("url", "") : "";
    if (base.empty()) office_bench_fail("preview did not start: " + started.body);
    watch_port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind('/') + 1)));
  }
};

OfficeBenchSetup& office_setup() {
  static OfficeBenchSetup setup;
  return setup;
}

void BM_OfficeProxy(benchmark::State& state) {
  auto& setup = office_setup();
  const std::string target = state.range(0) == 0 ? "/asset.bin" : "/page.html";
  KeepAliveClient proxied(setup.server->port());
  KeepAliveClient bare(setup.watch_port);
  std::vector<double> ours_us, bare_us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bytes += proxied.get(setup.base + target);
    auto t1 = Clock::now();
    bytes += bare.get(target);
    auto t2 = Clock::now();
    ours_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double ours_s = 0, bare_s = 0;
  for (double v : ours_us) ours_s += v / 1e6;
  for (double v : bare_us) bare_s += v / 1e6;
  const double rps = ours_s > 0 ? static_cast<double>(ours_us.size()) / ours_s : 0;
  const double base_rps = bare_s > 0 ? static_cast<double>(bare_us.size()) / bare_s : 0;
  state.counters["rps"] = rps;
  state.counters["base_rps"] = base_rps;
  state.counters["rps_ratio"] = base_rps > 0 ? rps / base_rps : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  bench::report_against_baseline(state, std::move(ours_us), std::move(bare_us));
}
BENCHMARK(BM_OfficeProxy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
