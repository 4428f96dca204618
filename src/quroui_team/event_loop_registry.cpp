#include "quroui_team/event_loop_registry.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace quroui::team {
namespace {
constexpr std::string_view kLoopRegistryTarget = "quroui_team::event_loop";
}  // namespace

// One registered slot. The cancellation signal is emitted only on the
// loop's strand, as Asio requires of a signal its operation listens to.
struct EventLoopRegistry::LoopEntry {
  std::shared_ptr<base::Wakeup> wakeup = std::make_shared<base::Wakeup>();
  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::shared_ptr<boost::asio::cancellation_signal> abort =
      std::make_shared<boost::asio::cancellation_signal>();

  explicit LoopEntry(boost::asio::any_io_executor executor)
      : strand(boost::asio::make_strand(std::move(executor))) {}

  void abort_loop() const {
    boost::asio::post(strand,
                      [abort = abort] { abort->emit(boost::asio::cancellation_type::all); });
  }
};

EventLoopRegistry::EventLoopRegistry(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

EventLoopRegistry::~EventLoopRegistry() { shutdown(); }

bool EventLoopRegistry::has(std::string_view slot_id) const {
  std::lock_guard lock(mutex_);
  return loops_.find(slot_id) != loops_.end();
}

bool EventLoopRegistry::spawn(std::string_view team_id, std::string_view slot_id,
                              EventLoopBody body) {
  auto entry = std::make_shared<LoopEntry>(executor_);
  {
    std::lock_guard lock(mutex_);
    if (loops_.find(slot_id) != loops_.end()) {
      base::log::debug(kLoopRegistryTarget,
                       "agent event loop registration ignored because slot is already registered",
                       {{"team_id", team_id}, {"slot_id", slot_id}});
      return false;
    }
    loops_.emplace(std::string(slot_id), entry);
  }
  // The body is kept alive by the coroutine frame; its end (or its abort)
  // only finishes the task, the entry stays until remove or shutdown.
  auto loop = [](EventLoopBody owned_body, EventLoopHandles handles) -> base::Task<void> {
    auto running = owned_body(std::move(handles));
    co_await std::move(running);
  };
  boost::asio::co_spawn(
      entry->strand, loop(std::move(body), EventLoopHandles{entry->wakeup, shutdown_}),
      boost::asio::bind_cancellation_slot(
          entry->abort->slot(),
          // The signal must outlive the operation that listens to it, even
          // after the slot was forgotten.
          [keep_signal = entry->abort, team = std::string(team_id),
           slot = std::string(slot_id)](std::exception_ptr error) {
            if (!error) return;
            try {
              std::rethrow_exception(error);
            } catch (const boost::system::system_error& aborted) {
              if (aborted.code() == boost::asio::error::operation_aborted) return;
              base::log::error(kLoopRegistryTarget, "agent event loop ended with an error",
                               {{"team_id", team}, {"slot_id", slot}, {"error", aborted.what()}});
            } catch (const std::exception& failed) {
              base::log::error(kLoopRegistryTarget, "agent event loop ended with an error",
                               {{"team_id", team}, {"slot_id", slot}, {"error", failed.what()}});
            }
          }));
  return true;
}

void EventLoopRegistry::notify(std::string_view slot_id) {
  std::shared_ptr<base::Wakeup> wakeup;
  {
    std::lock_guard lock(mutex_);
    auto it = loops_.find(slot_id);
    if (it == loops_.end()) return;
    wakeup = it->second->wakeup;
  }
  wakeup->notify();
}

void EventLoopRegistry::remove(std::string_view slot_id) {
  std::shared_ptr<LoopEntry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = loops_.find(slot_id);
    if (it == loops_.end()) return;
    entry = std::move(it->second);
    loops_.erase(it);
  }
  entry->abort_loop();
}

void EventLoopRegistry::shutdown() {
  shutdown_->request();
  std::map<std::string, std::shared_ptr<LoopEntry>, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(loops_);
  }
  for (auto& [slot, entry] : taken) {
    // A waiting loop wakes, sees the flag and ends; one inside a turn is cut
    // off by the abort.
    entry->wakeup->notify();
    entry->abort_loop();
  }
}

bool is_retryable_start_skip(const AgentTurnExecutionError& error) {
  return error.kind() == AgentTurnExecutionError::Kind::Skipped &&
         error.text().find("already running") != std::string::npos;
}

}  // namespace quroui::team
