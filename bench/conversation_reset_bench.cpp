// Other writes while a long conversation is reset, on the real `pellixcore`
// binary in local mode:
//
//   BM_WritesDuringReset/messages:N
//       One conversation is given N messages (written straight into the
//       file, as a long history would have grown). A client then creates
//       conversations one after the other, POST /api/conversations, which
//       writes to the database: first kBefore of them with nothing else
//       going on (the baseline), then while POST
//       /api/conversations/{id}/reset of the long one is answered and its
//       rows are purged in the background, until the purge is done (a
//       read-only connection to the file sees its note go).
//
// Counters: p50_us, p99_us of the creations during the reset and purge;
// base_p50_us, base_p99_us of the baseline; p50_ratio, p99_ratio;
// refused (creations answered anything but 201 during the reset: the goal
// is none); reset_ms (the reset's answer); purge_ms (from the reset's
// request until its rows are gone); writes (creations during). The
// goal: refused 0 and p99 at most 250 ms.
//   build/release/bench/conversation_reset_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "smoke.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::RawConnection;
using bench::Statement;
using quroui::testkit::HttpHeaders;
using quroui::testkit::ServerProcess;

constexpr const char* kDatabaseFile = "pellix-backend.db";
constexpr const char* kCreateBody = R"({"type":"acp","extra":{"backend":"claude"}})";
// Baseline creations before the reset.
constexpr int kBefore = 300;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "conversation_reset_bench: %s\n", what.c_str());
  std::abort();
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

const HttpHeaders& json_headers() {
  static const HttpHeaders headers = {{"Content-Type", "application/json"}};
  return headers;
}

// A creation; true when answered 201.
bool create(const bench::PellixcoreServer& server) {
  return server.request("POST", "/api/conversations", json_headers(), kCreateBody).status == 201;
}

// `count` messages of about 300 bytes for `conversation`, in one
// transaction of a raw connection beside the running server (the schema's
// triggers keep its counts and page anchors as the server's own writes do).
void seed_history(const fs::path& db_file, const std::string& conversation, std::int64_t count) {
  RawConnection raw(db_file);
  raw.exec("BEGIN IMMEDIATE");
  Statement insert(raw.get(),
                   "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, "
                   "status, created_at) VALUES (?, ?, ?, 'text', ?, ?, 'finish', ?)");
  const std::string filler(240, 'x');
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string id = fmt::format("seed-{:08}", i);
    const std::string content = fmt::format(R"({{"content":"{} {}"}})", i, filler);
    insert.bind(std::string_view(id), std::string_view(conversation), std::string_view(id),
                std::string_view(content), std::string_view(i % 2 ? "left" : "right"),
                std::int64_t{1'000'000 + i});
    insert.row();
    insert.reset();
  }
  raw.exec("COMMIT");
}

void BM_WritesDuringReset(benchmark::State& state) {
  const std::int64_t messages = bench::smoke_mode() ? 2'500 : state.range(0);
  for (auto _ : state) {
    const quroui::testkit::TempDir scratch("quroui_reset_bench");
    const fs::path data = scratch / "server";
    fs::create_directories(data);
    bench::PellixcoreServer server(
        PELLIXCORE_BINARY,
        ServerProcess::local_arguments(data, {"--managed-resources-mode", "bundled"}),
        "conversation_reset_bench");
    auto made = server.request("POST", "/api/conversations", json_headers(), kCreateBody);
    if (made.status != 201) fail(fmt::format("create answered {}", made.status));
    const std::string long_id = nlohmann::json::parse(made.body).at("data").at("id");
    seed_history(data / kDatabaseFile, long_id, messages);

    std::vector<double> before_us;
    for (int i = 0; i < (bench::smoke_mode() ? 5 : kBefore); ++i) {
      const auto start = Clock::now();
      if (!create(server)) fail("a baseline creation was refused");
      before_us.push_back(elapsed_us(start));
    }

    RawConnection observer(data / kDatabaseFile, RawConnection::Role::kObserver);
    Statement pending(observer.get(), "SELECT COUNT(*) FROM conversation_resets");
    std::atomic<bool> answered{false};
    std::atomic<double> reset_ms{0};
    const auto reset_start = Clock::now();
    std::jthread reset([&] {
      const auto answer =
          server.request("POST", "/api/conversations/" + long_id + "/reset", json_headers(), "{}");
      reset_ms = elapsed_us(reset_start) / 1000.0;
      if (answer.status != 200) fail(fmt::format("reset answered {}", answer.status));
      answered = true;
    });
    std::vector<double> during_us;
    std::int64_t refused = 0;
    double purge_ms = 0;
    for (;;) {
      const auto start = Clock::now();
      if (!create(server)) ++refused;
      during_us.push_back(elapsed_us(start));
      if (!answered) continue;
      pending.reset();
      if (!pending.bind().row()) fail("could not read the reset notes");
      if (pending.integer(0) == 0) {
        purge_ms = elapsed_us(reset_start) / 1000.0;
        break;
      }
    }
    reset.join();
    // The history is gone and the conversation stays.
    const auto page = server.request("GET", "/api/conversations/" + long_id + "/messages");
    if (page.status != 200 || nlohmann::json::parse(page.body).at("data").at("total") != 0) {
      fail("the reset conversation still lists messages: " + page.body.substr(0, 300));
    }

    state.counters["writes"] = static_cast<double>(during_us.size());
    bench::report_against_baseline(state, std::move(during_us), std::move(before_us));
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["reset_ms"] = reset_ms.load();
    state.counters["purge_ms"] = purge_ms;
  }
}
BENCHMARK(BM_WritesDuringReset)
    ->ArgName("messages")
    ->Arg(100'000)
    ->Arg(300'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
