// SlotWakeGate: the paused slots of one team run. While the user keeps a
// slot paused, background work for it (other agents' messages, notices,
// recovery wakes) must not start a turn, yet must not be lost: the gate
// counts the held-back wakes so that one of them can be replayed once the
// user has resumed the slot.
//
// The gate lives inside the run record and is only touched with the run
// manager's lock held; it has no lock of its own and sends nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quroui_api_types/team.h"
#include "quroui_team/wake.h"

namespace quroui::team {

// user_message and user_intervention; every other source is background
// work.
constexpr bool is_user_wake_source(TeamWakeSource source) {
  return source == TeamWakeSource::UserMessage || source == TeamWakeSource::UserIntervention;
}

// One gated slot.
struct SlotGateEntry {
  // The user's pause reason ("user_stop" when none was given); becomes
  // "resumed_by_user" when a user wake resumes the slot.
  std::string reason;
  std::int64_t paused_at_ms = 0;
  // Wakes held back since the last release.
  std::uint64_t suppressed_wake_count = 0;
  bool paused = false;
  api_types::TeamRunTargetRole role = api_types::TeamRunTargetRole::Lead;
  // The source of the last held-back wake; absent until one is counted.
  std::optional<TeamWakeSource> last_suppressed_source;
};

enum class WakeGateDecision { Passed, Resumed, Suppressed };

class SlotWakeGate {
 public:
  // Pauses the slot: its entry is created when missing, then paused with
  // the role, the time and the reason (replacing the old one). A count and
  // last source already held stay.
  void pause(const std::string& slot_id, std::string reason, api_types::TeamRunTargetRole role,
             std::int64_t now_ms);
  // Adds `count` held-back wakes to the slot's entry (none when the slot
  // has no entry or the count is 0); an entry with no last source takes
  // mcp_send_message, the usual background wake.
  void add_suppressed(std::string_view slot_id, std::uint64_t count);
  // Every wake of the run passes here. A user source resumes the slot
  // (Resumed when it was paused, else Passed; the reason becomes
  // "resumed_by_user"). A background source other than mcp_shutdown_request
  // and spawn_welcome is counted as held back on a slot with an entry,
  // paused or not (Suppressed). Anything else is Passed.
  WakeGateDecision before_wake(std::string_view slot_id, TeamWakeSource source);
  // For a slot that was resumed and holds held-back wakes: clears the
  // entry and gives the one source to replay (mcp_send_message when none
  // was recorded). Nothing, and the entry stays, while the slot is paused
  // or holds nothing.
  std::optional<TeamWakeSource> release_suppressed_if_resumed(std::string_view slot_id);

  const SlotGateEntry* find(std::string_view slot_id) const;
  // An entry that is paused or holds wakes keeps the run from completing.
  bool holds_work() const;
  bool is_paused(std::string_view slot_id) const;
  void clear() { entries_.clear(); }
  // The slot's entry goes, whatever it holds.
  void forget(std::string_view slot_id) {
    if (auto it = entries_.find(slot_id); it != entries_.end()) entries_.erase(it);
  }
  const std::map<std::string, SlotGateEntry, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, SlotGateEntry, std::less<>> entries_;
};

}  // namespace quroui::team
