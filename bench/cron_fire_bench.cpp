// Scheduled runs through the real `pellixcore` binary in local mode: 50
// at-jobs due at the same moment, each into an idle conversation of its own
// whose agent is the scripted ACP agent (registered as a custom agent, its
// launcher on PATH; it answers every prompt at once). Timed per job from the
// moment it was due to the stored hidden user message of its run (the
// row's created_at, read back with a read-only SQLite connection), against
// the baseline in the same run: 50 direct POST /messages of the same
// prompts into the same conversations, sent together from threads of their
// own, timed from just before the sends to the stored user message.
//
//   BM_CronFire   one round per iteration: 50 jobs due together (3 in a
//                 smoke run); counters
//                 p50_us, p99_us (job), base_p50_us, base_p99_us (direct
//                 sends of the last round) and their ratios.
//
// The conversations' agents are built by an untimed round of direct sends
// first, so both sides find them running. Milliseconds are the resolution
// of the stored rows. Figures come from the release build:
//   build/release/bench/cron_fire_bench
// Skipped (exit status 0, reason printed) when node or the SDK is missing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_scratch.h"
#include "latency.h"
#include "pellixcore_server.h"
#include "raw_sqlite.h"
#include "smoke.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;

// Jobs (and conversations) per round; a smoke run uses a few.
const int kCronFireJobs = bench::smoke_mode() ? 3 : 50;
// How far ahead of the round the jobs are due: room to create them all.
constexpr std::int64_t kCronFireLeadMs = 3000;

[[noreturn]] void cron_fire_fail(const std::string& what) {
  std::fprintf(stderr, "cron_fire_bench: %s\n", what.c_str());
  std::abort();
}

std::int64_t cron_fire_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json cron_fire_data(const quroui::testkit::HttpResult& r, int status) {
  if (r.status != status) cron_fire_fail(fmt::format("HTTP {}: {}", r.status, r.body));
  return Json::parse(r.body, nullptr, false).value("data", Json::object());
}

// The scratch tree (the agent's launcher runs as `cron-fire-agent`), with
// no built-in skills.
bench::AgentScratch cron_fire_scratch() {
  return bench::AgentScratch(
      "cron_fire_bench",
      Json{{"methods",
            {{"session/prompt",
              Json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}},
      "cron-fire-agent", {.no_builtin_skills = true});
}

// The server, the custom agent and the conversations, built once.
class CronFireRig {
 public:
  CronFireRig()
      : server_(PELLIXCORE_BINARY,
                quroui::testkit::ServerProcess::local_arguments(
                    scratch_.data, {"--managed-resources-mode", "bundled"}),
                "cron_fire_bench") {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server_.request("GET", "/api/conversations").status != 200) {
      if (std::chrono::steady_clock::now() > deadline) cron_fire_fail("no conversation routes");
      std::this_thread::sleep_for(20ms);
    }
    const std::string agent_id =
        cron_fire_data(post("/api/agents/custom",
                            Json{{"name", "Fire"}, {"command", "cron-fire-agent"}}.dump()),
                       200)
            .value("id", "");
    for (int i = 0; i < kCronFireJobs; ++i) {
      conversations_.push_back(
          cron_fire_data(
              post("/api/conversations",
                   Json{{"type", "acp"}, {"extra", {{"backend", "claude"}, {"agent_id", agent_id}}}}
                       .dump()),
              201)
              .value("id", ""));
    }
    observer_.emplace(scratch_.data / "pellix-backend.db", bench::RawConnection::Role::kObserver);
    direct_round();  // builds every agent, untimed
  }

  // Direct sends of the job prompts, together; per send, ms from just
  // before the sends to its stored user row.
  std::vector<double> direct_round() {
    wait_idle();
    const std::int64_t since = last_user_row();
    const std::int64_t start = cron_fire_now_ms();
    std::vector<std::jthread> senders;
    for (const auto& id : conversations_) {
      senders.emplace_back([this, id] {
        const auto r = post(
            "/api/conversations/" + id + "/messages",
            Json{{"content", "[Scheduled Task Execution]\nTask: fire\ndo it"}, {"hidden", true}}
                .dump());
        if (r.status / 100 != 2) cron_fire_fail(fmt::format("send: HTTP {}: {}", r.status, r.body));
      });
    }
    senders.clear();
    return rows_after(since, start);
  }

  // 50 at-jobs due together; per job, ms from its due time to the stored
  // user row of its run.
  std::vector<double> cron_round() {
    wait_idle();
    const std::int64_t since = last_user_row();
    const std::int64_t due = cron_fire_now_ms() + kCronFireLeadMs;
    for (const auto& id : conversations_) {
      cron_fire_data(post("/api/cron/jobs", Json{{"name", "fire"},
                                                 {"schedule", {{"kind", "at"}, {"at_ms", due}}},
                                                 {"conversation_id", id},
                                                 {"agent_type", "acp"},
                                                 {"created_by", "user"},
                                                 {"message", "do it"}}
                                                .dump()),
                     201);
    }
    if (cron_fire_now_ms() >= due) cron_fire_fail("jobs were not all created before they were due");
    return rows_after(since, due);
  }

 private:
  quroui::testkit::HttpResult post(const std::string& target, const std::string& body) const {
    return server_.request("POST", target, {{"content-type", "application/json"}}, body);
  }

  // The newest rowid of a stored user message.
  std::int64_t last_user_row() {
    bench::Statement s(observer_->get(),
                       "SELECT ifnull(max(rowid), 0) FROM messages WHERE position = 'right'");
    if (!s.bind().row()) cron_fire_fail("no max rowid");
    return s.integer(0);
  }

  // Waits for one new user row per conversation; their created_at minus
  // `from`, in microseconds.
  std::vector<double> rows_after(std::int64_t since, std::int64_t from) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      bench::Statement s(observer_->get(),
                         "SELECT created_at FROM messages WHERE position = 'right' AND rowid > ?");
      std::vector<double> out;
      s.bind(since);
      while (s.row()) out.push_back(static_cast<double>(s.integer(0) - from) * 1000.0);
      if (static_cast<int>(out.size()) >= kCronFireJobs) return out;
      if (std::chrono::steady_clock::now() > deadline) {
        cron_fire_fail(fmt::format("only {} of {} messages stored", out.size(), kCronFireJobs));
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Every conversation's turn has ended (none is claimed).
  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (const auto& id : conversations_) {
      for (;;) {
        const Json data = cron_fire_data(server_.request("GET", "/api/conversations/" + id), 200);
        if (data.value("runtime", Json::object()).value("state", "") == "idle") break;
        if (std::chrono::steady_clock::now() > deadline) cron_fire_fail("a turn never ended");
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  bench::AgentScratch scratch_ = cron_fire_scratch();
  bench::PellixcoreServer server_;
  std::vector<std::string> conversations_;
  std::optional<bench::RawConnection> observer_;
};

void BM_CronFire(benchmark::State& state) {
  if (auto why = quroui::testkit::scripted_agent_unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  static CronFireRig rig;
  std::vector<double> fired;
  std::vector<double> direct;
  for (auto _ : state) {
    auto round = rig.cron_round();
    fired.insert(fired.end(), round.begin(), round.end());
    state.PauseTiming();
    direct = rig.direct_round();
    state.ResumeTiming();
  }
  bench::report_against_baseline(state, std::move(fired), std::move(direct));
}
BENCHMARK(BM_CronFire)->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
