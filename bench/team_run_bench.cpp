// One child turn per slot through the team run, against the same queue and
// map work under a bare std::mutex, in the same run. Every iteration, for
// 2, 5 and 20 slots: a user message to each slot (the first opens the run,
// the others join it) and its commit, then each slot's claim and start,
// then each completion (the last one completes the run). Ours goes through
// TeamRunManager on its async lock, building the payloads and handing the
// events to a broadcaster that drops them; the baseline only moves the
// same records between the same maps. Each reports items_per_second (slot
// cycles: acquire, commit, claim, start, complete); the ratios are printed
// after the runs.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "blocking_task.h"
#include "quroui_common/id.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_team/team_run.h"
#include "ratio_reporter.h"

namespace {

using quroui::team::ActiveChildTurn;
using quroui::team::TeamRunManager;
using quroui::team::TeamRunStatus;
using quroui::team::TeamRunTargetRole;
using quroui::team::TeamWakeSource;
using quroui::team::TextMap;

[[noreturn]] void team_run_bench_die(const char* what) {
  std::fprintf(stderr, "team_run_bench: %s\n", what);
  std::abort();
}

class DroppingBroadcaster final : public quroui::realtime::EventBroadcaster {
 public:
  void broadcast(quroui::api_types::WsMessage message) override {
    benchmark::DoNotOptimize(message.data);
  }
};

std::vector<std::string> bench_slots(std::int64_t n) {
  std::vector<std::string> slots;
  for (std::int64_t i = 0; i < n; ++i) slots.push_back("s" + std::to_string(i));
  return slots;
}

TeamRunTargetRole bench_role(std::size_t i) {
  return i == 0 ? TeamRunTargetRole::Lead : TeamRunTargetRole::Teammate;
}

base::Task<bool> one_team_run(TeamRunManager* manager, const std::vector<std::string>* slots) {
  for (std::size_t i = 0; i < slots->size(); ++i) {
    auto wake = co_await manager->acquire_user_message_wake((*slots)[i], bench_role(i));
    if (!wake) co_return false;
    if (!co_await manager->commit_operation_lease(wake->lease.lease_id, std::nullopt)) {
      co_return false;
    }
  }
  std::vector<ActiveChildTurn> turns;
  for (std::size_t i = 0; i < slots->size(); ++i) {
    auto r = co_await manager->claim_wake_for_turn((*slots)[i], bench_role(i), "conversation");
    if (!r) co_return false;
    ActiveChildTurn turn{.slow_reported_at_ms = std::nullopt,
                         .team_run_id = r->team_run_id,
                         .slot_id = r->slot_id,
                         .conversation_id = r->conversation_id,
                         .turn_id = "turn",
                         .started_at_ms = 0,
                         .role = r->role};
    if (co_await manager->record_child_started(r->reservation_id, turn)) co_return false;
    turns.push_back(std::move(turn));
  }
  for (const ActiveChildTurn& turn : turns) {
    co_await manager->record_child_completed(turn.slot_id, turn.turn_id, TeamRunStatus::Completed);
  }
  co_return !(co_await manager->current_run_id());
}

void BM_TeamRun(benchmark::State& state) {
  const std::vector<std::string> slots = bench_slots(state.range(0));
  TeamRunManager manager(
      "t1", quroui::team::TeamEventEmitter("t1", std::make_shared<DroppingBroadcaster>()));
  boost::asio::io_context io;
  for (auto _ : state) {
    if (!bench::run_blocking(io, one_team_run(&manager, &slots))) team_run_bench_die("team run");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TeamRun)->Arg(2)->Arg(5)->Arg(20)->UseRealTime();

// The baseline: the same records in the same maps, each step one hold of a
// std::mutex, with no payload, event or log.
struct BareWake {
  std::string slot_id;
  TeamRunTargetRole role;
  TeamWakeSource source;
};
struct BareReservation {
  std::string reservation_id;
  std::string slot_id;
  TeamRunTargetRole role;
  TeamWakeSource source;
};
class BareTeamRun {
 public:
  std::string acquire(const std::string& slot, TeamRunTargetRole role) {
    std::lock_guard lock(mu_);
    if (!run_id_) run_id_ = quroui::common::generate_id();
    if (active_.contains(slot)) team_run_bench_die("busy");
    for (const auto& [id, r] : starting_) {
      if (r.slot_id == slot) team_run_bench_die("busy");
    }
    std::string id = quroui::common::generate_id();
    leases_.emplace(id, BareWake{slot, role, TeamWakeSource::UserIntervention});
    return id;
  }
  void commit(const std::string& lease_id) {
    std::lock_guard lock(mu_);
    auto it = leases_.find(lease_id);
    if (it == leases_.end()) team_run_bench_die("lease");
    BareWake wake = std::move(it->second);
    leases_.erase(it);
    std::deque<BareWake>& queue = pending_[wake.slot_id];
    auto pos = queue.begin();
    while (pos != queue.end() && (pos->source == TeamWakeSource::UserMessage ||
                                  pos->source == TeamWakeSource::UserIntervention)) {
      ++pos;
    }
    queue.insert(pos, std::move(wake));
  }
  std::string claim(const std::string& slot) {
    std::lock_guard lock(mu_);
    auto queue = pending_.find(slot);
    if (queue == pending_.end()) team_run_bench_die("claim");
    BareWake wake = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) pending_.erase(queue);
    std::string id = quroui::common::generate_id();
    starting_.emplace(id, BareReservation{id, wake.slot_id, wake.role, wake.source});
    return id;
  }
  void start(const std::string& reservation_id) {
    std::lock_guard lock(mu_);
    auto it = starting_.find(reservation_id);
    if (it == starting_.end()) team_run_bench_die("start");
    BareReservation r = std::move(it->second);
    starting_.erase(it);
    active_.insert_or_assign(r.slot_id, std::move(r));
  }
  bool complete(const std::string& slot) {
    std::lock_guard lock(mu_);
    active_.erase(slot);
    if (pending_.empty() && starting_.empty() && active_.empty() && leases_.empty()) {
      run_id_.reset();
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> run_id_;
  TextMap<BareWake> leases_;
  TextMap<std::deque<BareWake>> pending_;
  TextMap<BareReservation> starting_;
  TextMap<BareReservation> active_;
};

void BM_Baseline_BareMutex(benchmark::State& state) {
  const std::vector<std::string> slots = bench_slots(state.range(0));
  BareTeamRun bare;
  for (auto _ : state) {
    for (std::size_t i = 0; i < slots.size(); ++i)
      bare.commit(bare.acquire(slots[i], bench_role(i)));
    std::vector<std::string> reservations;
    for (const std::string& slot : slots) reservations.push_back(bare.claim(slot));
    for (const std::string& r : reservations) bare.start(r);
    bool ended = false;
    for (const std::string& slot : slots) ended = bare.complete(slot);
    if (!ended) team_run_bench_die("bare run did not end");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_BareMutex)->Arg(2)->Arg(5)->Arg(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  base::log::install({});  // no log output during the runs
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    for (const char* slots : {"2", "5", "20"}) {
      r.print_ratio(std::string("BM_TeamRun/") + slots + "/real_time",
                    std::string("BM_Baseline_BareMutex/") + slots + "/real_time",
                    "items_per_second", "cycles/s");
    }
  });
}
