// GET /api/providers over 200 stored providers, on the real `pellixcore`
// binary in local mode, against the same rows read in-process on bare
// SQLite:
//
//   BM_ListProviders   each iteration times one GET /api/providers through
//                      the server (a fresh loopback connection, as
//                      tests/support/http_client has no keep-alive), then
//                      the bare read of the same file: the list statement
//                      the repository runs, prepared once on a read-only
//                      connection, every column copied into the row record
//                      and the API key decrypted (decrypt_string) per row.
//
// The providers are created through the API before the runs, each with ten
// models, capabilities, the three per-model maps and (every fourth) Bedrock
// settings with a sealed secret, so the server's answer is the full list
// the UI loads. On top of the bare read, the server parses every JSON
// column, unseals the Bedrock secrets, writes the answer and speaks HTTP:
// the ratio is what all of that costs.
//
// Counters: p50_us, p99_us of the server; base_p50_us, base_p99_us of the
// bare read; p50_ratio and p99_ratio (server / bare). Figures come from the
// release build, with enough samples for the p99:
//   build/release/bench/providers_api_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "quroui_common/crypto.h"
#include "quroui_db/models/provider.h"
#include "raw_sqlite.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::RawConnection;
using bench::Statement;
using quroui::testkit::ServerProcess;

constexpr int kProviders = 200;
constexpr int kModelsPerProvider = 10;
constexpr const char* kJwtSecret = "providers-api-bench-secret";
constexpr const char* kDatabaseFile = "pellix-backend.db";
// SqliteProviderRepository::list, with the columns named so that the bare
// read does not depend on the table's column order.
constexpr const char* kListSql =
    "SELECT id, platform, name, base_url, api_key_encrypted, models, enabled, capabilities, "
    "context_limit, model_protocols, model_enabled, model_health, bedrock_config, is_full_url, "
    "created_at, updated_at FROM providers ORDER BY created_at ASC";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "providers_api_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& scratch() {
  static const quroui::testkit::TempDir dir("quroui_providers_bench");
  return dir;
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string api_key(int i) { return fmt::format("sk-bench-{:04}-0123456789abcdef", i); }

// The create body of provider `i`.
std::string create_body(int i) {
  nlohmann::json models = nlohmann::json::array();
  nlohmann::json protocols = nlohmann::json::object();
  nlohmann::json enabled = nlohmann::json::object();
  nlohmann::json health = nlohmann::json::object();
  for (int m = 0; m < kModelsPerProvider; ++m) {
    const std::string model = fmt::format("model-{}-{}", i, m);
    models.push_back(model);
    protocols[model] = m % 2 == 0 ? "openai" : "anthropic";
    enabled[model] = m % 3 != 0;
    health[model] = {
        {"status", "healthy"}, {"last_check", 1'700'000'000'000 + m}, {"latency", 120}};
  }
  nlohmann::json body = {{"id", fmt::format("prov-bench-{:04}", i)},
                         {"platform", i % 4 == 0 ? "bedrock" : "new-api"},
                         {"name", fmt::format("Provider {}", i)},
                         {"base_url", "https://models.example.test/v1"},
                         {"api_key", api_key(i)},
                         {"models", models},
                         {"capabilities",
                          {{{"type", "text"}},
                           {{"type", "vision"}, {"is_user_selected", true}},
                           {{"type", "reasoning"}}}},
                         {"context_limit", 200000},
                         {"model_protocols", protocols},
                         {"model_enabled", enabled},
                         {"model_health", health}};
  if (i % 4 == 0) {
    body["bedrock_config"] = {{"auth_method", "accessKey"},
                              {"region", "eu-west-1"},
                              {"access_key_id", "AKIABENCH"},
                              {"secret_access_key", "bench-secret-access-key-0042"}};
  }
  return body.dump();
}

// --- the server -----------------------------------------------------------------------

// The server over a fresh data directory, started once for the whole run
// and holding the kProviders providers.
class Server {
 public:
  Server() : process_(PELLIXCORE_BINARY, arguments(), "providers_api_bench") {
    static const quroui::testkit::HttpHeaders json = {{"Content-Type", "application/json"}};
    for (int i = 0; i < kProviders; ++i) {
      auto made = process_.request("POST", "/api/providers", json, create_body(i));
      if (made.status != 201) fail(fmt::format("create answered {}: {}", made.status, made.body));
    }
    // The answer is the whole list, in creation order, keys in clear.
    const auto list = nlohmann::json::parse(this->list());
    const auto& data = list.at("data");
    if (data.size() != kProviders || data.at(1).at("api_key") != api_key(1) ||
        data.at(0).at("bedrock_config").at("secret_access_key") != "bench-secret-access-key-0042") {
      fail("unexpected list: " + list.dump().substr(0, 400));
    }
  }

  static fs::path data_dir() { return scratch() / "server"; }

  // The body of GET /api/providers; aborts the run unless it answers 200.
  std::string list() const {
    auto answer = process_.request("GET", "/api/providers");
    if (answer.status != 200) fail(fmt::format("list answered {}", answer.status));
    return std::move(answer.body);
  }

 private:
  static std::vector<std::string> arguments() {
    fs::create_directories(data_dir());
    // The key of the stored secrets, which the bare read needs too.
    ::setenv("JWT_SECRET", kJwtSecret, 1);
    // Mode bundled with nothing shipped: the background preparation after
    // the announcement ends at once instead of downloading.
    return ServerProcess::local_arguments(data_dir(), {"--managed-resources-mode", "bundled"});
  }

  bench::PellixcoreServer process_;
};

Server& server() {
  static Server instance;
  return instance;
}

// --- the bare read --------------------------------------------------------------------

// The list statement on a read-only connection to the server's file (it
// stays the running server's to checkpoint), every row copied out and its
// key decrypted.
class BareList {
 public:
  BareList()
      : raw_(Server::data_dir() / kDatabaseFile, RawConnection::Role::kObserver),
        list_(raw_.get(), kListSql),
        key_(quroui::common::derive_encryption_key(kJwtSecret)) {}

  std::size_t run() {
    rows_.clear();
    keys_.clear();
    list_.bind();
    while (list_.row()) {
      quroui::db::models::Provider p;
      p.id = list_.text(0);
      p.platform = list_.text(1);
      p.name = list_.text(2);
      p.base_url = list_.text(3);
      p.api_key_encrypted = list_.text(4);
      p.models = list_.text(5);
      p.enabled = list_.integer(6) != 0;
      p.capabilities = list_.text(7);
      p.context_limit = list_.optional_integer(8);
      p.model_protocols = list_.optional_text(9);
      p.model_enabled = list_.optional_text(10);
      p.model_health = list_.optional_text(11);
      p.bedrock_config = list_.optional_text(12);
      p.is_full_url = list_.integer(13) != 0;
      p.created_at = list_.integer(14);
      p.updated_at = list_.integer(15);
      auto key = quroui::common::decrypt_string(p.api_key_encrypted, key_);
      if (!key) fail("bare read: " + key.error().message());
      keys_.push_back(std::move(*key));
      rows_.push_back(std::move(p));
    }
    list_.reset();
    benchmark::DoNotOptimize(rows_.data());
    benchmark::DoNotOptimize(keys_.data());
    return rows_.size();
  }

 private:
  RawConnection raw_;
  Statement list_;
  std::array<std::uint8_t, quroui::common::kEncryptionKeyLength> key_;
  std::vector<quroui::db::models::Provider> rows_;
  std::vector<std::string> keys_;
};

// --- benchmarks -----------------------------------------------------------------------

void BM_ListProviders(benchmark::State& state) {
  const Server& s = server();
  BareList bare;
  std::vector<double> server_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(s.list());
    const double ours = elapsed_us(start);
    start = Clock::now();
    if (bare.run() != kProviders) fail("bare read: short list");
    bare_us.push_back(elapsed_us(start));
    server_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
  }
  bench::report_against_baseline(state, std::move(server_us), std::move(bare_us));
}
BENCHMARK(BM_ListProviders)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
