// TeammateManager: the in-memory roster of one live team session. It knows
// every slot of the team (the lead and the teammates), the role and the
// current status of each, and it is the one place where slots are added,
// removed, renamed and moved between statuses while the session runs. It
// changes only the roster: writing the stored team row is the caller's.
//
// One fair asynchronous lock (base::AsyncMutex) guards the roster. Every
// operation holds it only around its own in-memory work and releases it
// before it announces an event, logs or writes to the mailbox; no other lock
// is taken while it is held. Every change is announced once, as a team.*
// event through the manager's TeamEventEmitter, after the lock is released.
// Reads hand out copies, never references into the roster. Slot ids are
// compared byte for byte.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_team/error.h"
#include "quroui_team/events.h"
#include "quroui_team/mailbox.h"
#include "quroui_team/scheduler_actions.h"
#include "quroui_team/task_board.h"
#include "quroui_team/types.h"

namespace quroui::team {

// The name rule of a team: Unicode white space trimmed from both ends, then
// every control character (U+0000..U+001F, U+007F..U+009F) dropped, then the
// full Unicode lower-case mapping. Trimming comes first, so a blank that a
// control character separates from the edge stays. Two names are the same
// name when their normalised forms are equal; an empty result is unusable.
std::string normalize_name(std::string_view name);

// Working, thinking and tool_use; idle, completed and error are settled.
constexpr bool is_busy(TeammateStatus status) {
  return status == TeammateStatus::Working || status == TeammateStatus::Thinking ||
         status == TeammateStatus::ToolUse;
}

// A slot's record with whether its next wake input is still due the slot's
// system prompt (take_system_prompt_due).
struct SlotPromptState {
  TeamAgent agent;
  bool needs_system_prompt = false;
};

class TeammateManager {
 public:
  // The roster of `agents` (a later slot with the same id replaces an
  // earlier one), every record's status set to idle whatever was stored,
  // every slot due its system prompt.
  TeammateManager(std::string team_id, std::vector<TeamAgent> agents,
                  std::shared_ptr<Mailbox> mailbox, std::shared_ptr<TaskBoard> task_board,
                  std::shared_ptr<realtime::EventBroadcaster> broadcaster);

  // Never change after construction; read without the lock.
  const std::string& team_id() const { return team_id_; }
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }
  const std::shared_ptr<TaskBoard>& task_board() const { return task_board_; }

  // --- reads ---------------------------------------------------------------

  // Copies of every slot record, in no particular order.
  base::Task<std::vector<TeamAgent>> list_agents();
  // The slot id of a lead (a team has one), or nothing.
  base::Task<std::optional<std::string>> find_lead_slot_id();
  // A copy of the slot's record; AgentNotFound with the slot id.
  base::Task<TeamResult<TeamAgent>> get_agent(std::string slot_id);
  // The team's task board entries (TaskBoard::list_tasks).
  base::Task<TeamResult<std::vector<TeamTask>>> list_tasks();

  // --- changes -------------------------------------------------------------

  // Inserts the slot (replacing one with the same id) with its status field
  // as given, its scheduler status idle and its system prompt due; then
  // "team.agentSpawned".
  base::Task<void> add_agent(TeamAgent agent);
  // Removes the slot and answers its conversation id; then
  // "team.agentRemoved". AgentNotFound, announcing nothing, when the slot is
  // not in the roster. Stopping the slot's agent and loop is the caller's.
  base::Task<TeamResult<std::string>> remove_agent(std::string slot_id);
  // Stores `new_name` exactly as given; then "team.agentRenamed". Refused,
  // in this order: InvalidRequest when the name normalises to nothing
  // (checked before the roster is looked at, so also for an unknown slot),
  // AgentNotFound with the slot id, AgentNameTaken with the name as given
  // when another slot's name normalises the same (the slot's own name does
  // not count).
  base::Task<TeamResult<void>> rename_agent(std::string slot_id, std::string new_name);
  // Sets the slot's scheduler status and its record's status; then
  // "team.agentStatusChanged", also when the status did not change.
  // AgentNotFound with the slot id.
  base::Task<TeamResult<void>> set_status(std::string slot_id, TeammateStatus status);

  // A slot's turn ended without failure. The slot becomes idle
  // (set_status). A teammate then writes an "idle_notification" to the lead
  // (when the team has one other than itself): content the summary or
  // "idle", summary the summary. The answer is the lead's slot id when the
  // lead is to be woken (maybe_wake_leader_when_all_idle), the caller's
  // business; a lead marking itself idle answers nothing. AgentNotFound for
  // an unknown slot; a failed write is the mailbox's error, and the status
  // change stays. The steps take the lock one after another, so two
  // teammates settling together may both answer the lead.
  base::Task<TeamResult<std::optional<std::string>>> mark_idle(std::string slot_id,
                                                               std::optional<std::string> summary);
  // The lead's slot id when the roster has a lead whose scheduler status is
  // exactly idle, at least one teammate, and no teammate busy; decided under
  // one hold of the lock. With several leads the last one met counts.
  base::Task<std::optional<std::string>> maybe_wake_leader_when_all_idle();

  // Reads and clears the slot's "system prompt due" flag, with a copy of
  // its record, under one hold of the lock: of two wake inputs built for
  // the slot only the first carries the prompt. AgentNotFound with the slot
  // id.
  base::Task<TeamResult<SlotPromptState>> take_system_prompt_due(std::string slot_id);
  // Makes the slot due its system prompt again: the input that took it ran
  // nothing (no unread rows, a later step failed, the start was deferred or
  // failed), so the prompt is still owed. An unknown slot is ignored.
  base::Task<void> restore_system_prompt_due(std::string slot_id);

  // --- shutdown notices ----------------------------------------------------

  // A teammate agreed to shut down: only logged; removing it is the
  // caller's.
  void notify_shutdown_acknowledged(std::string_view slot_id) const;
  // A teammate declined to shut down: the lead (unless there is none or it
  // is that teammate) gets a "message" from it: "Teammate '{name}' declined
  // shutdown: {reason}", the slot id standing for the name of a slot that
  // is not in the roster. A failed write is the mailbox's error.
  base::Task<TeamResult<void>> notify_shutdown_rejected(std::string slot_id, std::string reason);

  // --- scheduler actions (scheduler_actions.cpp) ---------------------------

  // Runs one action for `actor` (a slot id or kSystemActor). Only MarkIdle
  // answers a slot id: the lead to wake, as mark_idle decides; every other
  // action answers nothing. Nothing is woken here and no step is rolled
  // back: a failure leaves what earlier steps stored (the messages of a
  // broadcast already written, see TaskBoard for the tasks).
  //   SendMessage     one mailbox write per recipient, no lock held while
  //                   writing; the first failure ends it.
  //   CreateTask      TaskBoard::create_task for the team.
  //   UpdateTask      TaskBoard::update_task; an unknown status text is
  //                   an absent status.
  //   SpawnAgent      a debug line only.
  //   MarkIdle        mark_idle(actor, summary).
  //   ShutdownRequest request_shutdown_agent(actor, ...); the stored message
  //                   is dropped.
  //   RenameAgent     rename_agent.
  // The created or updated task is read back and checked, not answered.
  base::Task<TeamResult<std::optional<std::string>>> execute_action(std::string actor,
                                                                    SchedulerAction action);
  // Closes a slot's successful turn: every action in order with the slot as
  // actor, the first failure ending it (the rest not run, mark_idle not
  // called); then mark_idle without summary, whose answer it gives.
  base::Task<TeamResult<std::optional<std::string>>> finalize_turn(
      std::string slot_id, std::vector<SchedulerAction> actions);
  // The lead asks a teammate to shut down: a "shutdown_request" from the
  // requester to the target, content the reason or "shutdown requested",
  // answered as stored. Checked first (one hold of the lock each): the
  // requester (AgentNotFound with its id; InvalidRequest "only lead can
  // shutdown agents" unless it is the lead), then the target
  // (AgentNotFound with its id; InvalidRequest "cannot shutdown the team
  // lead"). No event; waking the target is the caller's.
  base::Task<TeamResult<MailboxMessage>> request_shutdown_agent(std::string requester_slot_id,
                                                                std::string target_slot_id,
                                                                std::optional<std::string> reason);

 private:
  struct AgentSlot {
    TeamAgent agent;
    TeammateStatus scheduler_status = TeammateStatus::Idle;
    bool needs_system_prompt = true;
  };

  base::Task<TeamResult<void>> handle_send_message(std::string actor,
                                                   SchedulerAction::SendMessage message);

  const std::string team_id_;
  const TeamEventEmitter events_;
  const std::shared_ptr<Mailbox> mailbox_;
  const std::shared_ptr<TaskBoard> task_board_;
  base::AsyncMutex slots_mutex_;
  // Guarded by slots_mutex_.
  std::unordered_map<std::string, AgentSlot> slots_;
};

}  // namespace quroui::team
