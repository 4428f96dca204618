#include "quroui_team/prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::team {
namespace {

TeamAgent prompt_slot(std::string slot_id, std::string name, TeammateRole role,
                      std::optional<TeammateStatus> status) {
  TeamAgent agent;
  agent.slot_id = std::move(slot_id);
  agent.name = std::move(name);
  agent.role = role;
  agent.backend = "claude";
  agent.status = status;
  return agent;
}

std::string section_after(const std::string& text, std::string_view heading) {
  auto at = text.find(heading);
  if (at == std::string::npos) return "<missing>";
  at += heading.size();
  auto end = text.find("\n\n## ", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(LeadPrompt, OpensWithTheTeamAndFillsOnlyTheTeammateAndTypeSections) {
  const auto empty = build_lead_prompt("T", {}, {});
  EXPECT_TRUE(empty.starts_with("Team: \"T\"\n\n# You are the Team Leader\n\n## Your Role\n"));
  EXPECT_EQ(section_after(empty, "## Your Teammates\n"),
            "(no teammates yet — propose the lineup to the user first, then use team_spawn_agent "
            "only after they confirm or explicitly ask you to create teammates immediately)");
  EXPECT_EQ(empty.find("${"), std::string::npos);
  EXPECT_NE(empty.find("\n- \n"), std::string::npos);  // the empty formatting rule
  EXPECT_NE(empty.find("results).\n7. "), std::string::npos);
  EXPECT_FALSE(empty.ends_with("\n"));

  const std::vector<TeamAgent> agents = {
      prompt_slot("s0", "Lead", TeammateRole::Lead, TeammateStatus::Working),
      prompt_slot("s1", "Ann", TeammateRole::Teammate, std::nullopt)};
  const std::vector<AvailableAgentType> types = {{"claude", "Claude"}, {"codex", "Codex"}};
  const auto full = build_lead_prompt("T", agents, types);
  EXPECT_EQ(section_after(full, "## Your Teammates\n"),
            "- Lead (claude, status: working)\n- Ann (claude, status: unknown)");
  EXPECT_EQ(section_after(full, "## Available Agent Types for Spawning\n"),
            "- `claude` — Claude\n- `codex` — Codex\n\nUse `team_list_models` to query available "
            "models for each agent type before spawning.");
}

TEST(TeammatePrompt, NamesTheSlotTeamAndProtocol) {
  const auto text =
      build_teammate_prompt(prompt_slot("s1", "Ann", TeammateRole::Teammate, std::nullopt), "T");
  EXPECT_TRUE(
      text.starts_with("You are **Ann**, a Teammate Agent in team \"T\". Your slot ID is "
                       "`s1`.\n\n## Your Role\n\n"));
  EXPECT_TRUE(text.ends_with(
      "- If you receive a `shutdown_request`, finish any critical work, then respond with "
      "\"shutdown_approved\" or \"shutdown_rejected: <reason>\".\n"));
}

TEST(WakePayload, ListsMessagesAndTasksThenTheClosingLine) {
  const auto lead = prompt_slot("s0", "Lead", TeammateRole::Lead, std::nullopt);
  EXPECT_EQ(build_wake_payload(lead, {}, {}),
            "## New Messages\n\nNo new messages.\n\n## Current Task Board\n\nNo tasks on the "
            "board.\n\nYou are **Lead** (role: lead). Proceed with your work.\n");

  MailboxMessage plain{.id = "m1", .from_agent_id = "user", .content = "hi\nthere"};
  MailboxMessage summarised{.id = "m2",
                            .from_agent_id = "s1",
                            .type = MailboxMessageType::IdleNotification,
                            .content = "done",
                            .summary = "all good"};
  TeamTask short_id{.id = "ab12c", .subject = "Write", .status = TaskStatus::Deleted};
  TeamTask long_id{.id = "0123456789abcdef0123456789abcdef0123",
                   .subject = "Test",
                   .status = TaskStatus::InProgress,
                   .owner = "Ann",
                   .blocked_by = {"x1", "x2"}};
  const std::vector<MailboxMessage> messages = {plain, summarised};
  const std::vector<TeamTask> tasks = {short_id, long_id};
  EXPECT_EQ(build_wake_payload(lead, tasks, messages),
            "## New Messages\n\n"
            "- From `user` [message]: hi\nthere\n"
            "- From `s1` [idle_notification]: done\n"
            "  Summary: all good\n\n"
            "## Current Task Board\n\n"
            "| ID | Subject | Status | Owner | Blocked By |\n"
            "|---|---|---|---|---|\n"
            "| ab12c… | Write | deleted | - | - |\n"
            "| 01234567… | Test | in_progress | Ann | x1, x2 |\n\n"
            "You are **Lead** (role: lead). Proceed with your work.\n");
}

}  // namespace
}  // namespace quroui::team
