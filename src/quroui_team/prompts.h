// The texts a team member's agent receives: the lead's and a teammate's
// system prompt, and the wake payload (new mailbox messages, the task
// board, one closing instruction). Pure functions: no I/O, no failure. How
// they are joined into a turn's content is the wake input's business.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_team/types.h"

namespace quroui::team {

// One backend the lead may spawn teammates with.
struct AvailableAgentType {
  std::string backend;       // the spawn tool's key, e.g. "claude"
  std::string display_name;  // e.g. "Claude"

  friend bool operator==(const AvailableAgentType&, const AvailableAgentType&) = default;
};

// The team-capable backends offered whatever the catalogue says, in order.
inline constexpr std::string_view kBuiltinTeamBackends[] = {"claude", "codex", "gemini",
                                                            "codebuddy"};

// "Team: \"{name}\"\n\n" and the lead template with its teammate list and
// agent-type section filled in (the other placeholders empty).
std::string build_lead_prompt(std::string_view team_name, std::span<const TeamAgent> agents,
                              std::span<const AvailableAgentType> available_types);

std::string build_teammate_prompt(const TeamAgent& agent, std::string_view team_name);

// "## New Messages", "## Current Task Board" and "You are **{name}** (role:
// {role}). Proceed with your work.\n".
std::string build_wake_payload(const TeamAgent& agent, std::span<const TeamTask> tasks,
                               std::span<const MailboxMessage> messages);

}  // namespace quroui::team
