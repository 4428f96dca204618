#include "quroui_team/slot_wake_gate.h"

#include <utility>

namespace quroui::team {

void SlotWakeGate::pause(const std::string& slot_id, std::string reason,
                         api_types::TeamRunTargetRole role, std::int64_t now_ms) {
  SlotGateEntry& entry = entries_[slot_id];
  entry.paused = true;
  entry.role = role;
  entry.paused_at_ms = now_ms;
  entry.reason = std::move(reason);
}

void SlotWakeGate::add_suppressed(std::string_view slot_id, std::uint64_t count) {
  if (count == 0) return;
  auto it = entries_.find(slot_id);
  if (it == entries_.end()) return;
  it->second.suppressed_wake_count += count;
  if (!it->second.last_suppressed_source) {
    it->second.last_suppressed_source = TeamWakeSource::McpSendMessage;
  }
}

WakeGateDecision SlotWakeGate::before_wake(std::string_view slot_id, TeamWakeSource source) {
  auto it = entries_.find(slot_id);
  if (it == entries_.end()) return WakeGateDecision::Passed;
  SlotGateEntry& entry = it->second;
  if (is_user_wake_source(source)) {
    const bool was_paused = entry.paused;
    entry.paused = false;
    entry.reason = "resumed_by_user";
    return was_paused ? WakeGateDecision::Resumed : WakeGateDecision::Passed;
  }
  // A shutdown request and a welcome are never held back: the slot must
  // still be able to leave the team or meet it while paused.
  if (source == TeamWakeSource::McpShutdownRequest || source == TeamWakeSource::SpawnWelcome) {
    return WakeGateDecision::Passed;
  }
  ++entry.suppressed_wake_count;
  entry.last_suppressed_source = source;
  return WakeGateDecision::Suppressed;
}

std::optional<TeamWakeSource> SlotWakeGate::release_suppressed_if_resumed(
    std::string_view slot_id) {
  auto it = entries_.find(slot_id);
  if (it == entries_.end() || it->second.paused || it->second.suppressed_wake_count == 0) {
    return std::nullopt;
  }
  const TeamWakeSource source =
      it->second.last_suppressed_source.value_or(TeamWakeSource::McpSendMessage);
  entries_.erase(it);
  return source;
}

const SlotGateEntry* SlotWakeGate::find(std::string_view slot_id) const {
  auto it = entries_.find(slot_id);
  return it == entries_.end() ? nullptr : &it->second;
}

bool SlotWakeGate::holds_work() const {
  for (const auto& [slot, entry] : entries_) {
    if (entry.paused || entry.suppressed_wake_count > 0) return true;
  }
  return false;
}

bool SlotWakeGate::is_paused(std::string_view slot_id) const {
  const SlotGateEntry* entry = find(slot_id);
  return entry != nullptr && entry->paused;
}

}  // namespace quroui::team
