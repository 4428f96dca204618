#include "quroui_ai_agent/manager/acp/team_slot_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quroui::ai_agent {
namespace {

TEST(TeamSlotBlocker, TheAgentsOwnWordsNameTheCauseAndTheFix) {
  const RefusedMode untrusted{"yolo",
                              "Cannot enable privileged approval modes in an untrusted folder."};
  const RefusedMode other{"full-access", "Internal error"};
  const std::string trust_fix = "Fix: trust the folder in the agent";
  struct Case {
    const char* name;
    std::string stderr_tail;
    std::optional<RefusedMode> refused;
    std::vector<std::string> said;  // empty: no blocker
  };
  const std::vector<Case> cases = {
      {"gemini's warning on stderr",
       "debug: loading\n\x1b[33mWarning: MCP servers are configured but disabled because this "
       "folder is untrusted.\x1b[0m\nUser-level servers are also suppressed",
       std::nullopt,
       {"does not trust the folder /w/slot", "team server quroui-team is not loaded",
        "(Warning: MCP servers are configured but disabled because this folder is untrusted.)",
        trust_fix}},
      {"a stdio server refused in an untrusted folder",
       "MCP server 'quroui-team' uses stdio transport but current folder is not trusted.",
       std::nullopt,
       {"team server quroui-team is not loaded", trust_fix}},
      {"a mode refused for trust",
       "",
       untrusted,
       {"does not trust the folder /w/slot",
        "(Cannot enable privileged approval modes in an untrusted folder.)", trust_fix}},
      {"a mode refused for another reason",
       "",
       other,
       {"refused the mode 'full-access' (Internal error)",
        "Fix: allow that mode in the agent's settings"}},
      {"a long refusal is quoted cut",
       "",
       RefusedMode{"yolo", std::string(300, 'x') + " untrusted"},
       {std::string(240, 'x') + "\u2026)", trust_fix}},
      {"nothing said", "Loaded cached credentials.\nsome other line", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = team_slot_blocker(c.stderr_tail, c.refused, "/w/slot", "quroui-team");
    if (c.said.empty()) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with(std::string(kTeamSlotBlockedPrefix) + ": ")) << *got;
    for (const auto& part : c.said) EXPECT_NE(got->find(part), std::string::npos) << *got;
  }
}

}  // namespace
}  // namespace quroui::ai_agent
