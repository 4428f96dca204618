#include "quroui_runtime/shell_env.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/plain_child.h"
#include "quroui_runtime/resolver.h"

namespace quroui::runtime {
namespace {

constexpr std::string_view kShellEnvTarget = "quroui_runtime::shell_env";

// Start-up waits for the probe; a profile that hangs must not hold it longer.
constexpr std::chrono::seconds kLoginProbeLimit{3};

// The text of an environment variable, or nothing when it is unset or not
// UTF-8.
std::optional<std::string> path_repair_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool path_repair_is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The identity of a folder as a PATH entry: its components, so that doubled
// separators, a trailing separator and inner "." components do not tell two
// spellings apart. A leading "." of a relative entry is a component of its
// own ("./bin" and "bin" differ), as is the root of an absolute one.
std::string path_repair_folder_identity(std::string_view entry) {
  std::string key;
  std::size_t pos = 0;
  if (entry.starts_with('/')) {
    key = "/";
  } else if (entry == "." || entry.starts_with("./")) {
    key = ".";
    pos = 1;
  }
  while (pos < entry.size()) {
    std::size_t end = entry.find('/', pos);
    if (end == std::string_view::npos) end = entry.size();
    std::string_view component = entry.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += component;
    }
    pos = end + 1;
  }
  return key;
}

}  // namespace

std::optional<std::string> login_shell_path() {
  auto shell = path_repair_env_text("SHELL");
  if (!shell) return std::nullopt;
  if (!shell->starts_with('/')) {
    base::log::debug(kShellEnvTarget, "SHELL is not absolute, skipping login shell probe",
                     {{"shell", *shell}});
    return std::nullopt;
  }

  PlainChildRun run;
  run.argv = {*shell, "-l", "-c", "printf %s \"$PATH\""};
  run.env = inherited_child_environment();
  run.time_limit = kLoginProbeLimit;
  PlainChildResult result = run_plain_child(run);

  using Outcome = PlainChildResult::Outcome;
  switch (result.outcome) {
    case Outcome::kSpawnFailed:
      base::log::debug(kShellEnvTarget, "login shell spawn failed",
                       {{"shell", *shell}, {"error", common::os_error_text(result.error)}});
      return std::nullopt;
    case Outcome::kReadFailed:
      return std::nullopt;
    case Outcome::kWaitFailed:
      base::log::debug(kShellEnvTarget, "login shell wait failed",
                       {{"error", common::os_error_text(result.error)}});
      return std::nullopt;
    case Outcome::kTimedOut:
      base::log::warn(kShellEnvTarget, "login shell PATH probe timed out after 3s");
      return std::nullopt;
    case Outcome::kExited:
      break;
  }
  // Output that is not UTF-8 fails the read before the exit is looked at.
  if (!base::is_valid_utf8(result.out)) return std::nullopt;
  if (!result.status.success()) {
    base::log::debug(kShellEnvTarget, "login shell exited non-zero",
                     {{"status", describe_exit_status(result.status)}});
    return std::nullopt;
  }
  std::string_view path = base::trim_unicode(result.out);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::vector<std::filesystem::path> extra_bin_dirs(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> dirs;
  for (const char* folder :
       {".bun/bin", ".cargo/bin", "go/bin", ".deno/bin", ".local/bin", ".volta/bin"}) {
    auto dir = home / folder;
    if (path_repair_is_dir(dir)) dirs.push_back(std::move(dir));
  }

  std::vector<std::filesystem::path> nvm;
  std::error_code ec;
  std::filesystem::directory_iterator it(home / ".nvm/versions/node", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto bin = it->path() / "bin";
    if (path_repair_is_dir(bin)) nvm.push_back(std::move(bin));
  }
  // path's ordering compares component by component, each by its bytes.
  std::sort(nvm.begin(), nvm.end(), std::greater<>());
  dirs.insert(dirs.end(), nvm.begin(), nvm.end());
  return dirs;
}

std::string merge_path_sources(const PathSources& sources) {
  std::string merged;
  std::set<std::string> seen;
  auto offer = [&](std::string_view entry) {
    // PATH has no way to write a folder whose name holds its separator.
    if (entry.empty() || entry.find(':') != std::string_view::npos) return;
    if (!seen.insert(path_repair_folder_identity(entry)).second) return;
    if (!merged.empty()) merged += ':';
    merged += entry;
  };
  auto offer_list = [&](std::string_view list) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t end = list.find(':', pos);
      offer(list.substr(pos, end == std::string_view::npos ? end : end - pos));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  };

  if (sources.bun_dir) offer(sources.bun_dir->native());
  for (const auto& dir : sources.extra_dirs) offer(dir.native());
  offer_list(sources.inherited);
  if (sources.login) offer_list(*sources.login);
  return base::utf8_lossy(merged);
}

std::string enhance_process_path() { return enhance_process_path(process_bun_cells()); }

std::string enhance_process_path(BunCells& bun) {
  std::string inherited = path_repair_env_text("PATH").value_or("");
  PathSources sources;
  sources.login = login_shell_path();
  if (auto home = user_home_dir()) sources.extra_dirs = extra_bin_dirs(*home);
  sources.bun_dir = bun.bun_dir();
  sources.inherited = inherited;
  std::string merged = merge_path_sources(sources);

  if (merged != inherited) {
    base::log::info(kShellEnvTarget, "PATH enhanced at startup",
                    {{"login", sources.login.has_value()},
                     {"extra_bin_count", sources.extra_dirs.size()},
                     {"bun_injected", sources.bun_dir.has_value()},
                     {"original_len", inherited.size()},
                     {"merged_len", merged.size()}});
  } else {
    base::log::warn(kShellEnvTarget,
                    "PATH enhancement produced no changes; continuing with inherited PATH");
  }
  ::setenv("PATH", merged.c_str(), 1);
  return merged;
}

}  // namespace quroui::runtime
