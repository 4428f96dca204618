// The slow-turn monitor of a live team session: one background task that
// looks at the running child turns of the session's run at once and then
// once a period, marking the turns that have run for the slow threshold
// (TeamRunManager::observe_slow_child_turns, which republishes the run).
// Ticks missed while a pass or the executor was busy are skipped, never
// made up. The task has no end of its own: the abort it hands back ends it
// and lets go of the run manager.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "quroui_team/team_run.h"

namespace quroui::team {

inline constexpr std::chrono::milliseconds kSlowMonitorPeriod{60'000};

struct SlowTurnMonitorConfig {
  std::chrono::milliseconds period = kSlowMonitorPeriod;
  // Milliseconds since the epoch, read once a pass; the system clock when
  // empty.
  TeamRunManager::Clock clock;
};

// Starts the monitor on `executor` (a strand of it); the answer aborts it
// and may be called from any thread, more than once.
std::function<void()> spawn_slow_turn_monitor(boost::asio::any_io_executor executor,
                                              std::shared_ptr<TeamRunManager> runs,
                                              SlowTurnMonitorConfig config = {});

}  // namespace quroui::team
