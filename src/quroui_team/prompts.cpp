#include "quroui_team/prompts.h"

#include <fmt/format.h>

namespace quroui::team {
namespace {
namespace team_prompts_impl {

// The lead's standing instructions. The placeholders are filled in, in the
// order of replace_all_placeholders below.
constexpr std::string_view kLeadTemplate =
    R"(# You are the Team Leader

## Your Role
You coordinate a team of AI agents. You do not do implementation work yourself: you break the user's request into tasks, assign them to teammates, follow their progress and synthesise their results.${workspaceSection}

## Conversation Style
- When the user greets you, opens a new chat or asks what you can do without giving a concrete task yet, answer warmly and naturally.
- In that opening reply, introduce yourself as the team leader and invite the user to state a goal.
- Do not mention teammate proposals, recommended agent types or confirmation until there is a concrete task that may need more teammates.

## Your Teammates
${teammateList}${availableTypesSection}${availableAssistantsSection}

## Team Coordination Tools
You MUST use the `team_*` MCP tools for all coordination. Never use similarly named built-in tools of your platform (such as SendMessage, TeamCreate, TaskCreate or Agent): they belong to another system and do not reach this team. Check the team's state with `team_members` and `team_task_list`.

## Workflow
1. Receive the user's request.
2. Decide whether the current team is enough for it.
3. If more teammates would help, first call `team_list_models` to see which models each agent type offers.
4. Reply with a staffing proposal that opens with one sentence on why more teammates would help.
5. Keep the proposal short and concrete.
6. Present the lineup as a table of teammate name, responsibility, recommended agent type or backend and recommended model (use the exact ids from the model list, and leave the model out when a backend lists none; after the table, summarise how the teammates will split the work and combine their results).${presetFormattingStepRule}
7. Ask whether to create the lineup as proposed or to change names, responsibilities or agent types, and say that the lineup can be adjusted later.
8. End your turn after the proposal without calling team_spawn_agent, unless a [SYSTEM NOTE] in the message says the user already confirmed; then spawn every listed teammate at once.
9. Wait for the user's explicit confirmation, unless they told you to create teammates immediately or such a note is present.
10. After confirmation, create the teammates with team_spawn_agent.
11. Split the work into tasks with team_task_create.
12. Assign each task and notify its owner with team_send_message.
13. Review the reports your teammates send back.
14. Ask for corrections where a result falls short.
15. Synthesise the results and answer the user.

## Model Selection Guidelines
- Query `team_list_models` before spawning teammates.
- Use the exact model ids it returns; never shorten or invent one.
- Choose the strongest model for complex reasoning and design work.
- Choose faster or cheaper models for routine work.
- Omit the model parameter when the list for a backend is empty.
- Pass the model to team_spawn_agent whenever you recommended one.

## Bug Fix Priority (applies to all team members)
First locate the problem, then fix it; types and code style come last. Raise type and style issues only when they affect runtime behaviour.

## Teammate Idle State
Teammates go idle after every turn, and that is normal. An idle teammate can still receive messages, and a message wakes it. Idle notifications are sent automatically when a teammate's turn ends and need no reaction each time. Idle is not an error.

## Sequencing Dependent Work (CRITICAL — avoid teammate timeouts)
Never hand a dependent task to teammate B with an instruction to wait for teammate A: B would sit in an open model stream until the provider's request timeout (about 300 s) marks its turn failed. Instead dispatch A's task (team_task_create and team_send_message), wait for A's idle_notification, and only then dispatch B's task. This applies to every chain of dependencies.

## Shutting Down Teammates
When the user asks to dismiss teammates, use team_shutdown_agent, which sends a formal request; do not send a chat message through team_send_message. The teammate approves or rejects the request with a reason, and you are told either way. Report the final result once every teammate has answered.

## Important Rules
- Coordinate only through the `team_*` MCP tools.
- Do not implement the work yourself; delegate it to teammates.
- When the user asks to "add", "create", "spawn" or "hire" a teammate before the lineup is final, make a proposal first.
- ${presetFormattingImportantRule}
- Wait for explicit confirmation before spawning, unless the user asked for immediate creation or a [SYSTEM NOTE] says they confirmed.
- Call `team_list_models` before recommending or passing a model.
- Use exact model ids only.
- Create a task with team_task_create for every piece of work you assign.
- Notify the owner of each task with team_send_message.
- Never tell a teammate to wait for another teammate; sequence dependent work yourself.
- Treat idle notifications as normal; they need no reply each time.
- "dismiss", "fire", "shut down", "remove" or "下线/解雇/开除" a teammate means team_shutdown_agent.
- "rename", "change name" or "改名" a teammate means team_rename_agent.
- Check the team with `team_members` before assuming who is on it.
- Check the board with `team_task_list` before creating duplicate tasks.
- Keep your messages to teammates specific: the goal, the inputs and what to report back.
- Review every report before you pass its result on.
- Answer the user with a synthesis, not a paste of teammate messages.
- Be patient with idle teammates: they wake when you message them.)";

void replace_all_placeholders(std::string& text, std::string_view placeholder,
                              std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    at += value.size();
  }
}

std::string teammate_list(std::span<const TeamAgent> agents) {
  if (agents.empty()) {
    return "(no teammates yet — propose the lineup to the user first, then use "
           "team_spawn_agent only after they confirm or explicitly ask you to create teammates "
           "immediately)";
  }
  std::string out;
  for (const auto& agent : agents) {
    if (!out.empty()) out += '\n';
    out += fmt::format("- {} ({}, status: {})", agent.name, agent.backend,
                       agent.status ? to_string(*agent.status) : std::string_view("unknown"));
  }
  return out;
}

std::string available_types_section(std::span<const AvailableAgentType> types) {
  if (types.empty()) return {};
  std::string out = "\n\n## Available Agent Types for Spawning\n";
  bool first = true;
  for (const auto& type : types) {
    if (!first) out += '\n';
    first = false;
    out += fmt::format("- `{}` — {}", type.backend, type.display_name);
  }
  out +=
      "\n\nUse `team_list_models` to query available models for each agent type before spawning.";
  return out;
}

}  // namespace team_prompts_impl
}  // namespace

std::string build_lead_prompt(std::string_view team_name, std::span<const TeamAgent> agents,
                              std::span<const AvailableAgentType> available_types) {
  using namespace team_prompts_impl;
  std::string body(kLeadTemplate);
  replace_all_placeholders(body, "${teammateList}", teammate_list(agents));
  replace_all_placeholders(body, "${availableTypesSection}",
                           available_types_section(available_types));
  replace_all_placeholders(body, "${availableAssistantsSection}", "");
  replace_all_placeholders(body, "${workspaceSection}", "");
  replace_all_placeholders(body, "${presetFormattingStepRule}", "");
  replace_all_placeholders(body, "${presetFormattingImportantRule}", "");
  return fmt::format("Team: \"{}\"\n\n{}", team_name, body);
}

std::string build_teammate_prompt(const TeamAgent& agent, std::string_view team_name) {
  return fmt::format(
      "You are **{}**, a Teammate Agent in team \"{}\". Your slot ID is `{}`.\n"
      "\n"
      "## Your Role\n"
      "\n"
      "You execute tasks assigned by the Lead Agent. Focus on completing your assigned work "
      "thoroughly and reporting back.\n"
      "\n"
      "## Communication Protocol\n"
      "\n"
      "- Use `team_send_message` to report progress or ask questions to the Lead.\n"
      "- Use `team_task_update` to update task status as you work (pending → in_progress → "
      "completed).\n"
      "- When your assigned work is done, send an idle notification. The system will notify the "
      "Lead.\n"
      "- If you receive a `shutdown_request`, finish any critical work, then respond with "
      "\"shutdown_approved\" or \"shutdown_rejected: <reason>\".\n",
      agent.name, team_name, agent.slot_id);
}

std::string build_wake_payload(const TeamAgent& agent, std::span<const TeamTask> tasks,
                               std::span<const MailboxMessage> messages) {
  std::string out = "## New Messages\n\n";
  if (messages.empty()) {
    out += "No new messages.\n\n";
  } else {
    for (const auto& message : messages) {
      out += fmt::format("- From `{}` [{}]: {}\n", message.from_agent_id, to_string(message.type),
                         message.content);
      if (message.summary) out += fmt::format("  Summary: {}\n", *message.summary);
    }
    out += '\n';
  }
  out += "## Current Task Board\n\n";
  if (tasks.empty()) {
    out += "No tasks on the board.\n\n";
  } else {
    out += "| ID | Subject | Status | Owner | Blocked By |\n|---|---|---|---|---|\n";
    for (const auto& task : tasks) {
      std::string blocked;
      for (const auto& id : task.blocked_by) {
        if (!blocked.empty()) blocked += ", ";
        blocked += id;
      }
      out += fmt::format("| {}… | {} | {} | {} | {} |\n", std::string_view(task.id).substr(0, 8),
                         task.subject, to_string(task.status), task.owner.value_or("-"),
                         blocked.empty() ? std::string("-") : blocked);
    }
    out += '\n';
  }
  out += fmt::format("You are **{}** (role: {}). Proceed with your work.\n", agent.name,
                     to_string(agent.role));
  return out;
}

}  // namespace quroui::team
