#include "quroui_ai_agent/capability/team_guide_prompt.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kSoloTeamGuideTemplate =
    "## Team Mode\n"
    "\n"
    "You can create a multi-agent Team for the user.\n"
    "\n"
    "### Default behavior\n"
    "{solo_default_rule}\n"
    "\n"
    "### Only bring up Team in either of these cases\n"
    "1. The user explicitly wants a Team or multiple agents:\n"
    "{explicit_team_request_criteria}\n"
    "2. The task is exceptionally complex and you genuinely believe one agent is unlikely to "
    "handle it well alone:\n"
    "{extreme_complexity_criteria}\n"
    "\n"
    "### Otherwise stay solo and do not mention Team\n"
    "{stay_solo_criteria}\n"
    "\n"
    "If case 2 applies, ask at most once whether the user wants to bring in a Team. Keep it brief "
    "and optional. If the user says no, ignores it, or prefers solo help, continue solo and do not "
    "mention Team again.\n"
    "\n"
    "### How to proceed when Team is requested or approved (STRICT \xE2\x80\x94 follow every "
    "step, do NOT skip)\n"
    "1. FIRST call `quro_list_models` to check available models for each agent type you plan to "
    "use.\n"
    "2. Explain in one sentence why the Team setup helps this task.\n"
    "3. Present a team configuration table: role name, responsibility, agent type, and recommended "
    "model (from quro_list_models results) for each member. Example format:\n"
    "   | Role | Responsibility | Type | Model |\n"
    "   | Leader | Coordinate and review | {leader_cell} | (default) |\n"
    "   | Developer | Implement features | {agent_type} | (model from list) |\n"
    "   | Tester | Write and run tests | {agent_type} | (model from list) |\n"
    "4. **Output the table as a normal text message and END YOUR TURN.** Do NOT call "
    "`quro_create_team` or any other tool (including ask_user) in this turn. Wait for the user to "
    "reply in their next message with explicit confirmation (e.g. \"ok\", \"go ahead\", "
    "\"\xE7\xA1\xAE\xE8\xAE\xA4\") before proceeding.\n"
    "5. After user confirms \xE2\x86\x92 call `quro_create_team`. The summary MUST include both "
    "the goal and the confirmed team configuration. (The system automatically sets the correct "
    "agent type \xE2\x80\x94 you do NOT need to pass agentType.)\n"
    "6. After `quro_create_team` returns \xE2\x86\x92 you ARE now the team Leader. The system "
    "navigates to the team page automatically. **Immediately** use `team_spawn_agent` to create "
    "each teammate from the confirmed configuration table. Then use `team_send_message` to assign "
    "initial tasks to each spawned teammate. Do NOT end your turn until all teammates are spawned "
    "and tasked.\n"
    "7. User declines or wants changes \xE2\x86\x92 adjust or proceed solo. Do not mention Team "
    "again unless the user asks.\n"
    "\n"
    "### Tool constraint\n"
    "Before team creation: use **only** `quro_create_team` and `quro_list_models`. After "
    "`quro_create_team` succeeds: use team tools (`team_spawn_agent`, `team_send_message`, "
    "`team_members`, `team_task_create`, etc.) to manage your team.";

constexpr std::string_view kSoloDefaultRule =
    "Handle the task yourself in the current chat by default. Do NOT proactively recommend Team "
    "just because the work spans multiple files, takes multiple rounds, or would benefit from "
    "specialization.";

constexpr std::string_view kExplicitTeamRequestCriteria =
    "- The user explicitly asks to create a Team\n"
    "- The user explicitly asks for multiple agents, teammates, or parallel workers\n"
    "- The user says they want to pull in a Team before starting";

constexpr std::string_view kExtremeComplexityCriteria =
    "- The task is so large, risky, or specialized that one agent is unlikely to complete it well "
    "alone\n"
    "- The work needs substantial parallel role separation that cannot be reasonably handled in a "
    "normal solo workflow\n"
    "- This bar is very high: if you can handle the task yourself, stay solo";

constexpr std::string_view kStaySoloCriteria =
    "- Greetings, casual conversation, or general questions\n"
    "- Single-point tasks: one question, one file, one fix, one translation, one explanation\n"
    "- Normal coding, writing, research, or analysis tasks that one agent can handle with some "
    "effort\n"
    "- Any task you can reasonably complete yourself, even if it takes multiple turns";

// Backends whose agents can reach the team tools the guide names.
constexpr std::array<std::string_view, 4> kSoloTeamGuideBackends = {"claude", "gemini", "codebuddy",
                                                                    "codex"};

// Every occurrence, left to right, without rescanning inserted text.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

}  // namespace

std::string build_solo_team_guide_prompt(std::string_view agent_type) {
  const std::string_view type = agent_type.empty() ? std::string_view("claude") : agent_type;
  // Each replacement runs over the result of the one before, in this order,
  // so an agent type that itself reads "{agent_type}" is substituted again
  // when it lands in the leader cell.
  std::string text = replace_all(kSoloTeamGuideTemplate, "{solo_default_rule}", kSoloDefaultRule);
  text = replace_all(text, "{explicit_team_request_criteria}", kExplicitTeamRequestCriteria);
  text = replace_all(text, "{extreme_complexity_criteria}", kExtremeComplexityCriteria);
  text = replace_all(text, "{stay_solo_criteria}", kStaySoloCriteria);
  text = replace_all(text, "{leader_cell}", type);
  return replace_all(text, "{agent_type}", type);
}

std::optional<std::string> compose_preset_context(std::optional<std::string_view> preset,
                                                  std::optional<std::string_view> backend,
                                                  bool in_team) {
  std::optional<std::string> trimmed;
  if (preset) {
    const std::string_view t = base::trim_unicode(*preset);
    if (!t.empty()) trimmed.emplace(t);
  }
  if (in_team || !backend) return trimmed;
  if (std::ranges::find(kSoloTeamGuideBackends, *backend) == kSoloTeamGuideBackends.end()) {
    return trimmed;
  }
  std::string guide = build_solo_team_guide_prompt(*backend);
  if (!trimmed) return guide;
  *trimmed += "\n\n";
  *trimmed += guide;
  return trimmed;
}

}  // namespace quroui::ai_agent
