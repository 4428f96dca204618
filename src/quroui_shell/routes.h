// The shell router: the desktop opener and the two speech-to-text routes.
//   POST /api/shell/open-file            {"file_path"}
//   POST /api/shell/show-item-in-folder  {"file_path"}
//   POST /api/shell/open-external        {"url"}
//   POST /api/shell/check-tool-installed {"tool"} -> {"installed": bool}
//   POST /api/shell/open-folder-with     {"folder_path","tool"}
//   POST /api/stt                        multipart form -> SpeechToTextResult
//   GET  /api/stt/stream                 WebSocket (live transcription)
// The opener answers are the shared envelope ({"success":true}); ShellError
// becomes an ApiError. The speech-to-text answers are objects with keys in
// ascending order, failures {"code","error","success":false}.
//
// The routes need the CurrentUser of the authentication layer (the
// application mounts them in a protected group).
#pragma once

#include <memory>

#include "base/http.h"
#include "base/task.h"
#include "quroui_shell/shell.h"
#include "quroui_shell/stt_batch.h"
#include "quroui_shell/stt_stream.h"
#include "quroui_system/client_pref.h"

namespace quroui::shell {

struct ShellRouterState {
  std::shared_ptr<const ShellService> shell;
  std::shared_ptr<const SttService> stt;
  std::shared_ptr<const system::ClientPrefService> prefs;
  // The live stream's provider connections and bounds.
  std::shared_ptr<const UpstreamFactory> upstreams;
  StreamLimits stream_limits;
};

// The state the application runs with: the Linux opener, an upstream HTTP
// client with the transcription bounds, the default provider addresses.
ShellRouterState default_shell_state(std::shared_ptr<const system::ClientPrefService> prefs);

base::http::Router shell_routes(ShellRouterState state);

}  // namespace quroui::shell
