// The solo team guide: the "## Team Mode" instructions that tell an agent
// working alone when and how it may set up a multi-agent team, and the rule
// that decides which ACP agents receive it with their first-message
// instructions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quroui::ai_agent {

// The guide text, with `agent_type` (or "claude" when it is empty) in the
// example team table. No line feed at the end.
std::string build_solo_team_guide_prompt(std::string_view agent_type);

// The instructions an ACP agent receives ahead of its first message: the
// preset context trimmed of white space (absent when absent or blank), with
// the solo team guide of `backend` appended (after an empty line, or alone
// without a preset) when the conversation is not in a team and the backend
// is exactly "claude", "gemini", "codebuddy" or "codex". Absent when there
// is nothing to say.
std::optional<std::string> compose_preset_context(std::optional<std::string_view> preset,
                                                  std::optional<std::string_view> backend,
                                                  bool in_team);

}  // namespace quroui::ai_agent
