// Model discovery, POST /api/providers/fetch-models, on the real `pellixcore`
// binary in local mode against tests/support/model_list_mock.h, each
// iteration paired with one bare libcurl GET of the same answer from the same
// mock:
//
//   BM_TryFixProbes   {"platform":"openai","try_fix":true} on a base whose
//                     first attempt is refused at once (404), and whose eight
//                     repair candidates all answer after 100 ms: only
//                     "/api/paas/v4" with a list, the others 404. The bare
//                     GET is that one working candidate. The probes run at
//                     once, so the ratio should stay near 1; eight probes in
//                     a row would make it about 8.
//   BM_LargeList      a 1,000-model list answered at once, through the
//                     server and bare: what reading the list, building the
//                     answer and HTTP cost on top of the transfer.
//
// Both clients open a fresh loopback connection per request (the tests'
// HTTP client has no keep-alive; the bare GET uses a new easy handle each
// time), and the server's own request to the mock is a fresh connection
// too.
//
// Counters: p50_us, p99_us of the server; base_p50_us, base_p99_us of the
// bare GET; p50_ratio and p99_ratio (server / bare). Figures come from the
// release build:
//   build/release/bench/model_fetch_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "smoke.h"
#include "support/model_list_mock.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quroui::testkit::ModelListMock;
using quroui::testkit::ServerProcess;

constexpr std::string_view kBenchKey = "sk-model-fetch-bench-51c0";
constexpr int kLargeListModels = 1000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "model_fetch_bench: %s\n", what.c_str());
  std::abort();
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The mock, scripted once for both benchmarks.
ModelListMock& mock() {
  static ModelListMock* instance = [] {
    auto* m = new ModelListMock(std::string(kBenchKey));
    for (std::string_view suffix : {"/v1", "/api/v1", "/openai/v1", "/compatible-mode/v1", "/v2",
                                    "/api/v3", "/compatibility/v1"}) {
      m->on("/fix" + std::string(suffix) + "/models", {.status = 404, .delay = 100ms});
    }
    m->on("/fix/api/paas/v4/models",
          {.body = ModelListMock::openai_list({"glm-4", "glm-4-air", "glm-4v"}), .delay = 100ms});
    std::vector<std::string> many;
    for (int i = 0; i < kLargeListModels; ++i) many.push_back(fmt::format("vendor/model-{:04}", i));
    m->on("/big/models", {.body = ModelListMock::openai_list(many)});
    return m;
  }();
  return *instance;
}

const quroui::testkit::TempDir& scratch() {
  static const quroui::testkit::TempDir dir("quroui_model_fetch_bench");
  return dir;
}

bench::PellixcoreServer& server() {
  static bench::PellixcoreServer instance = [] {
    // The server's requests to the mock must not go through a proxy.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    return bench::PellixcoreServer(
        PELLIXCORE_BINARY,
        ServerProcess::local_arguments(scratch().path() / "server",
                                       {"--managed-resources-mode", "bundled"}),
        "model_fetch_bench");
  }();
  return instance;
}

// One discovery through the server; its `data`, or the run ends.
nlohmann::json fetch_models(const std::string& base_url, bool try_fix) {
  static const quroui::testkit::HttpHeaders json = {{"Content-Type", "application/json"}};
  const nlohmann::json body = {
      {"platform", "openai"}, {"base_url", base_url}, {"api_key", kBenchKey}, {"try_fix", try_fix}};
  auto answer = server().request("POST", "/api/providers/fetch-models", json, body.dump());
  if (answer.status != 200)
    fail(fmt::format("fetch-models answered {}: {}", answer.status, answer.body));
  return nlohmann::json::parse(answer.body).at("data");
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One bare GET of `url` with the key, on a fresh easy handle (so a fresh
// connection); the body, or the run ends.
std::string bare_get(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) fail("curl_easy_init failed");
  std::string body;
  const std::string authorization = "Authorization: Bearer " + std::string(kBenchKey);
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK || status != 200) {
    fail(fmt::format("bare GET {}: {} {}", url, curl_easy_strerror(code), status));
  }
  return body;
}

// Each iteration: one discovery of `base_url` through the server (the
// timed one, its answer checked by `check`), then the bare GET of
// `bare_url`.
template <class Check>
void run_paired(benchmark::State& state, const std::string& base_url, bool try_fix,
                const std::string& bare_url, Check check) {
  std::vector<double> server_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    auto start = Clock::now();
    const nlohmann::json data = fetch_models(base_url, try_fix);
    const double ours = elapsed_us(start);
    check(data);
    start = Clock::now();
    benchmark::DoNotOptimize(bare_get(bare_url));
    bare_us.push_back(elapsed_us(start));
    server_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
  }
  bench::report_against_baseline(state, std::move(server_us), std::move(bare_us));
}

void BM_TryFixProbes(benchmark::State& state) {
  const std::string base = mock().base_url() + "/fix";
  run_paired(state, base, true, base + "/api/paas/v4/models", [&](const nlohmann::json& data) {
    if (data.value("fixed_base_url", "") != base + "/api/paas/v4" ||
        data.at("models").size() != 3) {
      fail("unexpected repair: " + data.dump());
    }
  });
}
BENCHMARK(BM_TryFixProbes)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(40));

void BM_LargeList(benchmark::State& state) {
  const std::string base = mock().base_url() + "/big";
  run_paired(state, base, false, base + "/models", [](const nlohmann::json& data) {
    if (data.at("models").size() != kLargeListModels) {
      fail("short list: " + data.dump().substr(0, 200));
    }
  });
}
BENCHMARK(BM_LargeList)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
