// Writing the built-in skills embedded in the executable into the data
// directory at start-up, guarded by a version marker and a lock file so that
// several backends sharing a data directory write the tree once.
//
//   auto done = co_await materialize_if_needed(data_dir, embedded_builtin_skills(),
//                                              "pellix-skills-0.1.31");
//
// Layout in the data directory: "builtin-skills" (the tree, with its marker
// ".version"), ".builtin-skills.tmp" (staging), ".builtin-skills.old" (the
// previous tree while a new one is swapped in) and ".builtin-skills.lock".
// Log lines go to the target "quroui_extension::startup_materialize".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/task.h"
#include "quroui_extension/error.h"

namespace quroui::extension {

// One file of the embedded tree, its path relative to the tree's root with
// "/" separators ("auto-inject/pellix-skills/SKILL.md"). Directories are
// those the paths name.
struct EmbeddedFile {
  std::string_view path;
  std::string_view contents;
};

// The built-in skill files compiled into this build, in path order.
std::span<const EmbeddedFile> embedded_builtin_skills();

// True when "<target>/.version" reads as UTF-8 text equal to `version` byte
// for byte. Any read failure is a mismatch.
bool version_file_matches(const std::filesystem::path& target, std::string_view version);

// An exclusive lock on "<data_dir>/.builtin-skills.lock", held while the
// object lives (the file is unlocked and closed on destruction).
class MaterializeLockGuard {
 public:
  // Creates the data directory when missing, then waits (without a time
  // limit) for the lock. Blocking.
  static std::expected<MaterializeLockGuard, std::error_code> acquire(
      const std::filesystem::path& data_dir);

  MaterializeLockGuard(MaterializeLockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MaterializeLockGuard& operator=(MaterializeLockGuard&&) = delete;
  ~MaterializeLockGuard();

 private:
  explicit MaterializeLockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The errors worth another try: permission denied, would block, timed out,
// interrupted, and the raw codes 5, 32 and 33 whatever their kind.
bool is_retryable_startup_file_error(std::error_code error);

// How the retry schedule waits; tests pass one that records the delays.
using StartupSleep = std::function<void(std::chrono::milliseconds)>;
StartupSleep real_startup_sleep();

// Runs `op` (returning an error code, empty on success) at most six times:
// after each of the first five retryable failures it logs "Startup file
// operation failed; retrying" and sleeps 50, 100, 200, 400, then 800 ms.
// A non-retryable error and the sixth result are returned as they are.
std::error_code retry_startup_file_op(std::string_view operation, const std::filesystem::path& path,
                                      const std::function<std::error_code()>& op,
                                      const StartupSleep& sleep);

// Writes every file of `tree` below `dest`, creating directories as needed.
std::expected<void, ExtensionError> write_dir_recursive(std::span<const EmbeddedFile> tree,
                                                        const std::filesystem::path& dest);

// Writes `tree` with its marker into staging and swaps it in for
// "<data_dir>/builtin-skills", keeping the previous tree aside until the
// swap has succeeded. The caller holds the lock. Blocking.
std::expected<void, ExtensionError> materialize_embedded_builtin_skills_unlocked(
    const std::filesystem::path& data_dir, std::span<const EmbeddedFile> tree,
    std::string_view version, const StartupSleep& sleep = real_startup_sleep());

// The start-up entry: nothing when the marker matches; otherwise takes the
// lock, checks again and refreshes. A failed refresh still succeeds when
// the target holds a previous tree with a marker file (with a warning).
// The blocking work runs on the blocking pool.
base::Task<std::expected<void, ExtensionError>> materialize_if_needed(
    std::filesystem::path data_dir, std::span<const EmbeddedFile> tree, std::string version);

}  // namespace quroui::extension
