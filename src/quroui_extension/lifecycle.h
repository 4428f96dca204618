// Lifecycle hooks: the scripts an extension names for its install,
// uninstall, activate and deactivate moments, run as child processes.
//
//   if (auto script = resolve_hook_path(*manifest.lifecycle, LifecycleHook::Activate))
//     auto done = co_await execute_hook(dir, *script, LifecycleHook::Activate, name);
//
// A run is the script (joined to the extension's directory, which must hold
// it once links are followed) started directly in that directory with
// standard input closed, under a time limit per hook. Standard output is
// read and dropped as it comes; only the last 64 KiB of standard error are
// kept, so a script that writes without end costs no memory. When the limit
// passes, or the caller abandons the run, the script's whole process group
// is killed. Every outcome is a returned value, logged once here: callers
// log it again under their own message and carry on.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_extension/error.h"
#include "quroui_extension/manifest_types.h"

namespace quroui::extension {

enum class LifecycleHook { Install, Uninstall, Activate, Deactivate };

// "onInstall", "onUninstall", "onActivate", "onDeactivate".
std::string_view hook_display_name(LifecycleHook hook);

// The time limit of each hook; tests shorten them.
struct HookLimits {
  std::chrono::seconds install{120};
  std::chrono::seconds uninstall{60};
  std::chrono::seconds activate{30};
  std::chrono::seconds deactivate{30};
  std::chrono::seconds of(LifecycleHook hook) const;
};

// How much of a script's standard error a failure reports.
inline constexpr std::size_t kHookStderrTail = 64 * 1024;

// The declared script of `hook`; nothing when absent or the empty text.
std::optional<std::string> resolve_hook_path(const LifecycleHooks& hooks, LifecycleHook hook);

// Runs `script` of the extension in `directory`. HookScriptNotFound (the
// joined path) when nothing is there, HookFailed "Path traversal detected:
// <script>" when it lies outside the directory, HookTimeout when the limit
// passed, HookFailed with the I/O error's text when it could not be
// started, and HookFailed "exit code N: <stderr trimmed>" ("signal" for N
// when a signal ended it) for an unsuccessful end.
base::Task<std::expected<void, ExtensionError>> execute_hook(std::filesystem::path directory,
                                                             std::string script, LifecycleHook hook,
                                                             std::string extension_name,
                                                             HookLimits limits = {});

}  // namespace quroui::extension
