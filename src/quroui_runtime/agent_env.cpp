#include "quroui_runtime/agent_env.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/logging.h"
#include "base/once_cell.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/spawn.h"

extern char** environ;

namespace quroui::runtime {
namespace {

constexpr std::string_view kAgentEnvTarget = "quroui_runtime::agent_env";

// An interactive login shell may sit in a profile that waits for something;
// the first agent launch waits at most this long for it.
constexpr std::chrono::seconds kShellEnvProbeLimit{5};

bool is_env_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Never handed to an agent through the merged list: variables that change
// how Node-based tools run or tell a tool it runs inside another agent, and
// the key that signs login tokens.
bool kept_from_agents(std::string_view name) {
  for (std::string_view removed : kPollutingVariables) {
    if (name == removed) return true;
  }
  return name.starts_with("npm_");
}

const std::string* first_env_value(const EnvList& list, std::string_view name) {
  for (const auto& [n, v] : list) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace

EnvList parse_env_output(std::string_view text) {
  EnvList entries;
  std::optional<std::pair<std::string, std::string>> open;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && is_env_name(line.substr(0, eq))) {
      if (open) entries.push_back(std::move(*open));
      open.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    } else if (open) {
      open->second += '\n';
      open->second += line;
    }
  }
  if (open) entries.push_back(std::move(*open));
  return entries;
}

EnvList build_agent_process_env(const EnvList& own, const EnvList& shell) {
  std::map<std::string, std::string> merged;
  for (const auto& [name, value] : own) merged[name] = value;
  for (const auto& [name, value] : shell) merged[name] = value;
  merged.erase("PATH");

  std::string path;
  std::set<std::string_view> seen;
  for (const std::string* list : {first_env_value(own, "PATH"), first_env_value(shell, "PATH")}) {
    if (list == nullptr) continue;
    std::string_view text = *list;
    for (std::size_t pos = 0; pos <= text.size();) {
      std::size_t colon = std::min(text.find(':', pos), text.size());
      std::string_view entry = text.substr(pos, colon - pos);
      if (!entry.empty() && seen.insert(entry).second) {
        if (!path.empty()) path += ':';
        path += entry;
      }
      pos = colon + 1;
    }
  }
  if (!path.empty()) merged.emplace("PATH", std::move(path));

  EnvList result;
  result.reserve(merged.size());
  for (auto& [name, value] : merged) {
    if (!kept_from_agents(name)) result.emplace_back(name, std::move(value));
  }
  return result;
}

EnvList current_process_env() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

base::Task<EnvList> load_full_shell_env() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr) co_return EnvList{};
  std::string shell_path(shell);
  if (!shell_path.starts_with('/')) {
    base::log::debug(kAgentEnvTarget, "SHELL is not absolute, skipping full shell env probe",
                     {{"shell", base::utf8_lossy(shell_path)}});
    co_return EnvList{};
  }

  // Built apart from the co_await: GCC 12 miscompiles braced lists and
  // temporaries inside it.
  static constexpr std::string_view kProbeArgs[] = {"-i", "-l", "-c", "env"};
  Builder probe = Builder::clean_cli(shell_path);
  probe.args(kProbeArgs).time_limit(kShellEnvProbeLimit);
  auto output = co_await std::move(probe).output();
  if (!output) {
    if (output.error() == std::errc::timed_out) {
      base::log::warn(kAgentEnvTarget, "full shell env probe timed out after 5s");
    } else {
      base::log::debug(kAgentEnvTarget, "full shell env probe failed to spawn",
                       {{"error", common::os_error_text(output.error())}});
    }
    co_return EnvList{};
  }
  if (!output->status.success()) {
    base::log::debug(kAgentEnvTarget, "full shell env probe exited non-zero",
                     {{"status", describe_exit_status(output->status)}});
    co_return EnvList{};
  }
  EnvList env = parse_env_output(base::utf8_lossy(output->stdout_bytes));
  base::log::info(kAgentEnvTarget, "full shell env loaded for agent subprocesses",
                  {{"var_count", env.size()}});
  co_return env;
}

base::Task<EnvList> full_shell_env() {
  // The first caller probes; callers that come meanwhile wait for it. A
  // probe abandoned by its caller stores nothing, and the next caller probes.
  static base::AsyncOnceCell<EnvList> cell;
  co_return co_await cell.get_or_init([] { return load_full_shell_env(); });
}

}  // namespace quroui::runtime
