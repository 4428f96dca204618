// What a slot's loop needs to start the slot's next turn, computed each
// time the loop wakes: the conversation, the exact content the agent gets,
// the unread rows the turn consumes and the run wake that owns it. Only
// reads, apart from the slot's one-shot "system prompt due" flag; no row is
// marked read, no wake consumed, nothing started.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_team/error.h"
#include "quroui_team/prompts.h"
#include "quroui_team/roster.h"
#include "quroui_team/team_run.h"
#include "quroui_team/types.h"
#include "quroui_team/wake.h"

namespace quroui::team {

struct WakeInput {
  std::string conversation_id;
  // The wake payload, after the slot's system prompt and "\n\n" on the
  // first input that carries it.
  std::string content;
  // The kept unread rows, oldest first.
  std::vector<MailboxMessage> messages;
  std::optional<std::string> team_run_id;
  std::optional<std::string> trigger_message_id;
  bool has_unread = false;  // messages not empty: the loop runs a turn only then
  TeammateRole role = TeammateRole::Teammate;
  std::optional<TeamWakeSource> wake_source;
  // The slot's first wake as read before the mailbox: what an input without
  // unread rows may drop (TeamRunManager::record_empty_wake_observed).
  std::optional<PendingWake> front_wake;
};

// What the computation reads; the session holds all of them.
struct WakeInputSources {
  std::shared_ptr<TeammateManager> roster;
  std::shared_ptr<TeamRunManager> runs;
  std::string team_name;
  // The agent catalogue of the team service; gone or failing, the lead is
  // offered the four built-in backends.
  std::weak_ptr<db::IAgentMetadataRepository> catalogue;
};

// The types the lead may spawn: the enabled catalogue rows that support
// teams (policy, a built-in backend, or an MCP capability), in catalogue
// order, then each built-in backend no row supplied.
base::Task<std::vector<AvailableAgentType>> available_agent_types(
    std::weak_ptr<db::IAgentMetadataRepository> catalogue);

// The slot's wake input; none means skip (unread rows that no run wake
// owns are left unread with the warning "team wake input skipped because
// unread mailbox is not owned by a TeamRun wake", reason
// "unowned_mailbox_backlog"). An input without unread rows, or a failure
// after the prompt flag was taken, leaves the flag set again, so the prompt
// is not lost.
base::Task<TeamResult<std::optional<WakeInput>>> compute_wake_input(WakeInputSources sources,
                                                                    std::string slot_id);

}  // namespace quroui::team
