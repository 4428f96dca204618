// GET /api/assistants over 1,000 user assistants (and the two built-ins),
// on the real `pellixcore` binary in local mode, against the two SELECTs
// the list is built from, run bare on the same file:
//
//   BM_ListAssistants   each iteration times one GET /api/assistants
//                       through the server (a fresh loopback connection),
//                       then the bare read: the live definitions, newest
//                       first, and every overlay, prepared once on a
//                       read-only connection, every column copied out.
//
// The assistants are imported through the API before the runs, each with
// localised names, prompts and skills; every other one gets an overlay
// (a state change), so the join has work to do. On top of the two reads
// the server decodes every JSON column, joins, sorts, cleans the orphan
// overrides (one DELETE), writes the answer and speaks HTTP: the ratio is
// what all of that costs.
//
// Counters: p50_us, p99_us of the server; base_p50_us, base_p99_us of the
// bare read; p50_ratio and p99_ratio (server / bare). Figures come from the
// release build:
//   build/release/bench/assistants_list_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "raw_sqlite.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::RawConnection;
using bench::Statement;
using quroui::testkit::ServerProcess;

constexpr int kAssistants = 1000;
constexpr const char* kDatabaseFile = "pellix-backend.db";
constexpr const char* kDefinitionsSql =
    "SELECT * FROM assistant_definitions WHERE deleted_at IS NULL ORDER BY updated_at DESC";
constexpr const char* kOverlaysSql =
    "SELECT * FROM assistant_overlays ORDER BY sort_order, updated_at";
// The columns of the two tables (the definition's 29 values and three
// times; the overlay's five values and two times).
constexpr int kDefinitionColumns = 32;
constexpr int kOverlayColumns = 7;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "assistants_list_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& scratch() {
  static const quroui::testkit::TempDir dir("quroui_assistants_bench");
  return dir;
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string import_body() {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < kAssistants; ++i) {
    entries.push_back({{"id", fmt::format("bench-{:04}", i)},
                       {"name", fmt::format("Assistant {}", i)},
                       {"description", "An assistant of the benchmark."},
                       {"avatar", "🤖"},
                       {"preset_agent_type", "claude"},
                       {"enabled_skills", {"pdf", "docx"}},
                       {"prompts", {"Summarize this.", "Rewrite that."}},
                       {"name_i18n", {{"en-US", "Assistant"}, {"de-DE", "Assistent"}}},
                       {"prompts_i18n", {{"de-DE", {"Fasse zusammen."}}}}});
  }
  return nlohmann::json{{"assistants", entries}}.dump();
}

class Server {
 public:
  Server() : process_(PELLIXCORE_BINARY, arguments(), "assistants_list_bench") {
    static const quroui::testkit::HttpHeaders json = {{"Content-Type", "application/json"}};
    // The port is announced before the assistant storage is bootstrapped.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (process_.request("GET", "/api/assistants").status != 200) {
      if (Clock::now() > deadline) fail("the assistant routes never answered");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto imported = process_.request("POST", "/api/assistants/import", json, import_body());
    if (imported.status != 200 ||
        nlohmann::json::parse(imported.body)["data"]["imported"] != kAssistants) {
      fail(fmt::format("import answered {}: {}", imported.status, imported.body.substr(0, 300)));
    }
    for (int i = 0; i < kAssistants; i += 2) {
      auto set = process_.request(
          "PATCH", fmt::format("/api/assistants/bench-{:04}/state", i), json,
          fmt::format(R"({{"sort_order":{},"last_used_at":{}}})", i % 7, 1'700'000'000'000 + i));
      if (set.status != 200) fail(fmt::format("state answered {}: {}", set.status, set.body));
    }
    if (nlohmann::json::parse(list())["data"].size() != kAssistants + 2) fail("short list");
  }

  static fs::path data_dir() { return scratch() / "server"; }

  std::string list() const {
    auto answer = process_.request("GET", "/api/assistants");
    if (answer.status != 200) fail(fmt::format("list answered {}", answer.status));
    return std::move(answer.body);
  }

 private:
  static std::vector<std::string> arguments() {
    fs::create_directories(data_dir());
    return ServerProcess::local_arguments(data_dir(), {"--managed-resources-mode", "bundled"});
  }

  bench::PellixcoreServer process_;
};

Server& server() {
  static Server instance;
  return instance;
}

// The two statements on a read-only connection to the server's file, every
// column of every row copied out as the repositories' row records hold it.
class BareReads {
 public:
  BareReads()
      : raw_(Server::data_dir() / kDatabaseFile, RawConnection::Role::kObserver),
        definitions_(raw_.get(), kDefinitionsSql),
        overlays_(raw_.get(), kOverlaysSql) {}

  std::size_t run() {
    cells_.clear();
    std::size_t rows = 0;
    for (auto [s, columns] :
         {std::pair{&definitions_, kDefinitionColumns}, std::pair{&overlays_, kOverlayColumns}}) {
      s->bind();
      while (s->row()) {
        ++rows;
        for (int c = 0; c < columns; ++c) cells_.push_back(s->optional_text(c).value_or(""));
      }
      s->reset();
    }
    benchmark::DoNotOptimize(cells_.data());
    return rows;
  }

 private:
  RawConnection raw_;
  Statement definitions_;
  Statement overlays_;
  std::vector<std::string> cells_;
};

void BM_ListAssistants(benchmark::State& state) {
  const Server& s = server();
  BareReads bare;
  std::vector<double> server_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(s.list());
    const double ours = elapsed_us(start);
    start = Clock::now();
    if (bare.run() < kAssistants) fail("bare read: short list");
    bare_us.push_back(elapsed_us(start));
    server_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
  }
  bench::report_against_baseline(state, std::move(server_us), std::move(bare_us));
}
BENCHMARK(BM_ListAssistants)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
