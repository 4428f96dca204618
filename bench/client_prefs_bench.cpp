// PUT /api/settings/client with 50 keys on the real `pellixcore` binary in
// local mode, against the durable work alone on bare SQLite:
//
//   BM_PutClientPreferences  each iteration is one PUT of 50 keys (new values
//                            every time, so every row is rewritten), then the
//                            bare side: BEGIN IMMEDIATE, the 50 upserts the
//                            repository runs, COMMIT, on one raw connection
//                            (WAL, foreign keys, 5 s busy timeout) over a
//                            file migrated as the server migrates it. Both
//                            halves of a pair see the same machine load.
//
// The client is tests/support/http_client, which has no keep-alive: the
// server's latency includes the loopback connect, the JSON parse, the key
// checks, the compact re-serialisation of each value and the answer.
// Counters: p50_us and p99_us of the server, base_p50_us and base_p99_us of
// the bare transaction, p50_ratio and p99_ratio (server / bare). Figures
// come from the release build:
//   build/release/bench/client_prefs_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "latency.h"
#include "pellixcore_server.h"
#include "quroui_db/database.h"
#include "raw_sqlite.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::RawConnection;
using bench::Statement;
using quroui::testkit::ServerProcess;

constexpr int kKeys = 50;
constexpr const char* kDatabaseFile = "pellix-backend.db";
// The repository's upsert, exactly as it runs it.
constexpr const char* kUpsertSql =
    "INSERT INTO client_preferences (key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "client_prefs_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& scratch() {
  static const quroui::testkit::TempDir dir("quroui_prefs_bench");
  return dir;
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Round `round`'s preferences: UI-like keys with small objects as values.
nlohmann::json preferences(std::int64_t round) {
  nlohmann::json body = nlohmann::json::object();
  for (int i = 0; i < kKeys; ++i) {
    body[fmt::format("ui.panel.{:02}", i)] = {
        {"open", (round + i) % 2 == 0}, {"width", 200 + i}, {"round", round}};
  }
  return body;
}

// The release server over a fresh data directory, started once.
class Server {
 public:
  Server() : server_(PELLIXCORE_BINARY, arguments(), "client_prefs_bench") {}

  static fs::path data_dir() { return scratch() / "server"; }

  void put(const std::string& body) const {
    auto answer = server_.request("PUT", "/api/settings/client",
                                  {{"Content-Type", "application/json"}}, body);
    if (answer.status != 200 || answer.body != R"({"success":true})") {
      fail(fmt::format("PUT answered {}: {}", answer.status, answer.body.substr(0, 400)));
    }
  }

 private:
  static std::vector<std::string> arguments() {
    fs::create_directories(data_dir());
    return ServerProcess::local_arguments(data_dir(), {"--managed-resources-mode", "bundled"});
  }

  bench::PellixcoreServer server_;
};

// The 50 upserts of one request in one transaction, on bare SQLite.
class BarePut {
 public:
  BarePut() : raw_(migrated()), upsert_(raw_.get(), kUpsertSql) {}

  void run(const nlohmann::json& body) {
    const std::int64_t now = now_ms();
    raw_.exec("BEGIN IMMEDIATE");
    for (const auto& [key, value] : body.items()) {
      upsert_.bind(std::string_view(key), std::string_view(value.dump()), now);
      upsert_.row();
    }
    raw_.exec("COMMIT");
  }

  std::int64_t rows() {
    Statement count(raw_.get(), "SELECT COUNT(*) FROM client_preferences");
    if (!count.row()) fail("count");
    return count.integer(0);
  }

 private:
  static fs::path migrated() {
    base::logger("quroui_db::database")->set_level(spdlog::level::warn);
    const fs::path path = scratch() / "bare.db";
    auto db = quroui::db::init_database_staged_sync(path);
    if (!db) fail(db.error().message());
    db->close_sync();
    return path;
  }

  RawConnection raw_;
  Statement upsert_;
};

// Every key of the last round, as the server stored it.
void expect_stored(const nlohmann::json& last) {
  RawConnection raw(Server::data_dir() / kDatabaseFile, RawConnection::Role::kObserver);
  Statement read(raw.get(), "SELECT key, value FROM client_preferences");
  int rows = 0;
  while (read.row()) {
    ++rows;
    if (nlohmann::json::parse(read.text(1)) != last.at(read.text(0))) {
      fail("stored value differs for " + read.text(0));
    }
  }
  if (rows != kKeys) fail(fmt::format("{} rows stored, {} expected", rows, kKeys));
}

void BM_PutClientPreferences(benchmark::State& state) {
  static Server server;
  BarePut bare;
  std::vector<double> server_us;
  std::vector<double> bare_us;
  std::int64_t round = 0;
  nlohmann::json body;
  for (auto _ : state) {
    body = preferences(++round);
    const std::string text = body.dump();
    auto start = Clock::now();
    server.put(text);
    const double ours = elapsed_us(start);
    start = Clock::now();
    bare.run(body);
    bare_us.push_back(elapsed_us(start));
    server_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
  }
  expect_stored(body);
  if (bare.rows() != kKeys) fail("bare side lost rows");
  const bench::Percentiles ours = bench::percentiles(std::move(server_us));
  const bench::Percentiles base = bench::percentiles(std::move(bare_us));
  state.counters["p50_us"] = ours.p50_us;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["base_p50_us"] = base.p50_us;
  state.counters["base_p99_us"] = base.p99_us;
  state.counters["p50_ratio"] = base.p50_us > 0 ? ours.p50_us / base.p50_us : 0;
  state.counters["p99_ratio"] = base.p99_us > 0 ? ours.p99_us / base.p99_us : 0;
}
BENCHMARK(BM_PutClientPreferences)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
