#include "quroui_team/mcp/team_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_api_types/team_event.h"
#include "quroui_api_types/team_tools.h"
#include "quroui_common/constants.h"
#include "quroui_team/roster.h"
#include "quroui_team/scheduler_actions.h"
#include "quroui_team/service.h"

namespace quroui::team::mcp {
namespace {
namespace team_tool_impl {

constexpr std::string_view kToolTarget = "quroui_team::mcp::server";
constexpr std::string_view kShutdownApproved = "shutdown_approved";
constexpr std::string_view kShutdownRejected = "shutdown_rejected:";

using ToolOutcome = std::expected<std::string, std::string>;

ToolOutcome tool_failure(std::string text) { return std::unexpected(std::move(text)); }

// Pretty text (two spaces, ": " after keys; keys already sorted by the
// value type). Invalid UTF-8 in a stored text is refused, not replaced.
ToolOutcome pretty_json_answer(const base::Json& value) {
  try {
    return value.dump(2, ' ', false, base::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return tool_failure(fmt::format("Serialization error: {}", e.what()));
  }
}

template <class R>
std::expected<R, std::string> read_tool_input(const base::Json& arguments) {
  auto read = base::read_value<R>(arguments);
  if (!read) return std::unexpected(fmt::format("Invalid params: {}", read.error().message));
  return std::move(*read);
}

base::Json member_entry(const TeamAgent& agent) {
  return base::Json{{"backend", agent.backend},
                    {"model", agent.model},
                    {"name", agent.name},
                    {"role", agent.role == TeammateRole::Lead ? "lead" : "teammate"},
                    {"slot_id", agent.slot_id},
                    {"status", base::wire_name(agent.status.value_or(TeammateStatus::Idle))}};
}

base::Json task_entry(const TeamTask& task) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? base::Json(*text) : base::Json(nullptr);
  };
  return base::Json{{"blocked_by", task.blocked_by},
                    {"blocks", task.blocks},
                    {"description", optional_text(task.description)},
                    {"id", task.id},
                    {"owner", optional_text(task.owner)},
                    {"status", base::wire_name(task.status)},
                    {"subject", task.subject}};
}

// The `id` strings of the object elements of a list; other elements are
// skipped.
std::vector<std::string> model_ids_of(const base::Json& list) {
  std::vector<std::string> ids;
  for (const auto& element : list) {
    if (const std::string* id = base::string_member(element, "id")) ids.push_back(*id);
  }
  return ids;
}

std::optional<base::Json> parse_json_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = base::Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool row_is_team_capable(const db::models::AgentMetadataRow& row, const std::string& type) {
  if (row.behavior_policy) {
    auto policy = base::read_json<api_types::BehaviorPolicy>(*row.behavior_policy);
    if (policy && policy->supports_team) return true;
  }
  return common::is_team_capable(type, parse_json_column(row.agent_capabilities));
}

// An approved shutdown: the teammate's answer is on its way back when the
// slot goes, so its bridge is not cut off mid-answer.
base::Task<void> remove_after_shutdown_approved(std::weak_ptr<TeamSessionService> weak,
                                                std::string team_id, std::string slot_id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kShutdownRemovalDelay);
  auto [waited] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)waited;
  auto service = weak.lock();
  if (!service) co_return;
  const std::string user = service->get_session_user_id(team_id).value_or("");
  auto removing = service->remove_agent(user, team_id, slot_id);
  auto removed = co_await std::move(removing);
  if (removed) {
    base::log::info(kToolTarget, "agent fully removed after shutdown_approved",
                    {{"slot_id", slot_id}});
  } else {
    base::log::warn(kToolTarget, "shutdown cleanup failed",
                    {{"slot_id", slot_id}, {"error", removed.error().to_string()}});
  }
}

struct ToolContext {
  TeamToolCall call;
  std::shared_ptr<TeammateManager> roster;
  std::weak_ptr<TeamSessionService> service;
};

base::Task<ToolOutcome> exec_send_message(ToolContext ctx) {
  auto input = read_tool_input<api_types::SendMessageInput>(ctx.call.arguments);
  if (!input) co_return tool_failure(std::move(input.error()));
  const std::string_view control = base::trim_unicode(input->message);
  const std::string& caller = ctx.call.caller_slot_id;

  if (control == kShutdownApproved) {
    base::log::debug(kToolTarget, "shutdown_approved intercepted", {{"from", caller}});
    // The lead would take the team down with it; it is refused before any
    // removal is scheduled.
    if (ctx.call.caller_role == TeammateRole::Lead)
      co_return tool_failure("Invalid request: cannot shutdown the team lead");
    ctx.roster->notify_shutdown_acknowledged(caller);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor,
                          remove_after_shutdown_approved(ctx.service, ctx.call.team_id, caller),
                          boost::asio::detached);
    co_return std::string(R"({"status":"shutdown_approved_received"})");
  }

  if (control.starts_with(kShutdownRejected)) {
    const std::string reason(base::trim_unicode(control.substr(kShutdownRejected.size())));
    auto noting = ctx.roster->notify_shutdown_rejected(caller, reason);
    auto noted = co_await std::move(noting);
    if (!noted) co_return tool_failure(noted.error().to_string());
    if (auto service = ctx.service.lock()) {
      auto waking = service->wake_leader_after_recovery_message(ctx.call.team_id, caller,
                                                                TeamWakeSource::ShutdownRejected);
      auto woken = co_await std::move(waking);
      if (!woken) {
        base::log::warn(kToolTarget, "failed to apply shutdown_rejected wake policy",
                        {{"team_id", ctx.call.team_id},
                         {"slot_id", caller},
                         {"wake_source", "shutdown_rejected"},
                         {"error", woken.error().to_string()}});
      }
    }
    base::log::debug(kToolTarget, "shutdown_rejected handled",
                     {{"from", caller}, {"reason", reason}});
    co_return fmt::format("shutdown_rejected: {}", reason);
  }

  const bool broadcast = input->to == SchedulerAction::kBroadcastTarget;
  std::vector<std::string> targets;
  if (!broadcast) {
    auto resolving = resolve_agent_target(ctx.roster, input->to);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return tool_failure(std::move(resolved.error()));
    targets.push_back(std::move(*resolved));
  }
  auto service = ctx.service.lock();
  if (!service) co_return tool_failure("Team service not available; cannot wake target");
  if (broadcast) {
    auto listing = ctx.roster->list_agents();
    for (auto& agent : co_await std::move(listing)) {
      if (agent.slot_id != caller) targets.push_back(std::move(agent.slot_id));
    }
  }

  std::vector<AgentMessageQueueResult> results;
  for (const auto& target : targets) {
    auto checking = service->require_active_team_run_for_team_work(ctx.call.team_id);
    auto checked = co_await std::move(checking);
    if (!checked) co_return tool_failure(checked.error().to_string());
    auto sending =
        service->send_agent_message_from_agent(ctx.call.team_id, caller, target, input->message);
    auto sent = co_await std::move(sending);
    if (!sent) co_return tool_failure(sent.error().to_string());
    results.push_back(std::move(*sent));
  }
  if (results.empty()) co_return tool_failure("No message targets resolved");
  api_types::TeamSendMessageQueuedResponse response{
      .status = api_types::TeamSendMessageStatus::Queued,
      .delivery = results.front().delivery,
      .reason = results.front().target.queue_state,
      .team_run_id = results.front().team_run_id,
      .targets = {}};
  for (auto& result : results) response.targets.push_back(std::move(result.target));
  co_return base::write_json(response);
}

base::Task<ToolOutcome> exec_spawn_agent(ToolContext ctx) {
  if (ctx.call.caller_role != TeammateRole::Lead)
    co_return tool_failure("Only Lead can spawn agents");
  auto input = read_tool_input<api_types::SpawnAgentInput>(ctx.call.arguments);
  if (!input) co_return tool_failure(std::move(input.error()));
  // `backend` is the older name of `agent_type`; `role` is read and not
  // used: a spawned member is always a teammate.
  SpawnAgentRequest request{.name = input->name,
                            .agent_type = input->agent_type ? input->agent_type : input->backend,
                            .custom_agent_id = input->custom_agent_id,
                            .model = input->model};
  auto service = ctx.service.lock();
  if (!service) co_return tool_failure("Team service not available; cannot spawn agent");
  auto spawning = service->spawn_agent_in_session(ctx.call.team_id, ctx.call.caller_slot_id,
                                                  std::move(request));
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return tool_failure(spawned.error().to_string());
  co_return fmt::format("Agent '{}' spawned (slot_id={})", spawned->name, spawned->slot_id);
}

base::Task<ToolOutcome> exec_task_create(ToolContext ctx) {
  auto input = read_tool_input<api_types::TaskCreateInput>(ctx.call.arguments);
  if (!input) co_return tool_failure(std::move(input.error()));
  SchedulerAction action{SchedulerAction::CreateTask{
      .subject = input->subject,
      .description = input->description,
      .owner = input->owner,
      .blocked_by = input->blocked_by.value_or(std::vector<std::string>{})}};
  auto running = ctx.roster->execute_action(std::string(kSystemActor), std::move(action));
  auto ran = co_await std::move(running);
  if (!ran) co_return tool_failure(ran.error().to_string());
  co_return fmt::format("Task '{}' created", input->subject);
}

base::Task<ToolOutcome> exec_task_update(ToolContext ctx) {
  auto input = read_tool_input<api_types::TaskUpdateInput>(ctx.call.arguments);
  if (!input) co_return tool_failure(std::move(input.error()));
  SchedulerAction action{SchedulerAction::UpdateTask{.task_id = input->task_id,
                                                     .status = input->status,
                                                     .description = input->description,
                                                     .owner = input->owner,
                                                     .blocked_by = input->blocked_by}};
  auto running = ctx.roster->execute_action(std::string(kSystemActor), std::move(action));
  auto ran = co_await std::move(running);
  if (!ran) co_return tool_failure(ran.error().to_string());
  co_return fmt::format("Task '{}' updated", input->task_id);
}

base::Task<ToolOutcome> exec_task_list(ToolContext ctx) {
  auto listing = ctx.roster->list_tasks();
  auto tasks = co_await std::move(listing);
  if (!tasks) co_return tool_failure(tasks.error().to_string());
  base::Json entries = base::Json::array();
  for (const auto& task : *tasks) entries.push_back(task_entry(task));
  co_return pretty_json_answer(entries);
}

base::Task<ToolOutcome> exec_members(ToolContext ctx) {
  auto listing = ctx.roster->list_agents();
  const std::vector<TeamAgent> agents = co_await std::move(listing);
  base::Json entries = base::Json::array();
  for (const auto& agent : agents) entries.push_back(member_entry(agent));
  co_return pretty_json_answer(entries);
}

base::Task<ToolOutcome> exec_rename_agent(ToolContext ctx) {
  auto input = read_tool_input<api_types::RenameAgentInput>(ctx.call.arguments);
  if (!input) co_return tool_failure(std::move(input.error()));
  auto resolving = resolve_agent_target(ctx.roster, input->slot_id);
  auto slot = co_await std::move(resolving);
  if (!slot) co_return tool_failure(std::move(slot.error()));
  if (auto service = ctx.service.lock()) {
    auto user = service->get_session_user_id(ctx.call.team_id);
    if (!user)
      co_return tool_failure(fmt::format("No active session for team {}", ctx.call.team_id));
    auto renaming = service->rename_agent(*user, ctx.call.team_id, *slot, input->new_name);
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return tool_failure(renamed.error().to_string());
  } else {
    auto renaming = ctx.roster->rename_agent(*slot, input->new_name);
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return tool_failure(renamed.error().to_string());
  }
  co_return fmt::format("Agent '{}' renamed to '{}'", input->slot_id, input->new_name);
}

base::Task<ToolOutcome> exec_shutdown_agent(ToolContext ctx) {
  if (ctx.call.caller_role != TeammateRole::Lead)
    co_return tool_failure("Only Lead can shut down agents");
  auto input = read_tool_input<api_types::ShutdownAgentInput>(ctx.call.arguments);
  if (!input) co_return tool_failure(std::move(input.error()));
  auto resolving = resolve_agent_target(ctx.roster, input->slot_id);
  auto target = co_await std::move(resolving);
  if (!target) co_return tool_failure(std::move(target.error()));
  auto service = ctx.service.lock();
  if (!service) co_return tool_failure("Team service not available; cannot wake shutdown target");
  auto shutting = service->shutdown_agent_in_session(ctx.call.team_id, ctx.call.caller_slot_id,
                                                     *target, input->reason);
  auto shut = co_await std::move(shutting);
  if (!shut) co_return tool_failure(shut.error().to_string());
  co_return fmt::format("Shutdown request sent to agent '{}'", *target);
}

base::Task<ToolOutcome> exec_list_models(ToolContext ctx) {
  std::optional<std::string> filter;
  if (const std::string* type = base::string_member(ctx.call.arguments, "agent_type"))
    filter = *type;
  auto service = ctx.service.lock();
  if (!service) co_return pretty_json_answer(builtin_list_models());
  auto listing = service->list_models_from_db(std::move(filter));
  const base::Json models = co_await std::move(listing);
  co_return pretty_json_answer(models);
}

}  // namespace team_tool_impl
}  // namespace

base::Json builtin_list_models() {
  return base::Json{
      {"agent_types",
       base::Json::array(
           {base::Json{{"models", {"claude-sonnet-4", "claude-opus-4"}}, {"type", "claude"}},
            base::Json{{"models", {"codex-mini-latest"}}, {"type", "codex"}}})}};
}

base::Json build_list_models_from_rows(const std::vector<db::models::AgentMetadataRow>& rows,
                                       const std::optional<std::string>& agent_type,
                                       const std::vector<std::string>& provider_models) {
  using namespace team_tool_impl;
  base::Json entries = base::Json::array();
  for (const auto& row : rows) {
    if (!row.enabled) continue;
    const std::string type = row.backend.value_or(row.agent_type);
    if (!row_is_team_capable(row, type)) continue;
    if (agent_type && *agent_type != type) continue;
    std::vector<std::string> models;
    if (!provider_models.empty() && !row.backend) {
      models = provider_models;
    } else if (auto listed = parse_json_column(row.available_models)) {
      if (listed->is_object() && listed->contains("available_models") &&
          (*listed)["available_models"].is_array()) {
        models = model_ids_of((*listed)["available_models"]);
      }
      if (models.empty() && listed->is_array()) models = model_ids_of(*listed);
    }
    entries.push_back(base::Json{{"models", models}, {"type", type}});
  }
  return base::Json{{"agent_types", std::move(entries)}};
}

base::Task<std::expected<std::string, std::string>> resolve_agent_target(
    std::shared_ptr<TeammateManager> roster, std::string target) {
  auto listing = roster->list_agents();
  const std::vector<TeamAgent> agents = co_await std::move(listing);
  for (const auto& agent : agents) {
    if (agent.slot_id == target) co_return target;
  }
  const std::string wanted = base::utf8_to_lower(target);
  std::optional<std::string> found;
  for (const auto& agent : agents) {
    if (base::utf8_to_lower(agent.name) != wanted) continue;
    if (found) co_return std::unexpected(fmt::format("Multiple agents match '{}'", target));
    found = agent.slot_id;
  }
  if (!found) {
    std::vector<std::string> members;
    for (const auto& agent : agents)
      members.push_back(fmt::format("'{}' (slot_id {})", agent.name, agent.slot_id));
    co_return std::unexpected(fmt::format("No agent matches '{}'; the team's members are {}",
                                          target, fmt::join(members, ", ")));
  }
  co_return *found;
}

void TeamToolDispatcher::bind_service(std::weak_ptr<TeamSessionService> service) {
  std::lock_guard lock(mu_);
  service_ = std::move(service);
}

std::shared_ptr<TeamSessionService> TeamToolDispatcher::service() const {
  std::lock_guard lock(mu_);
  return service_.lock();
}

base::Json TeamToolDispatcher::list_tools() const {
  base::Json tools = base::Json::array();
  for (const auto& tool : api_types::all_tool_descriptors())
    tools.push_back(api_types::tool_listing_entry(tool));
  return tools;
}

base::Task<std::expected<std::string, std::string>> TeamToolDispatcher::call_tool(
    TeamToolCall call) {
  using namespace team_tool_impl;
  using Exec = base::Task<ToolOutcome> (*)(ToolContext);
  static constexpr std::pair<std::string_view, Exec> kRoutes[] = {
      {"team_send_message", &exec_send_message}, {"team_spawn_agent", &exec_spawn_agent},
      {"team_task_create", &exec_task_create},   {"team_task_update", &exec_task_update},
      {"team_task_list", &exec_task_list},       {"team_members", &exec_members},
      {"team_rename_agent", &exec_rename_agent}, {"team_shutdown_agent", &exec_shutdown_agent},
      {"team_list_models", &exec_list_models},
  };
  if (call.tool == "team_describe_assistant") co_return std::string("Preset assistant not found");
  Exec exec = nullptr;
  for (const auto& [name, route] : kRoutes) {
    if (name == call.tool) exec = route;
  }
  if (!exec) co_return tool_failure(fmt::format("Unknown tool: {}", call.tool));

  std::shared_ptr<TeamSessionService> held = service();
  std::shared_ptr<TeammateManager> roster =
      held ? held->get_session_scheduler(call.team_id) : nullptr;
  if (!roster) co_return tool_failure(fmt::format("Session not found: {}", call.team_id));
  if (!call.arguments.is_object() && call.arguments.is_null())
    call.arguments = base::Json::object();
  ToolContext ctx{.call = std::move(call), .roster = std::move(roster), .service = held};
  held.reset();
  auto running = exec(std::move(ctx));
  co_return co_await std::move(running);
}

}  // namespace quroui::team::mcp
