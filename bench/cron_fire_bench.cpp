// Scheduled runs through the real `pellixcore` binary in local mode: 50
// at-jobs due at the same moment, each into an idle conversation of its own
// whose agent is the scripted ACP agent (registered as a custom agent, its
// launcher on PATH; it answers every prompt at once). Timed per job from the
// moment it was due to the moment the hidden user message of its run is
// seen stored (a read-only SQLite connection looks every millisecond),
// against the baseline in the same run: 50 direct POST /messages of the
// same prompts into the same conversations, sent together from threads of
// their own, timed from just before the sends to the moment the user
// message is seen stored, watched while the sends go on. All
// along, one client asks GET /health again and again, one request at a
// time: the longest answer while the server is idle, during the jobs and
// during the direct sends.
//
//   BM_CronFire   one round per iteration: 50 jobs due together (3 in a
//                 smoke run, $CRON_FIRE_JOBS when set); counters
//                 p50_us, p99_us (job), base_p50_us, base_p99_us (direct
//                 sends) and their ratios; last_us, base_last_us (the
//                 latest run of the round, as the mean over the rounds)
//                 and last_ratio; health_idle_max_us, health_max_us,
//                 base_health_max_us (the longest GET /health while idle,
//                 during the jobs, during the direct sends).
//
// BM_CronFire's conversations' agents are built by an untimed round of
// direct sends first, so both sides find them running;
// BM_CronFireFirstTurns uses new conversations on each side of every round
// (deleted after it), so every run and send starts its agent, as the first
// turns of jobs that each run in a conversation of their own do, and is
// timed to the agent's first reply instead (a direct send stores its user
// message before the agent starts, a job's run after); its counters are
// BM_CronFire's. The resolution is the millisecond of the watch. Figures
// come from the release build:
//   build/release/bench/cron_fire_bench
// With $CRON_FIRE_AGENT_CPUS set (a taskset CPU list) the agents run on
// those cores, apart from the server and the probe (pin the benchmark
// itself elsewhere).
// BM_FirstTurnWithAgentsAlive: see there.
// $CRON_FIRE_AGENT=stub swaps the scripted agent for the native stand-in
// acp_stub_agent, so that 200 agents fit in memory.
// Skipped (exit status 0, reason printed) when node or the SDK is missing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
int cron_fire_jobs() {
  if (bench::smoke_mode()) return 3;
  if (const char* n = std::getenv("CRON_FIRE_JOBS"); n != nullptr && std::atoi(n) > 0) {
    return std::atoi(n);
  }
  // Each conversation's agent is a node process of some 70 MB.
  return 50;
}
const int kCronFireJobs = cron_fire_jobs();
// How far ahead of the round the jobs are due: room to create them all.
const std::int64_t kCronFireLeadMs = std::max<std::int64_t>(3000, 25LL * kCronFireJobs);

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
              Json::array({{{"step", "chunks"}, {"count", 1}},
                           {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}},
      "cron-fire-agent", {.no_builtin_skills = true});
}

// GET /health asked again and again from a thread of its own, one request
// at a time, while it lives: the longest answer, in microseconds.
class HealthProbe {
 public:
  explicit HealthProbe(const bench::PellixcoreServer& server)
      : thread_([this, &server](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto start = std::chrono::steady_clock::now();
            const auto r = server.request("GET", "/health");
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
            if (r.status != 200) cron_fire_fail(fmt::format("health: HTTP {}", r.status));
            double seen = longest_.load();
            while (us > seen && !longest_.compare_exchange_weak(seen, us)) {
            }
          }
        }) {}
  double stop() {
    thread_.request_stop();
    thread_.join();
    return longest_.load();
  }

 private:
  std::atomic<double> longest_{0};
  std::jthread thread_;
};

// The server and the custom agent, built once.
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
    // The agents on cores of their own when $CRON_FIRE_AGENT_CPUS names
    // some (a taskset list), so that their start-up does not compete with
    // the server for the cores it runs on. With $CRON_FIRE_AGENT=stub the
    // agent is the native stand-in (a few MB instead of node's 70, so that
    // hundreds of them fit), answering each prompt with one chunk.
    const char* cpus = std::getenv("CRON_FIRE_AGENT_CPUS");
    const bool pinned = cpus != nullptr && *cpus;
    const char* kind = std::getenv("CRON_FIRE_AGENT");
    const bool stub = kind != nullptr && std::string_view(kind) == "stub";
    if (pinned || stub) {
      fs::path agent = ACP_STUB_AGENT;
      if (!stub) {
        agent = scratch_.bin / "cron-fire-agent-node";
        fs::rename(scratch_.launcher, agent);
      }
      {
        std::ofstream out(scratch_.launcher, std::ios::trunc);
        out << "#!/bin/sh\nexec " << (pinned ? fmt::format("taskset -c {} ", cpus) : "")
            << agent.string() << (stub ? " 1" : " \"$@\"") << "\n";
        if (!out.flush()) cron_fire_fail("cannot write the agent's launcher");
      }
      fs::permissions(scratch_.launcher, fs::perms::owner_all);
    }
    agent_id_ = cron_fire_data(post("/api/agents/custom",
                                    Json{{"name", "Fire"}, {"command", "cron-fire-agent"}}.dump()),
                               200)
                    .value("id", "");
    observer_.emplace(scratch_.data / "pellix-backend.db", bench::RawConnection::Role::kObserver);
  }

  // New conversations, one per job, whose agents are not running yet.
  std::vector<std::string> make_conversations(int count = kCronFireJobs) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(
          cron_fire_data(post("/api/conversations",
                              Json{{"type", "acp"},
                                   {"extra", {{"backend", "claude"}, {"agent_id", agent_id_}}}}
                                  .dump()),
                         201)
              .value("id", ""));
    }
    return ids;
  }

  // Deleted once their turns have ended, which stops their agents.
  void remove_conversations(const std::vector<std::string>& ids) {
    wait_idle(ids);
    for (const auto& id : ids) {
      const auto r = server_.request("DELETE", "/api/conversations/" + id);
      if (r.status / 100 != 2) cron_fire_fail(fmt::format("delete: HTTP {}: {}", r.status, r.body));
    }
  }

  // Direct sends of the job prompts, together; per send, ms from just
  // before the sends to its stored user row.
  std::vector<double> direct_round(const std::vector<std::string>& ids) {
    wait_idle(ids);
    const std::int64_t since = last_user_row();
    const std::int64_t start = cron_fire_now_ms();
    std::vector<std::jthread> senders;
    for (const auto& id : ids) {
      senders.emplace_back([this, id] {
        const auto r = post(
            "/api/conversations/" + id + "/messages",
            Json{{"content", "[Scheduled Task Execution]\nTask: fire\ndo it"}, {"hidden", true}}
                .dump());
        if (r.status / 100 != 2) cron_fire_fail(fmt::format("send: HTTP {}: {}", r.status, r.body));
      });
    }
    // Watched while the sends go on: a row is timed when it is seen.
    auto rows = rows_after(since, start, static_cast<int>(ids.size()));
    senders.clear();
    return rows;
  }

  // The first turn of a new conversation, sent alone: microseconds from
  // just before the send until the agent's first reply is seen stored
  // (looked for every 200 us; the stored rows have milliseconds only).
  double first_turn() {
    const std::string id = make_conversations(1).front();
    bench::Statement reply(observer_->get(),
                           "SELECT count(*) FROM messages WHERE conversation_id = ? AND "
                           "position = 'left'");
    const auto start = std::chrono::steady_clock::now();
    const auto r = post("/api/conversations/" + id + "/messages",
                        Json{{"content", "first"}, {"hidden", true}}.dump());
    if (r.status / 100 != 2) cron_fire_fail(fmt::format("send: HTTP {}: {}", r.status, r.body));
    for (;;) {
      reply.bind(id);
      if (reply.row() && reply.integer(0) > 0) break;
      if (std::chrono::steady_clock::now() - start > 60s) cron_fire_fail("no first reply");
      std::this_thread::sleep_for(200us);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    remove_conversations({id});
    return std::chrono::duration<double, std::micro>(took).count();
  }

  // The longest GET /health over a second of an idle server, once the
  // turns in `ids` have ended.
  double idle_health_max_us(const std::vector<std::string>& ids) {
    wait_idle(ids);
    HealthProbe probe(server_);
    std::this_thread::sleep_for(1s);
    return probe.stop();
  }

  const bench::PellixcoreServer& server() const { return server_; }

  // Every turn of `ids` has ended.
  void settle(const std::vector<std::string>& ids) { wait_idle(ids); }

  // Which stored row ends a run's timing: "right" for the user message,
  // "left" for the agent's first reply.
  void time_until(std::string position) { position_ = std::move(position); }

  // At-jobs due together; per job, ms from its due time to the stored
  // user row of its run.
  // `probe` starts once the jobs are made, before they are due.
  std::vector<double> cron_round(const std::vector<std::string>& ids,
                                 std::optional<HealthProbe>& probe) {
    wait_idle(ids);
    const std::int64_t since = last_user_row();
    const std::int64_t due = cron_fire_now_ms() + kCronFireLeadMs;
    for (const auto& id : ids) {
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
    probe.emplace(server_);
    return rows_after(since, due, static_cast<int>(ids.size()));
  }

 private:
  quroui::testkit::HttpResult post(const std::string& target, const std::string& body) const {
    return server_.request("POST", target, {{"content-type", "application/json"}}, body);
  }

  // The newest rowid of a stored message.
  std::int64_t last_user_row() {
    bench::Statement s(observer_->get(), "SELECT ifnull(max(rowid), 0) FROM messages");
    if (!s.bind().row()) cron_fire_fail("no max rowid");
    return s.integer(0);
  }

  // Waits for a new row of `position` in every conversation; per
  // conversation, the moment its first one was seen stored minus `from`,
  // in microseconds (looked for every millisecond). Not the rows'
  // created_at: the message clock steps a millisecond between any two
  // stamps, so in a burst of rows the stamps run ahead of the time they
  // were stored.
  std::vector<double> rows_after(std::int64_t since, std::int64_t from, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::map<std::string, double> seen;
    for (;;) {
      bench::Statement s(observer_->get(),
                         "SELECT DISTINCT conversation_id FROM messages WHERE position = ? AND "
                         "rowid > ?");
      s.bind(position_, since);
      const double now_us =
          static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
      while (s.row()) seen.try_emplace(s.text(0), now_us - static_cast<double>(from) * 1000.0);
      if (static_cast<int>(seen.size()) >= count) {
        std::vector<double> out;
        for (const auto& [id, us] : seen) out.push_back(us);
        return out;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        cron_fire_fail(fmt::format("only {} of {} messages stored", seen.size(), count));
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // Every conversation's turn has ended (none is claimed).
  void wait_idle(const std::vector<std::string>& ids) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (const auto& id : ids) {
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
  std::string agent_id_;
  std::string position_ = "right";
  std::optional<bench::RawConnection> observer_;
};

CronFireRig& cron_fire_rig() {
  static CronFireRig rig;
  return rig;
}

// The rounds of one benchmark: `conversations(side)` gives the
// conversations of a round's jobs (side 0) or of its direct sends (side
// 1), or those running before the rounds (side -1); `done(ids)` is called
// after each round.
template <class Conversations, class Done>
void cron_fire_rounds(benchmark::State& state, Conversations conversations, Done done) {
  if (auto why = quroui::testkit::scripted_agent_unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  CronFireRig& rig = cron_fire_rig();
  std::vector<double> fired;
  std::vector<double> direct;
  double last_sum = 0, base_last_sum = 0;
  double health_max = 0, base_health_max = 0;
  const double health_idle_max = rig.idle_health_max_us(conversations(-1));
  std::int64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> jobs = conversations(0);
    state.ResumeTiming();
    std::optional<HealthProbe> probe;
    auto round = rig.cron_round(jobs, probe);
    health_max = std::max(health_max, probe->stop());
    last_sum += *std::max_element(round.begin(), round.end());
    fired.insert(fired.end(), round.begin(), round.end());
    state.PauseTiming();
    done(jobs);
    const std::vector<std::string> sends = conversations(1);
    probe.emplace(rig.server());
    auto sent = rig.direct_round(sends);
    base_health_max = std::max(base_health_max, probe->stop());
    base_last_sum += *std::max_element(sent.begin(), sent.end());
    direct.insert(direct.end(), sent.begin(), sent.end());
    done(sends);
    ++rounds;
    state.ResumeTiming();
  }
  bench::report_against_baseline(state, std::move(fired), std::move(direct));
  if (rounds == 0) return;
  state.counters["last_us"] = last_sum / static_cast<double>(rounds);
  state.counters["base_last_us"] = base_last_sum / static_cast<double>(rounds);
  state.counters["last_ratio"] = base_last_sum > 0 ? last_sum / base_last_sum : 0;
  state.counters["health_idle_max_us"] = health_idle_max;
  state.counters["health_max_us"] = health_max;
  state.counters["base_health_max_us"] = base_health_max;
}

// The same conversations every round, their agents already running.
void BM_CronFire(benchmark::State& state) {
  std::vector<std::string> warm;
  if (!quroui::testkit::scripted_agent_unavailable()) {
    warm = cron_fire_rig().make_conversations();
    cron_fire_rig().direct_round(warm);  // builds every agent, untimed
  }
  cron_fire_rounds(
      state, [&warm](int) { return warm; }, [](const std::vector<std::string>&) {});
  if (!warm.empty()) cron_fire_rig().remove_conversations(warm);
}
BENCHMARK(BM_CronFire)->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);

// New conversations every round on both sides: each job's run, and each
// direct send, is its conversation's first turn and starts its agent.
void BM_CronFireFirstTurns(benchmark::State& state) {
  // A direct send stores its message before the agent starts, a job's run
  // after: both are timed to the agent's reply.
  cron_fire_rig().time_until("left");
  cron_fire_rounds(
      state,
      [](int side) {
        return side < 0 ? std::vector<std::string>{} : cron_fire_rig().make_conversations();
      },
      [](const std::vector<std::string>& ids) { cron_fire_rig().remove_conversations(ids); });
}
BENCHMARK(BM_CronFireFirstTurns)->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);

// A new conversation's first turn (its agent started, one reply) with
// $CRON_FIRE_ALIVE agents of other conversations running (400 unless set,
// 3 in a smoke run) against the same with none, in one run: every round
// takes kAliveTurns first turns with none running, then starts the other
// agents (a direct send into each of that many conversations, untimed),
// takes kAliveTurns first turns again, and deletes those conversations.
// Counters: p50_us, p99_us (with the agents running), base_p50_us,
// base_p99_us (none) and their ratios; round_ratio_min, round_ratio_max
// (the spread of the rounds' median ratios). Run it with
// $CRON_FIRE_AGENT=stub: a node agent each would not fit.
int alive_agents() {
  if (bench::smoke_mode()) return 3;
  if (const char* n = std::getenv("CRON_FIRE_ALIVE"); n != nullptr && std::atoi(n) > 0) {
    return std::atoi(n);
  }
  return 400;
}
constexpr int kAliveTurns = 25;

void BM_FirstTurnWithAgentsAlive(benchmark::State& state) {
  if (auto why = quroui::testkit::scripted_agent_unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  CronFireRig& rig = cron_fire_rig();
  const int alive = alive_agents();
  const int turns = bench::smoke_mode() ? 1 : kAliveTurns;
  std::vector<double> loaded, idle;
  double ratio_min = 0, ratio_max = 0;
  bool first_round = true;
  for (auto _ : state) {
    std::vector<double> round_idle, round_loaded;
    for (int i = 0; i < turns; ++i) round_idle.push_back(rig.first_turn());
    state.PauseTiming();
    const std::vector<std::string> others = rig.make_conversations(alive);
    rig.direct_round(others);
    rig.settle(others);
    state.ResumeTiming();
    for (int i = 0; i < turns; ++i) round_loaded.push_back(rig.first_turn());
    state.PauseTiming();
    rig.remove_conversations(others);
    state.ResumeTiming();
    const double base = bench::percentiles(round_idle).p50_us;
    const double ratio = base > 0 ? bench::percentiles(round_loaded).p50_us / base : 0;
    ratio_min = first_round ? ratio : std::min(ratio_min, ratio);
    ratio_max = first_round ? ratio : std::max(ratio_max, ratio);
    first_round = false;
    idle.insert(idle.end(), round_idle.begin(), round_idle.end());
    loaded.insert(loaded.end(), round_loaded.begin(), round_loaded.end());
  }
  bench::report_against_baseline(state, std::move(loaded), std::move(idle));
  state.counters["round_ratio_min"] = ratio_min;
  state.counters["round_ratio_max"] = ratio_max;
  state.counters["alive"] = alive;
}
BENCHMARK(BM_FirstTurnWithAgentsAlive)
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
