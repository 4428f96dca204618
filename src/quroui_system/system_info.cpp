#include "quroui_system/system_info.h"

#include <cstdlib>

#include "base/utf8.h"
#include "quroui_runtime/cache.h"

namespace quroui::system {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> system_info_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A QUROUI_ variable decides on its own when set and not empty.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// A per-user base directory: the XDG variable when it names an absolute
// path, else the home directory joined with `fallback`.
std::optional<fs::path> base_dir(const std::optional<std::string>& xdg,
                                 const std::optional<fs::path>& home, const char* fallback) {
  if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  if (home && !home->empty()) return *home / fallback;
  return std::nullopt;
}

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

constexpr const char* kArch =
#if defined(__x86_64__)
    "x64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "ia32";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

}  // namespace

SystemInfoSources current_system_info_sources() {
  SystemInfoSources sources;
  sources.cache_dir = system_info_env("QUROUI_CACHE_DIR");
  sources.work_dir = system_info_env("QUROUI_WORK_DIR");
  sources.log_dir = system_info_env("QUROUI_LOG_DIR");
  sources.xdg_cache_home = system_info_env("XDG_CACHE_HOME");
  sources.xdg_config_home = system_info_env("XDG_CONFIG_HOME");
  sources.xdg_state_home = system_info_env("XDG_STATE_HOME");
  sources.home = runtime::user_home_dir();
  return sources;
}

api_types::SystemInfoResponse system_info_from(const SystemInfoSources& sources) {
  api_types::SystemInfoResponse info;
  const auto cache = base_dir(sources.xdg_cache_home, sources.home, ".cache");
  const auto config = base_dir(sources.xdg_config_home, sources.home, ".config");
  const auto state = base_dir(sources.xdg_state_home, sources.home, ".local/state");

  if (given(sources.cache_dir)) {
    info.cache_dir = *sources.cache_dir;
  } else if (cache) {
    info.cache_dir = path_text(*cache / "quroui");
  }
  if (given(sources.work_dir)) {
    info.work_dir = *sources.work_dir;
  } else if (config) {
    info.work_dir = path_text(*config / "quroui");
  }
  if (given(sources.log_dir)) {
    info.log_dir = *sources.log_dir;
  } else if (state) {
    info.log_dir = path_text(*state / "quroui/logs");
  } else if (config) {
    info.log_dir = path_text(*config / "quroui/logs");
  }
  info.platform = "linux";
  info.arch = kArch;
  return info;
}

api_types::SystemInfoResponse get_system_info() {
  return system_info_from(current_system_info_sources());
}

}  // namespace quroui::system
