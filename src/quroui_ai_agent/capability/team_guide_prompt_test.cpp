#include "quroui_ai_agent/capability/team_guide_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::ai_agent {
namespace {

// The whole guide as an agent of type "codex" receives it, one line each.
const std::vector<std::string_view> kCodexGuideLines = {
    "## Team Mode",
    "",
    "You can create a multi-agent Team for the user.",
    "",
    "### Default behavior",
    "Handle the task yourself in the current chat by default. Do NOT proactively recommend Team "
    "just because the work spans multiple files, takes multiple rounds, or would benefit from "
    "specialization.",
    "",
    "### Only bring up Team in either of these cases",
    "1. The user explicitly wants a Team or multiple agents:",
    "- The user explicitly asks to create a Team",
    "- The user explicitly asks for multiple agents, teammates, or parallel workers",
    "- The user says they want to pull in a Team before starting",
    "2. The task is exceptionally complex and you genuinely believe one agent is unlikely to "
    "handle it well alone:",
    "- The task is so large, risky, or specialized that one agent is unlikely to complete it well "
    "alone",
    "- The work needs substantial parallel role separation that cannot be reasonably handled in a "
    "normal solo workflow",
    "- This bar is very high: if you can handle the task yourself, stay solo",
    "",
    "### Otherwise stay solo and do not mention Team",
    "- Greetings, casual conversation, or general questions",
    "- Single-point tasks: one question, one file, one fix, one translation, one explanation",
    "- Normal coding, writing, research, or analysis tasks that one agent can handle with some "
    "effort",
    "- Any task you can reasonably complete yourself, even if it takes multiple turns",
    "",
    "If case 2 applies, ask at most once whether the user wants to bring in a Team. Keep it brief "
    "and optional. If the user says no, ignores it, or prefers solo help, continue solo and do not "
    "mention Team again.",
    "",
    "### How to proceed when Team is requested or approved (STRICT — follow every step, do NOT "
    "skip)",
    "1. FIRST call `quro_list_models` to check available models for each agent type you plan to "
    "use.",
    "2. Explain in one sentence why the Team setup helps this task.",
    "3. Present a team configuration table: role name, responsibility, agent type, and recommended "
    "model (from quro_list_models results) for each member. Example format:",
    "   | Role | Responsibility | Type | Model |",
    "   | Leader | Coordinate and review | codex | (default) |",
    "   | Developer | Implement features | codex | (model from list) |",
    "   | Tester | Write and run tests | codex | (model from list) |",
    "4. **Output the table as a normal text message and END YOUR TURN.** Do NOT call "
    "`quro_create_team` or any other tool (including ask_user) in this turn. Wait for the user to "
    "reply in their next message with explicit confirmation (e.g. \"ok\", \"go ahead\", \"确认\") "
    "before proceeding.",
    "5. After user confirms → call `quro_create_team`. The summary MUST include both the goal and "
    "the confirmed team configuration. (The system automatically sets the correct agent type — you "
    "do NOT need to pass agentType.)",
    "6. After `quro_create_team` returns → you ARE now the team Leader. The system navigates to "
    "the team page automatically. **Immediately** use `team_spawn_agent` to create each teammate "
    "from the confirmed configuration table. Then use `team_send_message` to assign initial tasks "
    "to each spawned teammate. Do NOT end your turn until all teammates are spawned and tasked.",
    "7. User declines or wants changes → adjust or proceed solo. Do not mention Team again unless "
    "the user asks.",
    "",
    "### Tool constraint",
    "Before team creation: use **only** `quro_create_team` and `quro_list_models`. After "
    "`quro_create_team` succeeds: use team tools (`team_spawn_agent`, `team_send_message`, "
    "`team_members`, `team_task_create`, etc.) to manage your team."};

std::string joined(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The guide expected for `type`: the codex text with its three table cells
// holding `type` instead.
std::string guide_for(std::string_view type) {
  std::string text = joined(kCodexGuideLines);
  for (std::string_view cell : {"| codex | (default)", "| codex | (model from list)"}) {
    std::string with_type(cell);
    with_type.replace(2, 5, type);
    for (auto at = text.find(cell); at != std::string::npos; at = text.find(cell, at + 1)) {
      text.replace(at, cell.size(), with_type);
    }
  }
  return text;
}

TEST(BuildSoloTeamGuidePrompt, ExactTextForCodex) {
  const std::string guide = build_solo_team_guide_prompt("codex");
  EXPECT_EQ(guide, joined(kCodexGuideLines));
  EXPECT_NE(guide.back(), '\n');
}

TEST(BuildSoloTeamGuidePrompt, AgentTypeFillsTheThreeTableCells) {
  struct Case {
    std::string_view agent_type;
    std::string_view in_cells;
  };
  const std::vector<Case> cases = {
      {"", "claude"},
      {"claude", "claude"},
      {"gemini", "gemini"},
      {"my agent|x", "my agent|x"},
      // Braces in the type are copied, never treated as a placeholder left over.
      {"{stay_solo_criteria}", "{stay_solo_criteria}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_solo_team_guide_prompt(c.agent_type), guide_for(c.in_cells)) << c.agent_type;
  }
  for (std::string_view type : {"", "codex"}) {
    const std::string guide = build_solo_team_guide_prompt(type);
    EXPECT_EQ(guide.find('{'), std::string::npos) << type;
    EXPECT_EQ(guide.find('}'), std::string::npos) << type;
  }
}

TEST(ComposePresetContext, SoloConversationsOfTeamCapableBackendsGetTheGuide) {
  const std::string claude_guide = build_solo_team_guide_prompt("claude");
  struct Case {
    const char* what;
    std::optional<std::string_view> preset;
    std::optional<std::string_view> backend;
    bool in_team;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"claude, solo, with preset", "  Be brief.\n", "claude", false,
       "Be brief.\n\n" + claude_guide},
      {"gemini, solo, no preset", std::nullopt, "gemini", false,
       build_solo_team_guide_prompt("gemini")},
      {"codebuddy, solo", "x", "codebuddy", false,
       "x\n\n" + build_solo_team_guide_prompt("codebuddy")},
      {"codex, blank preset: guide alone", "   ", "codex", false,
       build_solo_team_guide_prompt("codex")},
      {"unicode blanks trimmed", "\u00a0\u3000rules\u2028", "claude", false,
       "rules\n\n" + claude_guide},
      {"claude in a team: preset only", " Be brief. ", "claude", true, "Be brief."},
      {"in a team, no preset", std::nullopt, "claude", true, std::nullopt},
      {"qwen: preset passed through trimmed", "\tBe brief.\t", "qwen", false, "Be brief."},
      {"qwen, blank preset", " ", "qwen", false, std::nullopt},
      {"backend compared exactly", "p", "Claude", false, "p"},
      {"backend with blanks", "p", " codex", false, "p"},
      {"no backend", "p", std::nullopt, false, "p"},
      {"empty backend", std::nullopt, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_preset_context(c.preset, c.backend, c.in_team), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quroui::ai_agent
