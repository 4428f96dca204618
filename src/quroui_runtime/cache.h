// The runtime cache: the folder under which the managed Node runtime and the
// managed ACP tools are installed.
//
// The start-up command calls `init` with its data directory before anything
// else runs; commands that never call it (the MCP stdio bridges) use the
// user's cache folder instead. Nothing here creates a folder: the installers
// create what they use.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace quroui::runtime {

// Sets the runtime root to `data_dir`/runtime for the life of the process.
// The first call wins: a later call with the same path (compared component
// by component, so "/data" and "/data/" agree) does nothing, one with another
// path keeps the first and logs a warning. Safe to call from any thread.
void init(const std::filesystem::path& data_dir);

// The runtime root: `data_dir`/runtime after `init`; otherwise the user's
// cache folder ($XDG_CACHE_HOME when it is an absolute path, else
// ~/.cache) joined with quroui/runtime. Nothing when `init` was not called
// and there is neither a usable XDG_CACHE_HOME nor a home directory.
// Computed at each call.
std::optional<std::filesystem::path> runtime_root();

// The runtime root joined with "node"; nothing without a runtime root.
std::optional<std::filesystem::path> node_runtime_root();

// The runtime root joined with "managed-tools/acp"; nothing without a
// runtime root.
std::optional<std::filesystem::path> managed_acp_tool_root();

// The user's home directory: HOME when set and not empty, else the current
// user's entry in the account database; nothing when neither gives one.
std::optional<std::filesystem::path> user_home_dir();

// The runtime root a process uses without `init`, from the given
// environment values (null: unset) and home directory. Split out so that
// the rule can be checked without touching the process environment.
std::optional<std::filesystem::path> default_runtime_root(
    const char* xdg_cache_home, const std::optional<std::filesystem::path>& home);

// A once-set root, as held by `init` for the process. Exposed so that the
// first-call-wins rule can be exercised on a private cell.
class RuntimeRootCell {
 public:
  // See `init`.
  void init(const std::filesystem::path& data_dir);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> root_;
};

}  // namespace quroui::runtime
