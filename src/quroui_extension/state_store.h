// The extension state store: the states of every extension in memory,
// mirrored into the state file (state_file.h) by one background writer.
//
//   ExtensionStateStore store(resolve_state_file_path(data_dir));
//   auto loaded = co_await store.load();
//   co_await store.set(state);     // on disk about 500 ms later
//   co_await store.flush();        // or now, before the process ends
//
// Callers never wait for the disk: set and set_all update the map and wake
// the writer, which sleeps 500 ms, copies the whole map and writes it (to
// the temporary file, flushed, then renamed over the state file). Every
// change made during that sleep goes into the same write; a change made
// while the writer sleeps or writes leaves one pending wake-up, so one more
// write follows. The delay is not restarted by later changes. A failed
// write is logged ("failed to persist extension states") and tried again
// after the write delay, then after twice as long each time (at most 30 s),
// until it succeeds: an acknowledged change reaches the disk once the disk
// can take it.
//
// Copies of a store share one state; the writer task keeps it alive and
// runs, once started, on the executor of the first set or set_all, until
// that executor goes away.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "base/task.h"
#include "quroui_extension/skill_store.h"
#include "quroui_extension/state_file.h"

namespace quroui::extension {

class ExtensionStateStore {
 public:
  // An empty store for the state file at `path`; touches no file. The
  // writer sleeps `write_delay` (500 ms unless a test needs another).
  explicit ExtensionStateStore(std::filesystem::path path,
                               std::chrono::milliseconds write_delay = kDefaultWriteDelay);

  static constexpr std::chrono::milliseconds kDefaultWriteDelay{500};

  const std::filesystem::path& path() const;

  // Reads the state file (load_states_from_file, on the blocking pool). On
  // success the map becomes its content, which is also returned; on failure
  // the map stays as it was. Schedules no write.
  base::Task<std::expected<ExtensionStates, ExtensionError>> load();

  base::Task<ExtensionStates> get_all();

  // Stores `state` under its name, replacing an earlier one, and schedules a
  // write.
  base::Task<void> set(ExtensionState state);

  // Forgets the state of `name` and schedules a write; nothing when there
  // is none.
  base::Task<void> remove(std::string name);

  // Makes `states` the whole map (entries not in it are gone) and schedules
  // a write.
  base::Task<void> set_all(ExtensionStates states);

  // Writes the map now when it holds a change no write has put on disk yet
  // (for a shutdown, so that a change made in the writer's last 500 ms is
  // kept); does nothing otherwise. Never overlaps a write of the writer. A
  // wake-up already pending still leads to the writer's own write.
  base::Task<std::expected<void, ExtensionError>> flush();

  // The shared body, defined with the writer.
  struct Inner;

 private:
  base::Task<void> schedule_write();

  std::shared_ptr<Inner> inner_;
};

}  // namespace quroui::extension
