#include "quroui_team/wake_input.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_common/constants.h"

namespace quroui::team {
namespace {
namespace wake_input_impl {

constexpr std::string_view kWakeInputTarget = "quroui_team::session";
constexpr std::string_view kUserSender = "user";

std::string capitalized(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<AvailableAgentType> builtin_agent_types() {
  std::vector<AvailableAgentType> out;
  for (auto backend : kBuiltinTeamBackends) {
    out.push_back({std::string(backend), capitalized(backend)});
  }
  return out;
}

bool is_builtin_team_backend(std::string_view backend) {
  return std::ranges::find(kBuiltinTeamBackends, backend) != std::end(kBuiltinTeamBackends);
}

bool row_supports_team(const db::models::AgentMetadataRow& row) {
  if (row.behavior_policy) {
    auto policy = base::read_json<api_types::BehaviorPolicy>(*row.behavior_policy);
    if (policy && policy->supports_team) return true;
  }
  if (row.backend && is_builtin_team_backend(*row.backend)) return true;
  std::optional<base::Json> capabilities;
  if (row.agent_capabilities) {
    if (auto parsed = base::parse_json(*row.agent_capabilities))
      capabilities = std::move(parsed->value);
  }
  return common::has_mcp_capability(capabilities);
}

// The unread rows this wake consumes, in their order.
std::vector<MailboxMessage> kept_messages(std::vector<MailboxMessage> unread,
                                          const std::string& slot_id,
                                          const std::optional<PendingWake>& front) {
  std::vector<MailboxMessage> kept;
  const bool intervention = front && front->wake_source == TeamWakeSource::UserIntervention;
  for (auto& message : unread) {
    bool keep = false;
    if (!intervention) {
      keep = message.from_agent_id != slot_id;
    } else if (!front->trigger_message_id) {
      keep = message.from_agent_id == kUserSender;
    } else {
      keep = message.id == *front->trigger_message_id && message.from_agent_id != slot_id;
    }
    if (keep) kept.push_back(std::move(message));
  }
  return kept;
}

constexpr std::string_view kInterventionNotice =
    "## Turn Context\n\nThis turn was triggered by a user intervention. Prioritize the user's "
    "message in this turn. Do not infer exact queue or backlog state from this notice.\n\n";

}  // namespace wake_input_impl
}  // namespace

base::Task<std::vector<AvailableAgentType>> available_agent_types(
    std::weak_ptr<db::IAgentMetadataRepository> catalogue) {
  using namespace wake_input_impl;
  auto repo = catalogue.lock();
  if (!repo) co_return builtin_agent_types();
  auto listing = repo->list_all();
  auto rows = co_await std::move(listing);
  if (!rows) co_return builtin_agent_types();
  std::vector<AvailableAgentType> out;
  for (const auto& row : *rows) {
    if (!row.enabled || !row_supports_team(row)) continue;
    out.push_back({row.backend.value_or(row.agent_type), row.name});
  }
  for (auto backend : kBuiltinTeamBackends) {
    const bool listed =
        std::ranges::any_of(out, [&](const auto& t) { return t.backend == backend; });
    if (!listed) out.push_back({std::string(backend), capitalized(backend)});
  }
  co_return out;
}

base::Task<TeamResult<std::optional<WakeInput>>> compute_wake_input(WakeInputSources sources,
                                                                    std::string slot_id) {
  using namespace wake_input_impl;
  using Result = TeamResult<std::optional<WakeInput>>;
  auto getting = sources.roster->get_agent(slot_id);
  auto agent = co_await std::move(getting);
  if (!agent) co_return Result(std::unexpected(std::move(agent.error())));
  const std::string team_id = sources.roster->team_id();
  // The run and its wake first, the mailbox after: a wake is committed after
  // its row is written, so every wake seen here has its row in the read
  // below. Read the other way round, a wake committed in between would be
  // taken for one without mail and dropped, its row left for nobody.
  auto fronting = sources.runs->front_pending_wake(slot_id);
  const std::optional<PendingWake> front = co_await std::move(fronting);
  auto active = sources.runs->active_run_id();
  std::optional<std::string> team_run_id = co_await std::move(active);
  auto peeking = sources.roster->mailbox()->peek_unread(team_id, slot_id);
  auto unread = co_await std::move(peeking);
  if (!unread) co_return Result(std::unexpected(std::move(unread.error())));
  std::vector<MailboxMessage> messages = kept_messages(std::move(*unread), slot_id, front);

  if (!messages.empty() && (!team_run_id || !front)) {
    base::log::warn(kWakeInputTarget,
                    "team wake input skipped because unread mailbox is not owned by a TeamRun wake",
                    {{"team_id", team_id},
                     {"slot_id", slot_id},
                     {"unread_count", messages.size()},
                     {"has_active_team_run", team_run_id.has_value()},
                     {"has_pending_wake", front.has_value()},
                     {"reason", "unowned_mailbox_backlog"}});
    co_return Result(std::nullopt);
  }

  auto listing = sources.roster->list_tasks();
  auto tasks = co_await std::move(listing);
  if (!tasks) co_return Result(std::unexpected(std::move(tasks.error())));
  std::string payload = build_wake_payload(*agent, *tasks, messages);
  if (front && front->wake_source == TeamWakeSource::UserIntervention) {
    payload.insert(0, kInterventionNotice);
  }

  auto taking = sources.roster->take_system_prompt_due(slot_id);
  auto due = co_await std::move(taking);
  std::string content;
  if (due && due->needs_system_prompt) {
    std::string prompt;
    if (agent->role == TeammateRole::Lead) {
      auto typing = available_agent_types(sources.catalogue);
      auto types = co_await std::move(typing);
      auto agents_listing = sources.roster->list_agents();
      auto agents = co_await std::move(agents_listing);
      prompt = build_lead_prompt(sources.team_name, agents, types);
    } else {
      prompt = build_teammate_prompt(*agent, sources.team_name);
    }
    content = std::move(prompt) + "\n\n" + payload;
    // Nothing runs on an input without unread rows: the prompt stays owed.
    if (messages.empty()) {
      auto restoring = sources.roster->restore_system_prompt_due(slot_id);
      co_await std::move(restoring);
    }
  } else {
    content = std::move(payload);
  }

  WakeInput input{.conversation_id = agent->conversation_id,
                  .content = std::move(content),
                  .messages = std::move(messages),
                  .team_run_id = std::move(team_run_id),
                  .trigger_message_id = std::nullopt,
                  .has_unread = false,
                  .role = agent->role,
                  .wake_source = std::nullopt,
                  .front_wake = front};
  input.has_unread = !input.messages.empty();
  if (front) {
    input.trigger_message_id = front->trigger_message_id;
    input.wake_source = front->wake_source;
  }
  co_return Result(std::move(input));
}

}  // namespace quroui::team
