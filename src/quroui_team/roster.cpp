#include "quroui_team/roster.h"

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"

namespace quroui::team {

namespace {

constexpr std::string_view kRosterTarget = "quroui_team::scheduler::state";

bool is_name_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string normalize_name(std::string_view name) {
  const std::string_view trimmed = base::trim_unicode(name);
  std::string kept;
  kept.reserve(trimmed.size());
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> cp = base::utf8_decode(trimmed, pos);
    // An ill-formed byte is kept for the lower-casing, which shows it as
    // U+FFFD: it is not a control character.
    if (cp && is_name_control(*cp)) continue;
    kept.append(trimmed.substr(start, pos - start));
  }
  return base::utf8_to_lower(kept);
}

TeammateManager::TeammateManager(std::string team_id, std::vector<TeamAgent> agents,
                                 std::shared_ptr<Mailbox> mailbox,
                                 std::shared_ptr<TaskBoard> task_board,
                                 std::shared_ptr<realtime::EventBroadcaster> broadcaster)
    : team_id_(team_id),
      events_(std::move(team_id), std::move(broadcaster)),
      mailbox_(std::move(mailbox)),
      task_board_(std::move(task_board)) {
  for (TeamAgent& agent : agents) {
    // A stored status is the last session's; this session starts idle.
    agent.status = TeammateStatus::Idle;
    std::string key = agent.slot_id;
    slots_.insert_or_assign(std::move(key), AgentSlot{.agent = std::move(agent)});
  }
}

base::Task<std::vector<TeamAgent>> TeammateManager::list_agents() {
  auto guard = co_await slots_mutex_.lock();
  std::vector<TeamAgent> agents;
  agents.reserve(slots_.size());
  for (const auto& [id, slot] : slots_) agents.push_back(slot.agent);
  co_return agents;
}

base::Task<std::optional<std::string>> TeammateManager::find_lead_slot_id() {
  auto guard = co_await slots_mutex_.lock();
  for (const auto& [id, slot] : slots_) {
    if (slot.agent.role == TeammateRole::Lead) co_return id;
  }
  co_return std::nullopt;
}

base::Task<TeamResult<TeamAgent>> TeammateManager::get_agent(std::string slot_id) {
  auto guard = co_await slots_mutex_.lock();
  auto it = slots_.find(slot_id);
  if (it == slots_.end()) co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
  co_return it->second.agent;
}

base::Task<TeamResult<std::vector<TeamTask>>> TeammateManager::list_tasks() {
  co_return co_await task_board_->list_tasks(team_id_);
}

base::Task<void> TeammateManager::add_agent(TeamAgent agent) {
  {
    auto guard = co_await slots_mutex_.lock();
    slots_.insert_or_assign(agent.slot_id, AgentSlot{.agent = agent});
  }
  events_.broadcast_agent_spawned(agent);
  base::log::debug(kRosterTarget, "agent added to scheduler",
                   {{"team_id", team_id_}, {"slot_id", agent.slot_id}, {"name", agent.name}});
}

base::Task<TeamResult<std::string>> TeammateManager::remove_agent(std::string slot_id) {
  std::string conversation_id;
  {
    auto guard = co_await slots_mutex_.lock();
    auto it = slots_.find(slot_id);
    if (it == slots_.end()) {
      co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
    }
    conversation_id = std::move(it->second.agent.conversation_id);
    slots_.erase(it);
  }
  events_.broadcast_agent_removed(slot_id);
  base::log::debug(kRosterTarget, "agent removed from scheduler",
                   {{"team_id", team_id_}, {"slot_id", slot_id}});
  co_return conversation_id;
}

base::Task<TeamResult<void>> TeammateManager::rename_agent(std::string slot_id,
                                                           std::string new_name) {
  const std::string wanted = normalize_name(new_name);
  if (wanted.empty()) {
    co_return std::unexpected(
        TeamError::InvalidRequest("rename_agent.new_name is empty after normalization"));
  }
  {
    auto guard = co_await slots_mutex_.lock();
    auto it = slots_.find(slot_id);
    if (it == slots_.end()) {
      co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
    }
    for (const auto& [id, slot] : slots_) {
      if (id != slot_id && normalize_name(slot.agent.name) == wanted) {
        co_return std::unexpected(TeamError::AgentNameTaken(std::move(new_name)));
      }
    }
    it->second.agent.name = new_name;
  }
  events_.broadcast_agent_renamed(slot_id, new_name);
  base::log::debug(kRosterTarget, "agent renamed",
                   {{"team_id", team_id_}, {"slot_id", slot_id}, {"new_name", new_name}});
  co_return TeamResult<void>();
}

base::Task<TeamResult<void>> TeammateManager::set_status(std::string slot_id,
                                                         TeammateStatus status) {
  {
    auto guard = co_await slots_mutex_.lock();
    auto it = slots_.find(slot_id);
    if (it == slots_.end()) {
      co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
    }
    it->second.scheduler_status = status;
    it->second.agent.status = status;
  }
  events_.broadcast_agent_status(slot_id, status);
  base::log::debug(kRosterTarget, "agent status changed",
                   {{"team_id", team_id_}, {"slot_id", slot_id}, {"status", to_string(status)}});
  co_return TeamResult<void>();
}

base::Task<TeamResult<std::optional<std::string>>> TeammateManager::mark_idle(
    std::string slot_id, std::optional<std::string> summary) {
  if (auto idle = co_await set_status(slot_id, TeammateStatus::Idle); !idle) {
    co_return std::unexpected(std::move(idle.error()));
  }
  TeammateRole role = TeammateRole::Teammate;
  {
    // Looked up again: the slot may have been removed since the status
    // change.
    auto guard = co_await slots_mutex_.lock();
    auto it = slots_.find(slot_id);
    if (it == slots_.end()) {
      co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
    }
    role = it->second.agent.role;
  }
  if (role == TeammateRole::Lead) co_return std::nullopt;

  const std::optional<std::string> lead = co_await find_lead_slot_id();
  if (lead && *lead != slot_id) {
    std::string content = summary.value_or("idle");
    auto written = co_await mailbox_->write(team_id_, *lead, slot_id, std::move(content),
                                            MailboxMessageType::IdleNotification, summary);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return co_await maybe_wake_leader_when_all_idle();
}

base::Task<std::optional<std::string>> TeammateManager::maybe_wake_leader_when_all_idle() {
  std::string lead_slot_id;
  {
    auto guard = co_await slots_mutex_.lock();
    const AgentSlot* lead = nullptr;
    bool teammate_seen = false;
    for (const auto& [id, slot] : slots_) {
      if (slot.agent.role == TeammateRole::Lead) {
        lead = &slot;
        continue;
      }
      if (is_busy(slot.scheduler_status)) co_return std::nullopt;
      teammate_seen = true;
    }
    if (lead == nullptr || !teammate_seen) co_return std::nullopt;
    if (lead->scheduler_status != TeammateStatus::Idle) co_return std::nullopt;
    lead_slot_id = lead->agent.slot_id;
  }
  base::log::debug(kRosterTarget, "all teammates settled — signaling to wake leader",
                   {{"team_id", team_id_}, {"lead_slot_id", lead_slot_id}});
  co_return lead_slot_id;
}

base::Task<TeamResult<SlotPromptState>> TeammateManager::take_system_prompt_due(
    std::string slot_id) {
  auto guard = co_await slots_mutex_.lock();
  auto it = slots_.find(slot_id);
  if (it == slots_.end()) co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
  SlotPromptState state{
      .agent = it->second.agent,
      .needs_system_prompt = std::exchange(it->second.needs_system_prompt, false)};
  co_return state;
}

base::Task<void> TeammateManager::restore_system_prompt_due(std::string slot_id) {
  auto guard = co_await slots_mutex_.lock();
  if (auto it = slots_.find(slot_id); it != slots_.end()) it->second.needs_system_prompt = true;
}

void TeammateManager::notify_shutdown_acknowledged(std::string_view slot_id) const {
  base::log::debug(kRosterTarget, "agent shutdown acknowledged",
                   {{"team_id", team_id_}, {"slot_id", slot_id}});
}

base::Task<TeamResult<void>> TeammateManager::notify_shutdown_rejected(std::string slot_id,
                                                                       std::string reason) {
  const std::optional<std::string> lead = co_await find_lead_slot_id();
  if (!lead || *lead == slot_id) co_return TeamResult<void>();
  auto agent = co_await get_agent(slot_id);
  std::string name = agent ? std::move(agent->name) : slot_id;
  std::string content = "Teammate '" + name + "' declined shutdown: " + reason;
  auto written = co_await mailbox_->write(team_id_, *lead, std::move(slot_id), std::move(content),
                                          MailboxMessageType::Message, std::nullopt);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return TeamResult<void>();
}

}  // namespace quroui::team
