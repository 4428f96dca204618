// Installation of the pinned Node runtime into the runtime cache: reuse an
// install that still validates, otherwise activate the copy shipped beside
// the executable (mode Bundled) or download the release archive (mode
// Download), and validate whatever was put in place.
//
// Everything under the Node runtime root is written under the cross-process
// lock file "<node runtime root>/node-runtime-install.lock", so two
// processes (or two callers in one process that do not share the in-process
// serialisation of node_runtime.h) never install into the same directory at
// the same time.
//
// Log events use the target "quroui_runtime::node_runtime::managed".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/task.h"
#include "quroui_runtime/node_runtime/archive.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::runtime::node_runtime {

// "<node_runtime_root>/node-runtime-install.lock".
std::filesystem::path install_lock_path(const std::filesystem::path& node_runtime_root);

// How long a caller waits for another holder of the install lock before it
// gives up, and how often it looks again meanwhile. A holder keeps the lock
// for as long as a download takes, so the limit matches the download's own
// overall time-out.
inline constexpr std::chrono::milliseconds kInstallLockWaitLimit = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds kInstallLockPollInterval =
    std::chrono::milliseconds(150);

// The text of the waiting_for_lock step.
inline constexpr std::string_view kWaitingForLockMessage =
    "waiting for another process to finish preparing managed Node";

// An exclusive advisory lock (flock) on the lock file, held through one
// descriptor of its own, so that two guards in one process exclude each
// other just as two processes do. Releasing unlocks and closes; the file
// stays on disk and its contents are never read or written.
class InstallLockGuard {
 public:
  // Holds nothing.
  InstallLockGuard() = default;
  InstallLockGuard(InstallLockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstallLockGuard& operator=(InstallLockGuard&& other) noexcept;
  ~InstallLockGuard();
  InstallLockGuard(const InstallLockGuard&) = delete;
  InstallLockGuard& operator=(const InstallLockGuard&) = delete;

  // Creates the parent directories of `lock_path` (0777 before the umask),
  // opens the file (created 0666 before the umask, never truncated; a
  // symbolic link there is refused) and takes the lock. When the lock is
  // held elsewhere, reports the waiting_for_lock step once and then tries
  // again every `poll_interval` without holding a thread; after
  // `wait_limit` it fails with "timed out after <s>s waiting for the managed
  // Node install lock <path>" (classified timeout). Other failures carry the
  // operating system's text. A cancelled caller stops waiting and holds
  // nothing (the cancellation propagates as operation_aborted).
  static base::Task<std::expected<InstallLockGuard, NodeRuntimeError>> acquire(
      std::filesystem::path lock_path, NodeRuntimeProgressReporter reporter = {},
      std::chrono::milliseconds wait_limit = kInstallLockWaitLimit,
      std::chrono::milliseconds poll_interval = kInstallLockPollInterval);

 private:
  explicit InstallLockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes sure a validated Node runtime sits in the runtime cache and returns
// it. Under the install lock of node_runtime_root():
//   1. an install that validates (silently: no step, no log) is returned
//      with source Managed;
//   2. mode Bundled: the shipped node/<directory_name> is copied into the
//      cache and validated; the result has source Bundled. A missing
//      shipped root or directory, a failed copy or a failed validation is
//      reported once as failed and returned; there is never a fallback to
//      the download ("bundled managed resources root unavailable",
//      "bundled Node runtime missing under <dir>", "bundled Node runtime is
//      invalid under <dir>: <os text>", "bundled Node runtime failed
//      validation under <dir>: <error>");
//   3. mode Download: install_archive_with_retry, then validation; a fresh
//      install that does not validate is removed and downloaded once more,
//      and two validation failures are joined by combined_retry_error.
// Reports, besides the steps of validation and of the archive installer:
// failed/unsupported_platform for an unsupported host, waiting_for_lock
// when another holder has the lock, "activating bundled Node runtime from
// <dir>" (extracting), and "bundled Node runtime <v> is ready" or "managed
// Node runtime <v> is ready" (ready). Errors without a step: "managed node
// runtime root unavailable", and the operating system's text when the root
// or the lock cannot be made. Removals never follow symbolic links. A
// caller that abandons the call releases the lock; what was written stays
// and the next call's validation decides about it.
base::Task<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> install_and_validate_with_reporter(
    NodeRuntimeProgressReporter reporter = {});

// Step 2 above for the install directory of `platform` under
// `node_runtime_root`: nothing when no shipped source is to be used (mode
// Download), the activated runtime, or the activation's (reported) error.
// The caller holds the install lock.
base::Task<std::expected<std::optional<ResolvedNodeRuntime>, NodeRuntimeError>>
activate_local_runtime_source(std::filesystem::path node_runtime_root, PlatformSpec platform,
                              NodeRuntimeProgressReporter reporter = {});

// The shipped copy that mode Bundled would activate, looked at without
// running or writing anything: its directory must exist, bin/node must be a
// regular file and bin/npm and bin/npx must exist (links followed). The
// record has version 0.0.0, source Bundled and no arguments or env; nothing
// in mode Download or when the copy is incomplete.
std::optional<ResolvedNodeRuntime> probe_preferred_local_runtime();

// The support note of the Node runtime: "managed node runtime supported
// (<platform>)" and true, or the platform error's text and false on a host
// without a release.
std::pair<std::string, bool> probe_support();

}  // namespace quroui::runtime::node_runtime
