// GET /api/teams over 1,000 teams of three slots each, on the real
// `pellixcore` binary in local mode, against the two other lists of
// about as many rows that the same server answers: GET /api/cron/jobs over
// 1,000 scheduled jobs and GET /api/mcp/servers over 1,000 MCP servers.
// A team row should cost what a row of the other lists costs:
//
//   BM_Lists   each iteration times the three lists, one after the other,
//              each on a fresh loopback connection.
//
// The rows are written into the server's file through a connection of our
// own once the server runs (none of them needs a live part of the server:
// no team session, no timer, no MCP connection). The slots' backends and
// custom agents have icons in the catalogue, so the team list resolves one
// per slot.
//
// Counters: team_us_per_row, cron_us_per_row, mcp_us_per_row (the p50 of a
// list over its rows), and team_per_cron, team_per_mcp (the ratios of the
// team's figure to the others'). Figures come from the release build:
//   build/release/bench/team_list_bench --benchmark_repetitions=5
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
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::RawConnection;
using bench::Statement;
using quroui::testkit::ServerProcess;

constexpr int kRows = 1000;
constexpr const char* kDatabaseFile = "pellix-backend.db";
constexpr const char* kUser = "system_default_user";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "team_list_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& scratch() {
  static const quroui::testkit::TempDir dir("quroui_team_list_bench");
  return dir;
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The stored slots of team `i`: a lead on a built-in backend, a teammate on
// a custom agent and one on the generic ACP backend with a built-in model.
std::string agents_json(int i) {
  auto slot = [&](const char* id, const char* role, const char* backend, const char* model) {
    return nlohmann::json{{"slot_id", fmt::format("{}-{}", id, i)},
                          {"name", fmt::format("Agent {} {}", id, i)},
                          {"role", role},
                          {"conversation_id", fmt::format("conv-{}-{}", id, i)},
                          {"backend", backend},
                          {"model", model}};
  };
  nlohmann::json custom = slot("mate", "teammate", "claude", "");
  custom["custom_agent_id"] = "bench-custom";
  return nlohmann::json::array({slot("lead", "lead", "claude", ""), custom,
                                slot("other", "teammate", "acp", "codex")})
      .dump();
}

void seed(const fs::path& database) {
  RawConnection raw(database);
  raw.exec("BEGIN");
  raw.exec(
      "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, icon, "
      "sort_order, created_at, updated_at) VALUES ('bench-custom', 'Bench Custom', 'claude', "
      "'acp', 'custom', '/api/assets/logos/custom.svg', 5000, 1, 1)");
  raw.exec(
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
      "VALUES ('bench-cron', 'system_default_user', 'Cron', 'acp', 1, 1)");
  Statement team(raw.get(),
                 "INSERT INTO teams (id, user_id, name, workspace, agents, lead_agent_id, "
                 "agents_version, created_at, updated_at) VALUES (?, ?, ?, '/tmp/ws', ?, ?, "
                 "'1.0.1', ?, ?)");
  Statement job(raw.get(),
                "INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, schedule_tz, "
                "payload_message, conversation_id, agent_type, created_by, created_at, "
                "updated_at, next_run_at) VALUES (?, ?, 'cron', '0 9 * * 1', 'UTC', "
                "'Summarise the week.', 'bench-cron', 'claude', 'user', ?, ?, ?)");
  Statement server(raw.get(),
                   "INSERT INTO mcp_servers (id, name, description, enabled, transport_type, "
                   "transport_config, created_at, updated_at) VALUES (?, ?, 'A server.', 1, "
                   "'stdio', ?, ?, ?)");
  for (int i = 0; i < kRows; ++i) {
    const std::int64_t at = 1'700'000'000'000 + i;
    team.bind(std::string_view(fmt::format("team-{:04}", i)), std::string_view(kUser),
              std::string_view(fmt::format("Team {}", i)), std::string_view(agents_json(i)),
              std::string_view(fmt::format("lead-{}", i)), at, at)
        .row();
    job.bind(std::string_view(fmt::format("job-{:04}", i)),
             std::string_view(fmt::format("Job {}", i)), at, at, at + 86'400'000)
        .row();
    server
        .bind(std::string_view(fmt::format("mcp-{:04}", i)),
              std::string_view(fmt::format("server-{:04}", i)),
              std::string_view(R"({"command":"bench-mcp-tool","args":["--stdio"]})"), at, at)
        .row();
  }
  raw.exec("COMMIT");
}

class Server {
 public:
  Server() : process_(PELLIXCORE_BINARY, arguments(), "team_list_bench") {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (process_.request("GET", "/api/teams").status != 200) {
      if (Clock::now() > deadline) fail("the team routes never answered");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    seed(data_dir() / kDatabaseFile);
    check("/api/teams", [](const nlohmann::json& data) {
      return data.size() == kRows && data[0]["agents"].size() == 3 &&
             data[0]["agents"][0]["icon"].is_string() &&
             data[0]["agents"][1]["icon"] == "/api/assets/logos/custom.svg" &&
             data[0]["agents"][2]["icon"].is_string();
    });
    check("/api/cron/jobs", [](const nlohmann::json& data) { return data.size() == kRows; });
    check("/api/mcp/servers", [](const nlohmann::json& data) { return data.size() == kRows; });
  }

  // One GET of `target`, its time in microseconds.
  double timed(const char* target) const {
    const auto start = Clock::now();
    auto answer = process_.request("GET", target);
    const double us = elapsed_us(start);
    if (answer.status != 200) fail(fmt::format("{} answered {}", target, answer.status));
    benchmark::DoNotOptimize(answer.body.data());
    return us;
  }

 private:
  static fs::path data_dir() { return scratch() / "server"; }

  static std::vector<std::string> arguments() {
    fs::create_directories(data_dir());
    return ServerProcess::local_arguments(data_dir(), {"--managed-resources-mode", "bundled"});
  }

  template <class Check>
  void check(const char* target, Check ok) const {
    auto answer = process_.request("GET", target);
    if (answer.status != 200) fail(fmt::format("{} answered {}", target, answer.status));
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (body.is_discarded() || !ok(body["data"])) {
      fail(fmt::format("{} answered {}", target, answer.body.substr(0, 400)));
    }
  }

  bench::PellixcoreServer process_;
};

Server& server() {
  static Server instance;
  return instance;
}

void BM_Lists(benchmark::State& state) {
  const Server& s = server();
  std::vector<double> teams, jobs, servers;
  for (auto _ : state) {
    teams.push_back(s.timed("/api/teams"));
    jobs.push_back(s.timed("/api/cron/jobs"));
    servers.push_back(s.timed("/api/mcp/servers"));
  }
  const double team = bench::percentiles(teams).p50_us / kRows;
  const double cron = bench::percentiles(jobs).p50_us / kRows;
  const double mcp = bench::percentiles(servers).p50_us / kRows;
  state.counters["team_us_per_row"] = team;
  state.counters["cron_us_per_row"] = cron;
  state.counters["mcp_us_per_row"] = mcp;
  state.counters["team_per_cron"] = cron > 0 ? team / cron : 0;
  state.counters["team_per_mcp"] = mcp > 0 ? team / mcp : 0;
}
BENCHMARK(BM_Lists)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
