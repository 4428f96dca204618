// Whether the agent of a team slot told us it cannot work in the team: a
// slot runs unattended, so an agent that dropped the team MCP server, or
// refused the mode that would let it run without questions, leaves the team
// waiting on a teammate that can never answer through the team's tools.
//
// Agents say so in their own words: Gemini CLI, in a folder it does not
// trust, disables every MCP server (and may print "MCP servers are
// configured but disabled because this folder is untrusted") and refuses
// privileged modes ("Cannot enable privileged approval modes in an
// untrusted folder").
//
//   if (auto why = team_slot_blocker(process.peek_stderr_tail(64), refused, workspace))
//     fail the slot's turn with *why (see send_error.cpp for its sentence)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quroui::ai_agent {

// A `session/set_mode` the agent refused: the mode asked for and the
// agent's reason (its error data's "details", else its message).
struct RefusedMode {
  std::string mode_id;
  std::string reason;

  friend bool operator==(const RefusedMode&, const RefusedMode&) = default;
};

// The words every blocker text starts with, which the send-failure
// classification recognises.
inline constexpr std::string_view kTeamSlotBlockedPrefix = "Team slot cannot work unattended";

// The blocker text of a team slot whose team MCP server is `team_server`,
// or nothing when the agent reported no problem: its stderr (`stderr_tail`,
// any bytes) names its MCP servers disabled, or it refused a mode
// (`refused`). What the agent said is quoted cut to 240 characters; the
// text is well-formed UTF-8 and names the cause and the fix:
//   "Team slot cannot work unattended: the agent does not trust the folder
//    /work/x, so it disabled its MCP servers and the team server quroui-team
//    is not loaded (Cannot enable privileged approval modes in an untrusted
//    folder.). Fix: trust the folder in the
//    agent (Gemini CLI: run `gemini` in it and trust it, or add it to
//    ~/.gemini/trustedFolders.json), then send again."
// A refused mode whose reason does not speak of trust is named as such,
// with the fix of allowing that mode in the agent's settings.
std::optional<std::string> team_slot_blocker(std::string_view stderr_tail,
                                             const std::optional<RefusedMode>& refused,
                                             std::string_view workspace,
                                             std::string_view team_server);

}  // namespace quroui::ai_agent
