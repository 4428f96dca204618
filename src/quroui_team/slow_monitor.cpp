#include "quroui_team/slow_monitor.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/logging.h"
#include "quroui_common/timestamp.h"

namespace quroui::team {
namespace {
namespace team_slow_monitor_impl {

constexpr std::string_view kSlowMonitorTarget = "quroui_team::slow_monitor";

struct SlowMonitorState {
  std::atomic<bool> stopped{false};
  boost::asio::cancellation_signal abort;
};

// The next tick after `deadline` that still lies ahead: the ticks a late
// pass missed are dropped.
std::chrono::steady_clock::time_point next_slow_tick(std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::milliseconds period) {
  deadline += period;
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) {
    const auto behind = now - deadline;
    deadline += period * (behind / period + 1);
  }
  return deadline;
}

base::Task<void> run_slow_monitor(std::shared_ptr<TeamRunManager> runs,
                                  SlowTurnMonitorConfig config,
                                  std::shared_ptr<SlowMonitorState> state) {
  using namespace team_slow_monitor_impl;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  while (!state->stopped.load()) {
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (state->stopped.load()) break;
    const std::int64_t now = config.clock ? config.clock() : common::now_ms();
    auto observing = runs->observe_slow_child_turns(now);
    co_await std::move(observing);
    deadline = next_slow_tick(deadline, config.period);
  }
}

}  // namespace team_slow_monitor_impl
}  // namespace

std::function<void()> spawn_slow_turn_monitor(boost::asio::any_io_executor executor,
                                              std::shared_ptr<TeamRunManager> runs,
                                              SlowTurnMonitorConfig config) {
  using namespace team_slow_monitor_impl;
  if (config.period <= std::chrono::milliseconds::zero()) config.period = kSlowMonitorPeriod;
  auto strand = boost::asio::make_strand(executor);
  auto state = std::make_shared<SlowMonitorState>();
  const std::string team_id = runs->team_id();
  boost::asio::co_spawn(
      strand, run_slow_monitor(std::move(runs), std::move(config), state),
      boost::asio::bind_cancellation_slot(
          state->abort.slot(), [state, team_id](std::exception_ptr error) {
            if (!error) return;
            try {
              std::rethrow_exception(error);
            } catch (const boost::system::system_error& aborted) {
              if (aborted.code() == boost::asio::error::operation_aborted) return;
              base::log::error(kSlowMonitorTarget, "slow-turn monitor ended with an error",
                               {{"team_id", team_id}, {"error", aborted.what()}});
            } catch (const std::exception& failed) {
              base::log::error(kSlowMonitorTarget, "slow-turn monitor ended with an error",
                               {{"team_id", team_id}, {"error", failed.what()}});
            }
          }));
  // The signal is only touched on the monitor's strand.
  return [strand, state]() {
    if (state->stopped.exchange(true)) return;
    boost::asio::post(strand, [state] { state->abort.emit(boost::asio::cancellation_type::all); });
  };
}

}  // namespace quroui::team
