// The live preview sessions: one watch process of the office tool per
// document and kind, on a free loopback port, reused while it lives.
//
// A start publishes "{kind}-preview.status" events: "starting", then
// "installing" when the tool is missing (installed once, then tried again),
// then "ready" or "error" with the reason; a reused session publishes
// nothing. A start waits at most 150 connection attempts 100 ms apart for
// the port; a process that never listens is killed. After a PowerPoint
// session is ready, the tool's update check runs in the background, at most
// once a day per process. `shutdown` kills every session's process group
// and refuses later starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_office/error.h"
#include "quroui_office/runtime.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::office {

enum class PreviewState { Starting, Installing, Ready, Error };

struct WatchSession {
  std::string resolved_path;
  std::unique_ptr<ProcessHandle> handle;
  std::uint16_t port = 0;
  DocType doc_type = DocType::Word;
};

// "{kind}:{path}".
std::string session_key(std::string_view resolved_path, DocType doc_type);
// "/api/office-watch-proxy/{port}" for word and excel, "/api/ppt-proxy/{port}"
// for ppt.
std::string proxy_base(DocType doc_type, std::uint16_t port);

struct WatchTiming {
  int ready_attempts = 150;
  std::chrono::milliseconds ready_pause{100};
  std::chrono::milliseconds stop_pause{500};
  std::chrono::seconds update_interval{86400};
};

class QuistemorWatchManager {
 public:
  QuistemorWatchManager(std::shared_ptr<const ProcessSpawner> spawner,
                        std::shared_ptr<realtime::EventBroadcaster> broadcaster,
                        WatchTiming timing = {});
  ~QuistemorWatchManager();
  QuistemorWatchManager(const QuistemorWatchManager&) = delete;
  QuistemorWatchManager& operator=(const QuistemorWatchManager&) = delete;

  // The port of the live session for this already resolved path and kind,
  // or of a newly started one.
  base::Task<OfficeResult<std::uint16_t>> start(std::string resolved_path, DocType doc_type);
  // Waits the stop pause, then removes and kills the session if any.
  base::Task<void> stop(std::string resolved_path, DocType doc_type);

  bool is_active_port(std::uint16_t port, DocType doc_type) const;
  // A live port of a word or excel session.
  bool is_active_watch_port(std::uint16_t port) const;
  void broadcast_status(DocType doc_type, PreviewState state,
                        std::optional<std::string> message) const;

  // Kills every session and refuses later starts; gives how many it killed.
  std::size_t shutdown();

 private:
  base::Task<OfficeResult<std::uint16_t>> try_start(std::string resolved_path, DocType doc_type);
  void maybe_check_update();

  std::shared_ptr<const ProcessSpawner> spawner_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  WatchTiming timing_;
  mutable std::mutex mu_;
  std::map<std::string, WatchSession, std::less<>> sessions_;
  bool closed_ = false;
  std::mutex update_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_update_check_;
};

}  // namespace quroui::office
