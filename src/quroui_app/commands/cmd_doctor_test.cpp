#include "quroui_app/commands/cmd_doctor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quroui_ai_agent/registry/agent_registry.h"

namespace pellixcore::commands {
namespace {

using quroui::ai_agent::AgentAvailability;
using quroui::ai_agent::UnavailableReason;
using quroui::runtime::node_runtime::DoctorRow;

AgentAvailability entry(std::string id, std::optional<std::string> backend, bool available,
                        std::optional<UnavailableReason> reason = std::nullopt,
                        std::optional<std::string> resolved = std::nullopt) {
  AgentAvailability a;
  a.entry.id = std::move(id);
  a.entry.backend = std::move(backend);
  a.entry.available = available;
  a.entry.resolved_command_path = std::move(resolved);
  a.reason = std::move(reason);
  return a;
}

TEST(DoctorRowOf, SaysWhyAMissingAgentIsMissingInTheDoctorsWords) {
  struct Case {
    std::optional<UnavailableReason> reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "unavailable (no reason recorded — registry bug)"},
      {UnavailableReason::disabled(), "disabled by user"},
      {UnavailableReason::no_spawn_command(), "no spawn command configured (seed data bug)"},
      {UnavailableReason::bridge_binary_missing("claude-code-acp"),
       "bridge `claude-code-acp` not on $PATH"},
      {UnavailableReason::primary_binary_missing("codebuddy"), "CLI `codebuddy` not on $PATH"},
      {UnavailableReason::spawn_command_missing("goose"), "`goose` not on $PATH"},
      {UnavailableReason::managed_tool_unavailable("codex-acp", "not installed"),
       "managed `codex-acp` unavailable: not installed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doctor_row_of(entry("a", "x", false, c.reason)).detail, c.text);
  }
  EXPECT_EQ(doctor_row_of(entry("a", "x", true, std::nullopt, "/usr/bin/x")).detail, "/usr/bin/x");
  EXPECT_EQ(doctor_row_of(entry("a", std::nullopt, true)).detail, "<internal>");
}

TEST(PrintEnvironment, LaysOutPathFiguresAndOnlyTheGroupsThatHaveRows) {
  const std::vector<DoctorRow> node = {{"node", "managed", "supported"}};
  std::ostringstream out;
  print_environment(out, "", "/data", node, {});
  EXPECT_EQ(out.str(),
            "Pellix local backend doctor — agent CLI detection self-check\n"
            "  data-dir       : /data\n"
            "  PATH segments  : 1\n"
            "  PATH length    : 0\n"
            "  node runtime   :\n"
            "    node             managed    supported\n"
            "\n");
  std::ostringstream three;
  print_environment(three, "a::b", "/d", {}, {});
  EXPECT_NE(three.str().find("  PATH segments  : 3\n  PATH length    : 4\n"), std::string::npos);
}

TEST(PrintSnapshot, CountsPadsColumnsAndAddsTheTipOnlyWhenSomethingIsMissing) {
  std::vector<DoctorAgentRow> rows = {
      {"claude", "claude", "Builtin", true, "/usr/bin/claude"},
      {"an-identifier-longer-than-thirty-two-chars", std::nullopt, "Custom", true, "<internal>"},
  };
  std::ostringstream all;
  print_snapshot(all, rows);
  EXPECT_EQ(all.str(),
            "Agents in catalog: 2  available: 2  unavailable: 0\n\n"
            "ID                               BACKEND    SOURCE         STATUS     REASON / "
            "RESOLVED\n" +
                std::string(110, '-') +
                "\n"
                "claude                           claude     Builtin        available  "
                "/usr/bin/claude\n"
                "an-identifier-longer-than-thirty-two-chars -          Custom         available  "
                "<internal>\n");

  rows.push_back({"codebuddy", "codebuddy", "Builtin", false, "CLI `codebuddy` not on $PATH"});
  std::ostringstream missing;
  print_snapshot(missing, rows);
  const std::string text = missing.str();
  EXPECT_EQ(text.rfind("Agents in catalog: 3  available: 2  unavailable: 1\n", 0), 0u);
  EXPECT_NE(text.find("codebuddy                        codebuddy  Builtin        missing    CLI "
                      "`codebuddy` not on $PATH\n\nTip: rows marked `missing`"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("check your login shell profile.\n"));
}

}  // namespace
}  // namespace pellixcore::commands
