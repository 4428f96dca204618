// One team turn from its wake to the run's end, against the same turn
// through the conversation service's door, in the same run. The services
// are the ones the serve start-up builds (in this process, local mode); the
// agent is the scripted ACP agent on the official SDK, registered as a
// custom agent, answering every prompt at once (stopReason end_turn, no
// update), so what is measured is the machinery around the agent.
//
//   BM_TeamWake          a user row to the lead and its wake acquired
//                        (untimed), then from just before the wake's commit
//                        and the loop's notify to "team.childTurnStarted"
//                        (started_*) and to "team.runCompleted" (completed_*)
//                        as a subscriber of the event bus receives them: the
//                        loop's wake input, the claim of the wake, the start
//                        hook, the door turn, the settlement and the run's
//                        end rule.
//   BM_Baseline_DoorTurn ConversationService::run_agent_turn on the same
//                        conversation and agent with a content of the same
//                        size: from the call to its claim callback
//                        (started_*) and to its answer (completed_*).
//
// Both sides run a few untimed turns first (the agent process is started
// by the first). Each iteration is one turn, its manual time completed_us.
// Counters: started_p50_us, started_p99_us, completed_p50_us,
// completed_p99_us; the ratios to the baseline are printed after the runs.
// Turns per side: QUROUI_TEAM_TURNS (default 200; 3 in a smoke run).
// Figures come from the release build:
//   build/release/bench/team_turn_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/http_server.h"
#include "io_runner.h"
#include "latency.h"
#include "quroui_app/router/routes.h"
#include "quroui_app/router/team_conversation_adapters.h"
#include "quroui_app/router/team_session_harness.h"
#include "quroui_app/services.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/mailbox.h"
#include "quroui_team/prompts.h"
#include "quroui_team/roster.h"
#include "quroui_team/session.h"
#include "quroui_team/task_board.h"
#include "quroui_team/team_run.h"
#include "ratio_reporter.h"
#include "server_log.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace team = quroui::team;
using Clock = std::chrono::steady_clock;

constexpr const char* kBenchLeadSlot = "slot-lead";
constexpr int kWarmupTurns = 3;

int team_turns() {
  if (const char* n = std::getenv("QUROUI_TEAM_TURNS"); n && *n) return std::max(1, std::atoi(n));
  if (const char* smoke = std::getenv("QUROUI_BENCH_SMOKE"); smoke && *smoke) return 3;
  return 200;
}

double us_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

base::Task<std::optional<std::expected<quroui::app::AppServices, std::string>>>
build_bench_services(quroui::app::AppConfig config, quroui::db::Database database) {
  co_return co_await quroui::app::AppServices::from_config(config, std::move(database));
}

// The times the bus subscriber saw the run's events, one turn at a time.
struct RunStamps {
  std::mutex mu;
  std::optional<Clock::time_point> started;
  std::optional<Clock::time_point> completed;
  std::atomic<int> completed_runs{0};
};

base::Task<void> stamp_team_events(quroui::realtime::EventSubscription events,
                                   std::shared_ptr<RunStamps> stamps) {
  for (;;) {
    auto receiving = events.recv();
    auto got = co_await std::move(receiving);
    if (!got) {
      if (got.error().kind == base::RecvError::Kind::Closed) co_return;
      continue;  // lagged: only the bus's oldest events are gone
    }
    const auto now = Clock::now();
    if (got->name == "team.childTurnStarted") {
      std::lock_guard lock(stamps->mu);
      stamps->started = now;
    } else if (got->name == "team.runCompleted" || got->name == "team.runFailed") {
      {
        std::lock_guard lock(stamps->mu);
        stamps->completed = now;
      }
      stamps->completed_runs.fetch_add(1, std::memory_order_release);
      stamps->completed_runs.notify_all();
    }
  }
}

// The application, one team (a lead alone) and its session, shared by both
// sides.
class TeamBenchWorld {
 public:
  std::optional<std::string> setup() {
    if (auto why = quroui::testkit::scripted_agent_unavailable()) return *why;
    agent_.emplace(dir_.path(), nlohmann::json::object());
    agent_->install_as(agent_env_.bin() / "bench-agent");

    auto db = quroui::db::init_database_staged_sync(dir_.path() / quroui::db::kDatabaseFileName);
    if (!db) return "database: " + db.error().message();
    quroui::app::AppConfig config;
    config.host = "127.0.0.1";
    config.data_dir = dir_.path().string();
    config.work_dir = dir_.path().string();
    config.app_version = "0.1.31";
    config.local = true;
    auto services =
        asio::co_spawn(runner_.io(), build_bench_services(config, std::move(*db)), asio::use_future)
            .get();
    if (!*services) return "services: " + services->error();
    services_.emplace(std::move(**services));
    auto router = asio::co_spawn(runner_.io(), quroui::app::router::create_router(*services_),
                                 asio::use_future)
                      .get();
    if (!router) return "router: " + router.error().to_string();
    auto bound = base::http::HttpServer::bind(runner_.io(), "127.0.0.1", 0);
    if (!bound) return "bind: " + bound.error();
    server_ = *bound;
    server_->start(std::make_shared<const base::http::Router>(std::move(*router)));

    auto system = run(services_->user_repo->get_system_user());
    if (!system || !*system) return "no system user";
    owner_ = (**system).id;
    auto created = quroui::testkit::http_request(
        server_->port(), "POST", "/api/agents/custom", {{"Content-Type", "application/json"}},
        nlohmann::json{{"name", "Bench agent"}, {"command", "bench-agent"}}.dump());
    auto body = nlohmann::json::parse(created.body, nullptr, false);
    if (created.status != 200 || !body.is_object()) return "custom agent: " + created.body;
    const std::string agent_id = body["data"].value("id", "");

    adapters_ = services_->team_adapters;
    auto conversation =
        run(adapters_->create_team_conversation({.user_id = owner_,
                                                 .name = "lead",
                                                 .model = std::nullopt,
                                                 .extra = base::Json{{"backend", "claude"},
                                                                     {"agent_id", agent_id},
                                                                     {"teamId", "t1"},
                                                                     {"slot_id", kBenchLeadSlot},
                                                                     {"role", "lead"}},
                                                 .agent_type = quroui::common::AgentType::Acp}));
    if (!conversation) return "conversation: " + conversation.error().to_string();
    conversation_ = conversation->first;

    const std::vector<team::TeamAgent> agents = {{.slot_id = kBenchLeadSlot,
                                                  .name = "Lead",
                                                  .role = team::TeammateRole::Lead,
                                                  .conversation_id = conversation_,
                                                  .backend = "claude",
                                                  .model = "m",
                                                  .custom_agent_id = agent_id}};
    auto live = run(quroui::app::router::assemble_live_team(
        *services_, runner_.io().get_executor(), "t1", "T", owner_, agents, dir_.path().string()));
    if (!live) return "team: " + live.error();
    mailbox_ = live->mailbox;
    roster_ = live->roster;
    runs_ = live->runs;
    session_ = live->session;
    asio::co_spawn(runner_.io(), stamp_team_events(services_->event_bus->subscribe(), stamps_),
                   asio::detached);
    session_->spawn_event_loop(kBenchLeadSlot);
    return std::nullopt;
  }

  void teardown() {
    if (session_) session_->parts().loops->shutdown();
    session_.reset();
    if (server_) {
      asio::co_spawn(runner_.io(), server_->shutdown(std::chrono::milliseconds(500)),
                     asio::use_future)
          .get();
    }
    if (services_) services_->event_bus.reset();
    base::async_test::wait_for_blocking_jobs();
    runner_.stop_now();
    server_.reset();
    if (services_) services_->database.close_sync();
    services_.reset();
  }

  template <class T>
  T run(base::Task<T> task) {
    return asio::co_spawn(runner_.io(), std::move(task), asio::use_future).get();
  }

  // One team turn; false when the run did not complete.
  bool team_turn(double* started_us, double* completed_us) {
    auto written = run(mailbox_->write("t1", kBenchLeadSlot, "user", "what next?",
                                       team::MailboxMessageType::Message, std::nullopt));
    if (!written) return false;
    auto wake =
        run(runs_->acquire_user_message_wake(kBenchLeadSlot, team::TeamRunTargetRole::Lead));
    if (!wake) {
      std::fprintf(stderr, "team_turn_bench: wake refused: %s\n", wake.error().to_string().c_str());
      return false;
    }
    {
      std::lock_guard lock(stamps_->mu);
      stamps_->started.reset();
      stamps_->completed.reset();
    }
    const int before = stamps_->completed_runs.load(std::memory_order_acquire);
    const auto t0 = Clock::now();
    if (!run(runs_->commit_operation_lease(wake->lease.lease_id, std::nullopt))) return false;
    session_->notify_reserved_wake_for_team_work(kBenchLeadSlot, team::TeamRunTargetRole::Lead,
                                                 team::TeamWakeSource::UserMessage);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (stamps_->completed_runs.load(std::memory_order_acquire) == before) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "team_turn_bench: the run did not end within 30 s\n");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::lock_guard lock(stamps_->mu);
    if (!stamps_->started || !stamps_->completed) {
      // A run that ended without its turn: the wake was lost on the way.
      std::fprintf(stderr, "team_turn_bench: the run ended without a child turn\n");
      return false;
    }
    *started_us = us_between(t0, *stamps_->started);
    *completed_us = us_between(t0, *stamps_->completed);
    return true;
  }

  // The same turn through the door; false when it did not complete.
  bool door_turn(double* started_us, double* completed_us) {
    auto claimed = std::make_shared<std::optional<Clock::time_point>>();
    auto on_claimed = std::make_shared<const quroui::conversation::TurnClaimedCallback>(
        [claimed](std::string, std::string) -> base::Task<quroui::conversation::TurnClaimedAnswer> {
          *claimed = Clock::now();
          co_return quroui::conversation::TurnClaimedAnswer::GoOn;
        });
    const auto t0 = Clock::now();
    auto answered =
        run(services_->conversation_service->run_agent_turn({.user_id = owner_,
                                                             .conversation_id = conversation_,
                                                             .content = door_content_,
                                                             .files = {},
                                                             .inject_skills = {},
                                                             .on_turn_claimed = on_claimed}));
    const auto t1 = Clock::now();
    if (!answered || answered->failed || !*claimed) return false;
    *started_us = us_between(t0, **claimed);
    *completed_us = us_between(t0, t1);
    return true;
  }

  // The payload a team turn of this bench carries, for the door's content.
  void take_door_content() {
    auto agent = run(roster_->get_agent(kBenchLeadSlot));
    team::MailboxMessage row{.id = "01a2bench",
                             .team_id = "t1",
                             .to_agent_id = kBenchLeadSlot,
                             .from_agent_id = "user",
                             .content = "what next?"};
    door_content_ = team::build_wake_payload(*agent, {}, std::vector<team::MailboxMessage>{row});
  }

 private:
  quroui::testkit::TempDir dir_{"team_turn_bench"};
  quroui::app::router::ScriptedAgentEnvironment agent_env_{dir_.path()};
  std::optional<quroui::testkit::ScriptedAgent> agent_;
  bench::IoRunner runner_{2};
  std::optional<quroui::app::AppServices> services_;
  std::shared_ptr<base::http::HttpServer> server_;
  std::string owner_;
  std::string conversation_;
  std::string door_content_;
  std::shared_ptr<quroui::app::router::TeamConversationAdapters> adapters_;
  std::shared_ptr<team::Mailbox> mailbox_;
  std::shared_ptr<team::TeammateManager> roster_;
  std::shared_ptr<team::TeamRunManager> runs_;
  std::shared_ptr<team::TeamSession> session_;
  std::shared_ptr<RunStamps> stamps_ = std::make_shared<RunStamps>();
};

TeamBenchWorld* g_world = nullptr;
std::optional<std::string> g_world_error;

template <class Turn>
void run_turns(benchmark::State& state, Turn turn) {
  if (g_world_error) {
    state.SkipWithError(g_world_error->c_str());
    return;
  }
  double started = 0;
  double completed = 0;
  for (int i = 0; i < kWarmupTurns; ++i) {
    if (!turn(&started, &completed)) {
      state.SkipWithError("a warm-up turn did not complete");
      return;
    }
  }
  std::vector<double> started_us;
  std::vector<double> completed_us;
  for (auto _ : state) {
    if (!turn(&started, &completed)) {
      state.SkipWithError("a turn did not complete");
      return;
    }
    started_us.push_back(started);
    completed_us.push_back(completed);
    state.SetIterationTime(completed / 1e6);
  }
  const auto s = bench::percentiles(std::move(started_us));
  const auto c = bench::percentiles(std::move(completed_us));
  state.counters["started_p50_us"] = s.p50_us;
  state.counters["started_p99_us"] = s.p99_us;
  state.counters["completed_p50_us"] = c.p50_us;
  state.counters["completed_p99_us"] = c.p99_us;
}

void BM_TeamWake(benchmark::State& state) {
  run_turns(state, [](double* s, double* c) { return g_world->team_turn(s, c); });
}

void BM_Baseline_DoorTurn(benchmark::State& state) {
  run_turns(state, [](double* s, double* c) { return g_world->door_turn(s, c); });
}

}  // namespace

int main(int argc, char** argv) {
  bench::log_as_server();
  TeamBenchWorld world;
  g_world_error = world.setup();
  if (!g_world_error) world.take_door_content();
  g_world = &world;
  const int turns = team_turns();
  benchmark::RegisterBenchmark("BM_TeamWake", BM_TeamWake)->Iterations(turns)->UseManualTime();
  benchmark::RegisterBenchmark("BM_Baseline_DoorTurn", BM_Baseline_DoorTurn)
      ->Iterations(turns)
      ->UseManualTime();
  const std::string ours = "BM_TeamWake/iterations:" + std::to_string(turns) + "/manual_time";
  const std::string bare =
      "BM_Baseline_DoorTurn/iterations:" + std::to_string(turns) + "/manual_time";
  const int status = bench::run_with_ratios(argc, argv, [&](const bench::RatioReporter& r) {
    for (const char* counter :
         {"started_p50_us", "started_p99_us", "completed_p50_us", "completed_p99_us"}) {
      auto a = r.mean(ours, counter);
      auto b = r.mean(bare, counter);
      if (!a || !b || *b <= 0) continue;
      std::printf("team wake %-18s %10.0f us = %6.2fx the door turn (%10.0f us)\n", counter, *a,
                  *a / *b, *b);
    }
  });
  world.teardown();
  return status;
}
