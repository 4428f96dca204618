// The environment of a Claude Code custom agent that talks to a loopback
// Anthropic service only, as the "env" array of /api/agents/custom.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quroui::testkit {

// `base_url` is the service's address and `home` a folder of the test's own
// (nothing of the machine's user configuration is read); `extra` follows.
inline nlohmann::json claude_code_loopback_env(
    const std::string& base_url, const std::filesystem::path& home,
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"ANTHROPIC_BASE_URL", base_url},
      {"ANTHROPIC_API_KEY", "sk-ant-e2e-dummy"},
      // Claude Code refuses to run as root outside a sandbox, and the tests
      // may run as root.
      {"IS_SANDBOX", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"HOME", home.string()},
  };
  vars.insert(vars.end(), extra.begin(), extra.end());
  nlohmann::json env = nlohmann::json::array();
  for (const auto& [name, value] : vars) env.push_back({{"name", name}, {"value", value}});
  return env;
}

}  // namespace quroui::testkit
