// What GET /api/system/info reports: where the backend keeps its cache, work
// and log directories, and which operating system and processor it runs on.
// The release check uses the same platform and processor names to pick a
// download. Every directory is resolved again at each call from the process
// environment and the user's standard directories; nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quroui_api_types/lifecycle.h"

namespace quroui::system {

// The variables the answer is made from (nothing: unset).
struct SystemInfoSources {
  std::optional<std::string> cache_dir;        // QUROUI_CACHE_DIR
  std::optional<std::string> work_dir;         // QUROUI_WORK_DIR
  std::optional<std::string> log_dir;          // QUROUI_LOG_DIR
  std::optional<std::string> xdg_cache_home;   // XDG_CACHE_HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> xdg_state_home;   // XDG_STATE_HOME
  std::optional<std::filesystem::path> home;   // the user's home directory
};

// The sources as this process has them: the variables when valid UTF-8, the
// home directory from HOME or the account database.
SystemInfoSources current_system_info_sources();

// The answer from `sources`. Each directory is its QUROUI_ variable when
// set and not empty, taken as it is; else the per-user directory joined with
// "quroui" (cache: XDG_CACHE_HOME or ~/.cache; work: XDG_CONFIG_HOME or
// ~/.config; log: XDG_STATE_HOME or ~/.local/state, joined with
// "quroui/logs", and without either the configuration directory joined with
// "quroui/logs"); else "". An XDG variable counts only when it is an
// absolute path. `platform` is "linux"; `arch` is "x64" or "arm64" (the
// names Node uses for other processors).
api_types::SystemInfoResponse system_info_from(const SystemInfoSources& sources);

// `system_info_from(current_system_info_sources())`.
api_types::SystemInfoResponse get_system_info();

}  // namespace quroui::system
