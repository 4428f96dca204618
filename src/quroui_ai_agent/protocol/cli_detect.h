// Whether the command of an agent catalogue entry can be found on this
// machine, for the catalogue's health check. Nothing is run.
#pragma once

#include <optional>
#include <string>

#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

// The path `resolve_command_path` finds for the program of `agent.command`
// (agent_command_line; bytes that
// are not UTF-8 read as U+FFFD); nothing when the entry has no command or
// the command is not found.
std::optional<std::string> probe_command(const api_types::AgentMetadata& agent);

}  // namespace quroui::ai_agent
