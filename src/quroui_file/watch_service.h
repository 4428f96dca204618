// The watch service over inotify: one shared watcher carries every file
// watch; every office watch has a watcher of its own following the
// workspace's whole tree. The watchers' reader threads publish straight to
// the event bus, which never waits.
//
//   auto service = FileWatchService::create({.broadcaster = bus, .allowed_roots = roots});
//   co_await (*service)->start_watch("/home/u/notes.md");
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quroui_file/inotify_watcher.h"
#include "quroui_file/sandbox.h"
#include "quroui_file/watch.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::file {

// A hash map split into independently locked shards, so the watchers'
// threads and the request handlers rarely wait on each other. Every
// operation holds one shard's lock only for its own duration, except
// clear and erase_if, which visit the shards one after another.
template <class V>
class ShardedMap {
 public:
  bool contains(const std::string& key) const {
    const Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    return s.map.contains(key);
  }
  void insert_or_assign(const std::string& key, V value) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }
  // Removes the key; its value when it was there.
  std::optional<V> take(const std::string& key) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    s.map.erase(it);
    return value;
  }
  // Runs `update(map, value)` under the key's shard lock, `value` pointing
  // at the key's value or null, and returns what it returns.
  template <class F>
  auto with(const std::string& key, F&& update) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    return update(s.map, it == s.map.end() ? nullptr : &it->second);
  }
  // A copy of every value, shard by shard.
  std::vector<V> values() const {
    std::vector<V> out;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      for (const auto& [k, v] : s.map) out.push_back(v);
    }
    return out;
  }
  template <class Pred>
  void erase_if(Pred&& pred) {
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first); });
    }
  }
  void clear() {
    erase_if([](const std::string&) { return true; });
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, V> map;
  };
  Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& shard(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using EmitTimes = ShardedMap<std::chrono::steady_clock::time_point>;
// Watched path keys to the canonical paths they were registered as.
using PathSet = ShardedMap<std::filesystem::path>;

// The shortest time between two events of one key.
inline constexpr std::chrono::milliseconds kWatchDebounce{200};

// The leading-edge throttle of one key: true (and `now` stored as the
// key's last event) when the key has no event within the last
// kWatchDebounce; false, leaving the map alone, otherwise. A reading older
// than the stored one counts as no time passed.
bool should_emit(EmitTimes& last_emitted, const std::string& key,
                 std::chrono::steady_clock::time_point now);

// The debounce key of an office document's path.
std::string office_key(std::string_view path);

// True when the final name of `path` has an office document's extension
// (docx, xlsx, pptx; ASCII case ignored). A name whose only dot is its
// first character has no extension.
bool is_office_document(const std::filesystem::path& path);

struct FileWatchOptions {
  // Where events are published; required.
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  // Only paths inside these are watched, and only workspaces inside these
  // or known to `known_workspaces`.
  Roots allowed_roots;
  std::shared_ptr<const IKnownWorkspaces> known_workspaces;
  // The debounce's clock; the steady clock when empty.
  MonotonicClock clock;
};

class FileWatchService final : public IFileWatchService {
 public:
  // The service with its file watcher running; Internal "failed to create
  // file watcher: {}" when the watcher cannot be made.
  static FileResult<std::shared_ptr<FileWatchService>> create(FileWatchOptions options);

  ~FileWatchService() override;

  base::Task<FileResult<void>> start_watch(std::string file_path) override;
  base::Task<FileResult<void>> stop_watch(std::string file_path) override;
  base::Task<FileResult<void>> stop_all_watches() override;
  base::Task<FileResult<void>> start_office_watch(std::string workspace) override;
  base::Task<FileResult<void>> stop_office_watch(std::string workspace) override;

 private:
  // What the watchers' callbacks share with the service.
  struct Shared {
    std::shared_ptr<realtime::EventBroadcaster> broadcaster;
    MonotonicClock clock;
    PathSet watched_paths;
    EmitTimes last_emitted;
  };

  FileWatchService(FileWatchOptions options, std::shared_ptr<Shared> shared,
                   std::unique_ptr<InotifyWatcher> file_watcher);

  FileResult<void> start_watch_now(const std::string& file_path);
  FileResult<void> add_office_watch(const std::string& workspace);

  FileWatchOptions options_;
  std::shared_ptr<Shared> shared_;
  std::mutex file_mu_;
  std::unique_ptr<InotifyWatcher> file_watcher_;
  std::mutex office_mu_;
  std::unordered_map<std::string, std::unique_ptr<InotifyWatcher>> office_watchers_;
};

}  // namespace quroui::file
