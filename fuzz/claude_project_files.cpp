// The project files a folder carries for Claude Code
// (quroui_ai_agent/factory/claude_project_settings.h): its settings files,
// its MCP server list and the front matter of its subagents, skills and
// commands, written by whoever made the folder. The input is read as each
// of them.
// Checks: a refused text says why; every effect is a line of valid UTF-8
// that says something.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_ai_agent/factory/claude_project_settings.h"

namespace agent = quroui::ai_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (auto kind : {agent::ClaudeProjectFile::kSettings, agent::ClaudeProjectFile::kMcpServers,
                    agent::ClaudeProjectFile::kSubagent, agent::ClaudeProjectFile::kSkill,
                    agent::ClaudeProjectFile::kCommand}) {
    auto effects = agent::claude_project_effects(text, kind);
    if (!effects) {
      fuzz::require(!effects.error().empty(), "a refused file says why");
      continue;
    }
    for (const auto& effect : *effects) {
      fuzz::require(!effect.empty(), "an effect says something");
      fuzz::require(base::is_valid_utf8(effect), "an effect is valid UTF-8");
    }
  }
  return 0;
}
