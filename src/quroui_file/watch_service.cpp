#include "quroui_file/watch_service.h"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/os_error.h"
#include "quroui_file/watch_records.h"
#include "quroui_realtime/types.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWatchTarget = "quroui_file::watch_service";
constexpr std::string_view kFileChanged = "fileWatch.fileChanged";
constexpr std::string_view kOfficeFileAdded = "workspaceOfficeWatch.fileAdded";
constexpr std::string_view kOfficePrefix = "office:";

// A rename, from either side, changes the name: a "change", as a save
// through a temporary file is.
std::string event_type(WatchKind kind) {
  switch (kind) {
    case WatchKind::Create:
      return "create";
    case WatchKind::Remove:
      return "remove";
    case WatchKind::Change:
    case WatchKind::Renamed:
    case WatchKind::MovedIn:
      break;
  }
  return "change";
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lost notifications: the clients hear of the gap as they do of any other
// skipped events, and re-read.
void publish_drop_notice(realtime::EventBroadcaster& broadcaster) {
  broadcaster.broadcast(
      realtime::RealtimeError(realtime::RealtimeError::Kind::Backpressure).into_event());
}

// A registration that failed: `what` ("failed to watch …") and why. The
// watch limit reached is the user's to raise and is told so (503); any
// other cause is the server's (500).
FileError not_watched(std::string what, const WatchError& why) {
  std::string message = fmt::format("{}: {}", what, why.text);
  if (why.code == ENOSPC) return FileError::WatchLimitReached(std::move(message));
  return FileError::Internal(std::move(message));
}

// The office documents one office watch knows of: there when it started,
// or reported since. After lost notifications the watcher reports the
// whole tree again; only what is not known yet is new.
class KnownDocuments {
 public:
  // True when `path` was not known (it is from now on).
  bool learn(const std::string& path) {
    std::lock_guard lock(mu_);
    return paths_.insert(path).second;
  }
  void forget(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> paths_;
};

}  // namespace

bool should_emit(EmitTimes& last_emitted, const std::string& key,
                 std::chrono::steady_clock::time_point now) {
  return last_emitted.with(key, [&](auto& map, const auto* stored) {
    if (stored != nullptr) {
      const auto elapsed = now > *stored ? now - *stored : std::chrono::steady_clock::duration{};
      if (elapsed < kWatchDebounce) return false;
    }
    map.insert_or_assign(key, now);
    return true;
  });
}

std::string office_key(std::string_view path) {
  std::string key(kOfficePrefix);
  key += path;
  return key;
}

bool is_office_document(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = ascii_lower(c);
  return extension == "docx" || extension == "xlsx" || extension == "pptx";
}

FileResult<std::shared_ptr<FileWatchService>> FileWatchService::create(FileWatchOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->broadcaster = options.broadcaster;
  shared->clock = options.clock ? options.clock : MonotonicClock(std::chrono::steady_clock::now);
  // The callbacks hold the shared maps, never the service: they run on the
  // watcher's thread and must not depend on the service's lifetime.
  WatchCallbacks callbacks;
  callbacks.on_event = [shared](const WatchNotification& n) {
    const std::string text = path_text(n.path);
    // Unwatched entries of a watched directory stop here, before they can
    // touch the debounce map.
    if (!shared->watched_paths.contains(text)) return;
    // After lost notifications every watched path is told to re-read,
    // whatever was published just before.
    if (!should_emit(shared->last_emitted, text, shared->clock()) && !n.resync) return;
    shared->broadcaster->broadcast(
        api_types::make_ordered_event(kFileChanged, FileWatchEvent{text, event_type(n.kind)}));
  };
  callbacks.on_error = [](std::string_view error) {
    base::log::warn(kWatchTarget, "file watcher error", {{"error", error}});
  };
  callbacks.on_overflow = [shared] { publish_drop_notice(*shared->broadcaster); };
  auto watcher = InotifyWatcher::create(std::move(callbacks));
  if (!watcher) {
    return std::unexpected(
        FileError::Internal(fmt::format("failed to create file watcher: {}", watcher.error())));
  }
  return std::shared_ptr<FileWatchService>(
      new FileWatchService(std::move(options), std::move(shared), std::move(*watcher)));
}

FileWatchService::FileWatchService(FileWatchOptions options, std::shared_ptr<Shared> shared,
                                   std::unique_ptr<InotifyWatcher> file_watcher)
    : options_(std::move(options)),
      shared_(std::move(shared)),
      file_watcher_(std::move(file_watcher)) {}

FileWatchService::~FileWatchService() = default;

FileResult<void> FileWatchService::start_watch_now(const std::string& file_path) {
  auto resolved = resolve_path(fs::path(file_path));
  if (!resolved) {
    return std::unexpected(
        FileError::NotFound(fmt::format("cannot resolve path {}: {}", base::utf8_lossy(file_path),
                                        common::os_error_text(resolved.error()))));
  }
  if (!containing_root(*resolved, options_.allowed_roots)) {
    return std::unexpected(FileError::PathOutsideSandbox(
        fmt::format("path '{}' is outside the allowed sandbox", base::utf8_lossy(file_path)),
        "path", "access"));
  }
  const std::string key = path_text(*resolved);
  // Registered again even when the key is known: a folder made anew under
  // the file (before the watcher has followed it back) or a watch that
  // could not come back is renewed; one that is in place stays as it is.
  std::lock_guard lock(file_mu_);
  if (auto added = file_watcher_->watch(*resolved); !added) {
    return std::unexpected(
        not_watched(fmt::format("failed to watch {}", base::utf8_lossy(file_path)), added.error()));
  }
  // Only now: a notification must never find a key whose path the watcher
  // does not carry.
  shared_->watched_paths.insert_or_assign(key, *resolved);
  return {};
}

base::Task<FileResult<void>> FileWatchService::start_watch(std::string file_path) {
  if (auto refused = refuse_nul_paths({file_path}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  co_return start_watch_now(file_path);
}

base::Task<FileResult<void>> FileWatchService::stop_watch(std::string file_path) {
  if (auto refused = refuse_nul_paths({file_path}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto resolved = resolve_path(fs::path(file_path));
  const std::string key = resolved ? path_text(*resolved) : file_path;
  // Out of the set before the watcher lets go, so a notification arriving
  // in between is already dropped.
  auto registered = shared_->watched_paths.take(key);
  if (!registered) co_return FileResult<void>{};
  std::lock_guard lock(file_mu_);
  file_watcher_->unwatch(*registered);
  shared_->last_emitted.take(key);
  co_return FileResult<void>{};
}

base::Task<FileResult<void>> FileWatchService::stop_all_watches() {
  {
    std::lock_guard lock(file_mu_);
    for (const auto& path : shared_->watched_paths.values()) file_watcher_->unwatch(path);
    shared_->watched_paths.clear();
    shared_->last_emitted.erase_if(
        [](const std::string& key) { return !key.starts_with(kOfficePrefix); });
  }
  co_return FileResult<void>{};
}

FileResult<void> FileWatchService::add_office_watch(const std::string& workspace) {
  auto resolved = resolve_path(fs::path(workspace));
  if (!resolved) {
    return std::unexpected(FileError::NotFound(
        fmt::format("cannot resolve workspace {}: {}", base::utf8_lossy(workspace),
                    common::os_error_text(resolved.error()))));
  }
  std::string key = path_text(*resolved);
  {
    // A watcher whose folder was removed or moved away (and maybe made
    // again), or whose reader stopped, tells nothing more: it is replaced.
    std::lock_guard lock(office_mu_);
    if (auto it = office_watchers_.find(key);
        it != office_watchers_.end() && it->second->follows_tree(*resolved)) {
      return {};
    }
  }
  WatchCallbacks callbacks;
  auto known = std::make_shared<KnownDocuments>();
  callbacks.on_event = [shared = shared_, known, key](const WatchNotification& n) {
    if (!is_office_document(n.path)) return;
    const std::string text = path_text(n.path);
    // Only what is new in the workspace counts, directories included (one
    // made with an office document's name is reported like a file): made
    // here, or moved in from outside. A document moved within it is old.
    const bool arrived = n.kind == WatchKind::Create || n.kind == WatchKind::MovedIn;
    if (!arrived) {
      // A rename within the workspace is told from both ends: the name
      // that is there now is known, the one that left is not.
      std::error_code ec;
      if (n.kind == WatchKind::Remove ||
          (n.kind == WatchKind::Renamed && !fs::exists(fs::symlink_status(n.path, ec)))) {
        known->forget(text);
      } else if (n.kind == WatchKind::Renamed) {
        known->learn(text);
      }
      return;
    }
    const bool new_here = known->learn(text);
    if (n.resync) {
      if (!new_here) return;
    } else if (!should_emit(shared->last_emitted, office_key(text), shared->clock())) {
      return;
    }
    shared->broadcaster->broadcast(
        api_types::make_ordered_event(kOfficeFileAdded, OfficeFileAddedEvent{text, key}));
  };
  callbacks.on_existing = [known](const fs::path& entry) {
    if (is_office_document(entry)) known->learn(path_text(entry));
  };
  callbacks.on_error = [](std::string_view error) {
    base::log::warn(kWatchTarget, "office watcher error", {{"error", error}});
  };
  callbacks.on_overflow = [shared = shared_] { publish_drop_notice(*shared->broadcaster); };
  auto watcher = InotifyWatcher::create(std::move(callbacks));
  if (!watcher) {
    return std::unexpected(
        FileError::Internal(fmt::format("failed to create office watcher: {}", watcher.error())));
  }
  if (auto added = (*watcher)->watch_tree(*resolved); !added) {
    return std::unexpected(not_watched(
        fmt::format("failed to watch workspace {}", base::utf8_lossy(workspace)), added.error()));
  }
  std::unique_ptr<InotifyWatcher> replaced;
  {
    std::lock_guard lock(office_mu_);
    auto& slot = office_watchers_[key];
    replaced = std::move(slot);
    slot = std::move(*watcher);
  }
  // A watcher another start put in meanwhile stops here, outside the lock:
  // stopping joins its thread.
  return {};
}

base::Task<FileResult<void>> FileWatchService::start_office_watch(std::string workspace) {
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto admitted =
      co_await admit_workspace(options_.allowed_roots, options_.known_workspaces.get(), workspace);
  std::optional<std::string_view> extra_root = std::nullopt;
  if (admitted) extra_root = *admitted;
  auto validated = validate_path_with_extra_root(workspace, options_.allowed_roots, extra_root);
  if (!validated) co_return std::unexpected(std::move(validated.error()));
  co_return add_office_watch(workspace);
}

base::Task<FileResult<void>> FileWatchService::stop_office_watch(std::string workspace) {
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto resolved = resolve_path(fs::path(workspace));
  const std::string key = resolved ? path_text(*resolved) : workspace;
  std::unique_ptr<InotifyWatcher> stopped;
  {
    std::lock_guard lock(office_mu_);
    if (auto it = office_watchers_.find(key); it != office_watchers_.end()) {
      stopped = std::move(it->second);
      office_watchers_.erase(it);
    }
  }
  co_return FileResult<void>{};
}

}  // namespace quroui::file
