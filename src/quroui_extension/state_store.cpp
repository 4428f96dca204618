#include "quroui_extension/state_store.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "base/async_mutex.h"
#include "base/blocking.h"
#include "base/logging.h"
#include "base/wakeup.h"

namespace quroui::extension {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreTarget = "quroui_extension::state";
// The longest pause between two attempts to write states a failed write
// left unwritten.
constexpr std::chrono::milliseconds kMaxRetryDelay{30'000};

}  // namespace

struct ExtensionStateStore::Inner {
  Inner(fs::path p, std::chrono::milliseconds delay) : path(std::move(p)), write_delay(delay) {}

  const fs::path path;
  const std::chrono::milliseconds write_delay;

  base::AsyncMutex states_lock;
  ExtensionStates states;
  // Counts every change of `states`; guarded by states_lock.
  std::uint64_t changes = 0;

  base::Wakeup notify;

  base::AsyncMutex writer_spawned_lock;
  bool writer_spawned = false;

  // One file write at a time, the writer's or a flush; taken before
  // states_lock, never the other way round.
  base::AsyncMutex write_lock;
  // The change count of the last content put on disk; guarded by write_lock.
  std::uint64_t written = 0;
};

namespace {

using Inner = ExtensionStateStore::Inner;

// Copies the map and writes the copy, holding the write lock; with
// `only_if_changed`, skips a map whose content is already on disk.
base::Task<std::expected<void, ExtensionError>> write_states(std::shared_ptr<Inner> inner,
                                                             bool only_if_changed) {
  auto write_guard = co_await inner->write_lock.lock();
  ExtensionStates copy;
  std::uint64_t changes = 0;
  {
    auto guard = co_await inner->states_lock.lock();
    changes = inner->changes;
    if (only_if_changed && changes == inner->written)
      co_return std::expected<void, ExtensionError>{};
    copy = inner->states;
  }
  std::expected<void, ExtensionError> saved =
      std::unexpected(ExtensionError::background_task_failed());
  try {
    auto job = [path = inner->path, copy = std::move(copy)] {
      return save_states_to_file(path, copy);
    };
    saved = co_await base::run_blocking_for(std::move(job));
  } catch (const std::exception&) {
    // Left as the background-task failure set above.
  }
  if (saved) inner->written = changes;
  co_return saved;
}

base::Task<void> run_writer(std::shared_ptr<Inner> inner) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    const bool woken = co_await inner->notify.wait();
    if (!woken) co_return;
    timer.expires_after(inner->write_delay);
    co_await timer.async_wait(asio::use_awaitable);
    auto saved = co_await write_states(inner, false);
    if (saved) {
      base::log::debug(kStoreTarget, "extension states persisted",
                       {{"path", inner->path.string()}});
      continue;
    }
    base::log::error(kStoreTarget, "failed to persist extension states",
                     {{"error", saved.error().message()}});
    // The change was acknowledged: it is written as soon as the disk takes
    // it again (space freed, descriptors back), not only with the next
    // change, and never lost to a crash that comes later. The pause doubles
    // up to kMaxRetryDelay; a change meanwhile is in the next attempt.
    auto pause = inner->write_delay;
    while (!saved) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxRetryDelay);
      saved = co_await write_states(inner, true);
      if (!saved) {
        base::log::debug(kStoreTarget, "extension states still not written; retrying",
                         {{"error", saved.error().message()}});
      }
    }
    base::log::info(kStoreTarget, "extension states persisted after a failed write",
                    {{"path", inner->path.string()}});
  }
}

}  // namespace

ExtensionStateStore::ExtensionStateStore(fs::path path, std::chrono::milliseconds write_delay)
    : inner_(std::make_shared<Inner>(std::move(path), write_delay)) {}

const fs::path& ExtensionStateStore::path() const { return inner_->path; }

base::Task<std::expected<ExtensionStates, ExtensionError>> ExtensionStateStore::load() {
  std::expected<ExtensionStates, ExtensionError> loaded =
      std::unexpected(ExtensionError::background_task_failed());
  try {
    auto job = [path = inner_->path] { return load_states_from_file(path); };
    loaded = co_await base::run_blocking_for(std::move(job));
  } catch (const std::exception&) {
    // Left as the background-task failure set above.
  }
  if (loaded) {
    auto guard = co_await inner_->states_lock.lock();
    inner_->states = *loaded;
  }
  co_return loaded;
}

base::Task<ExtensionStates> ExtensionStateStore::get_all() {
  auto guard = co_await inner_->states_lock.lock();
  co_return inner_->states;
}

base::Task<void> ExtensionStateStore::set(ExtensionState state) {
  {
    auto guard = co_await inner_->states_lock.lock();
    std::string name = state.name;
    inner_->states.insert_or_assign(std::move(name), std::move(state));
    ++inner_->changes;
  }
  co_await schedule_write();
}

base::Task<void> ExtensionStateStore::remove(std::string name) {
  {
    auto guard = co_await inner_->states_lock.lock();
    if (inner_->states.erase(name) == 0) co_return;
    ++inner_->changes;
  }
  co_await schedule_write();
}

base::Task<void> ExtensionStateStore::set_all(ExtensionStates states) {
  {
    auto guard = co_await inner_->states_lock.lock();
    inner_->states = std::move(states);
    ++inner_->changes;
  }
  co_await schedule_write();
}

base::Task<std::expected<void, ExtensionError>> ExtensionStateStore::flush() {
  co_return co_await write_states(inner_, true);
}

base::Task<void> ExtensionStateStore::schedule_write() {
  {
    auto guard = co_await inner_->writer_spawned_lock.lock();
    if (!inner_->writer_spawned) {
      inner_->writer_spawned = true;
      // The writer never ends by itself; it goes with its executor.
      asio::co_spawn(co_await asio::this_coro::executor, run_writer(inner_),
                     [](std::exception_ptr) {});
    }
  }
  inner_->notify.notify();
}

}  // namespace quroui::extension
