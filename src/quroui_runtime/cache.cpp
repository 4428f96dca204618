#include "quroui_runtime/cache.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/logging.h"
#include "quroui_runtime/path_compare.h"

namespace quroui::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheTarget = "quroui_runtime::cache";

RuntimeRootCell& process_root_cell() {
  // Created on first use and never torn down: readers may run during exit.
  static RuntimeRootCell* cell = new RuntimeRootCell();
  return *cell;
}

}  // namespace

void RuntimeRootCell::init(const fs::path& data_dir) {
  fs::path root = data_dir / "runtime";
  std::unique_lock lock(mu_);
  if (!root_) {
    root_ = std::move(root);
    return;
  }
  if (same_path_components(*root_, root)) return;
  fs::path existing = *root_;
  lock.unlock();
  base::log::warn(kCacheTarget,
                  "quroui_runtime::init called twice with different paths; keeping first",
                  {{"attempted", root.string()}, {"existing", existing.string()}});
}

std::optional<fs::path> RuntimeRootCell::get() const {
  std::lock_guard lock(mu_);
  return root_;
}

void init(const fs::path& data_dir) { process_root_cell().init(data_dir); }

std::optional<fs::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> default_runtime_root(const char* xdg_cache_home,
                                             const std::optional<fs::path>& home) {
  // The XDG rules ignore a relative XDG_CACHE_HOME.
  if (xdg_cache_home != nullptr && *xdg_cache_home == '/') {
    return fs::path(xdg_cache_home) / "quroui" / "runtime";
  }
  if (!home) return std::nullopt;
  return *home / ".cache" / "quroui" / "runtime";
}

std::optional<fs::path> runtime_root() {
  if (auto root = process_root_cell().get()) return root;
  return default_runtime_root(std::getenv("XDG_CACHE_HOME"), user_home_dir());
}

std::optional<fs::path> node_runtime_root() {
  auto root = runtime_root();
  if (!root) return std::nullopt;
  return *root / "node";
}

std::optional<fs::path> managed_acp_tool_root() {
  auto root = runtime_root();
  if (!root) return std::nullopt;
  return *root / "managed-tools" / "acp";
}

}  // namespace quroui::runtime
