#include "quroui_team/guide/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "quroui_api_types/team.h"
#include "quroui_team/mcp/team_tools.h"
#include "quroui_team/roster.h"
#include "quroui_team/service.h"

namespace quroui::team::guide {
namespace {

constexpr std::string_view kGuideLogTarget = "quroui_team::guide";

base::Json guide_error(std::string text) { return base::Json{{"error", std::move(text)}}; }

base::HttpResponse guide_answer(unsigned status, const base::Json& body) {
  // base::Json objects keep their keys sorted, so the text is in ascending
  // key order as the bridge and its tests expect.
  base::HttpResponse response = base::json_response(status, base::dump_compact(body));
  if (status == 200) response.headers.emplace_back("Connection", "close");
  return response;
}

// The conversation's binding as the guide needs it: the team it names and
// its slot, found or refused with the forwarding's texts.
struct GuideTeamContext {
  std::string team_id;
  std::string slot_id;
};

base::Task<std::expected<GuideTeamContext, std::string>> resolve_team_context(
    std::shared_ptr<TeamSessionService> service, std::string conversation_id) {
  auto looking = service->lookup_team_binding_by_conversation(conversation_id);
  auto binding = co_await std::move(looking);
  if (!binding) {
    co_return std::unexpected("DB error reading conversation: " + binding.error().to_string());
  }
  if (!*binding) co_return std::unexpected("Conversation not found: " + conversation_id);
  const auto& found = **binding;
  if (!found.team_id || found.team_id->empty()) {
    co_return std::unexpected(std::string(
        "No active team for this conversation. Create a team first with quro_create_team."));
  }
  const std::string team_id = *found.team_id;
  auto roster = service->get_session_scheduler(team_id);
  if (!roster) {
    co_return std::unexpected(
        std::string("No active team session. The team may still be starting up."));
  }
  if (found.slot_id && !found.slot_id->empty()) {
    co_return GuideTeamContext{team_id, *found.slot_id};
  }
  auto listing = roster->list_agents();
  const std::vector<TeamAgent> agents = co_await std::move(listing);
  for (const auto& agent : agents) {
    if (agent.conversation_id == conversation_id)
      co_return GuideTeamContext{team_id, agent.slot_id};
  }
  co_return std::unexpected(
      fmt::format("Agent with conversation_id={} not found in team {}", conversation_id, team_id));
}

base::Task<base::Json> list_models_answer(GuideState state) {
  std::shared_ptr<TeamSessionService> service = state.slot->upgrade();
  base::Json listing;
  if (service) {
    auto listing_task = service->list_models_from_db(std::nullopt);
    listing = co_await std::move(listing_task);
    append_gemini_models(listing, true);
  } else {
    listing = handle_quro_list_models();
  }
  base::log::info(kGuideLogTarget, "Guide HTTP: quro_list_models succeeded");
  co_return base::Json{{"result", base::dump_compact(listing)}};
}

}  // namespace

void append_gemini_models(base::Json& listing, bool only_when_missing) {
  if (!listing.is_object()) return;
  auto it = listing.find("agent_types");
  if (it == listing.end() || !it->is_array()) return;
  if (only_when_missing) {
    for (const auto& entry : *it) {
      const std::string* type = base::string_member(entry, "type");
      if (type && *type == "gemini") return;
    }
  }
  it->push_back(base::Json{{"type", "gemini"}, {"models", {"gemini-2.5-pro", "gemini-2.5-flash"}}});
}

base::Json handle_quro_list_models() {
  base::Json listing = mcp::builtin_list_models();
  append_gemini_models(listing, false);
  return listing;
}

bool is_run_scoped_team_tool(std::string_view tool) {
  static constexpr std::array<std::string_view, 6> kRunScoped = {
      "team_spawn_agent",  "team_task_create",  "team_task_update",
      "team_send_message", "team_rename_agent", "team_shutdown_agent"};
  return std::ranges::find(kRunScoped, tool) != kRunScoped.end();
}

GuideServiceSlot::GuideServiceSlot() : tools_(std::make_shared<mcp::TeamToolDispatcher>()) {}

void GuideServiceSlot::set(const std::weak_ptr<TeamSessionService>& service) {
  {
    std::lock_guard lock(mu_);
    service_ = service;
  }
  tools_->bind_service(service);
}

std::shared_ptr<TeamSessionService> GuideServiceSlot::upgrade() const {
  std::lock_guard lock(mu_);
  return service_.lock();
}

std::shared_ptr<base::AsyncMutex> ConversationAdoptionLocks::of(
    const std::string& conversation_id) {
  std::lock_guard lock(mu_);
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[conversation_id];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<base::AsyncMutex>();
    slot = held;
  }
  return held;
}

base::Task<base::Json> exec_create_team(GuideState state, GuideToolRequest request) {
  std::shared_ptr<TeamSessionService> service = state.slot->upgrade();
  if (!service) {
    base::log::warn(kGuideLogTarget,
                    "Guide HTTP: quro_create_team \xE2\x80\x94 service not available");
    co_return guide_error("service_unavailable");
  }
  auto params = parse_create_team_args(request.args);
  if (!params) {
    base::log::warn(kGuideLogTarget, "Guide HTTP: quro_create_team parse error",
                    {{"error", params.error()}});
    co_return guide_error(params.error());
  }
  // Authorisation guarantees the conversation; the check below and the
  // creation run under its adoption lock, so a second call waits and then
  // sees the binding the first one recorded.
  const std::string conversation_id = request.conversation_id.value_or("");
  std::shared_ptr<base::AsyncMutex> adoption = state.adoption_locks->of(conversation_id);
  auto locking = adoption->lock();
  base::AsyncMutex::Guard held = co_await std::move(locking);

  auto looking = service->lookup_team_binding_by_conversation(conversation_id);
  auto binding = co_await std::move(looking);
  if (!binding) {
    base::log::warn(kGuideLogTarget, "Guide HTTP: team binding lookup failed",
                    {{"conversation_id", conversation_id}, {"error", binding.error().to_string()}});
    co_return guide_error("Failed to inspect conversation team binding.");
  }
  // The team belongs to the conversation's owner, so a conversation that
  // does not exist (any more) has nobody to create it for.
  if (!*binding) co_return guide_error("Conversation not found: " + conversation_id);
  if ((*binding)->team_id && !(*binding)->team_id->empty()) {
    base::log::warn(kGuideLogTarget,
                    "Guide HTTP: quro_create_team refused \xE2\x80\x94 conversation already "
                    "belongs to a team",
                    {{"conversation_id", conversation_id}});
    co_return guide_error(
        "This conversation already belongs to a team. Cannot create another team from here.");
  }
  std::string owner = (*binding)->user_id;
  api_types::CreateTeamRequest create{
      .name = params->name,
      .agents = {api_types::TeamAgentInput{.name = "Leader",
                                           .role = "leader",
                                           .backend = request.backend,
                                           .model = request.model,
                                           .custom_agent_id = std::nullopt,
                                           .conversation_id = conversation_id}},
      .workspace = std::nullopt};
  auto creating = service->create_team(std::move(owner), std::move(create));
  auto created = co_await std::move(creating);
  if (!created) {
    base::log::warn(kGuideLogTarget, "Guide HTTP: quro_create_team create_team failed",
                    {{"error", created.error().to_string()}});
    co_return guide_error(created.error().to_string());
  }
  base::log::info(kGuideLogTarget, "Guide HTTP: quro_create_team succeeded",
                  {{"team_id", created->id}});
  co_return base::Json{{"teamId", created->id},
                       {"name", created->name},
                       {"route", "/team/" + created->id},
                       {"status", "team_created"},
                       {"next_step", build_create_team_handoff_next_step(params->summary)}};
}

base::Task<base::Json> exec_team_tool(GuideState state, GuideToolRequest request) {
  std::shared_ptr<TeamSessionService> service = state.slot->upgrade();
  if (!service) {
    base::log::warn(kGuideLogTarget,
                    fmt::format("Guide HTTP: {} \xE2\x80\x94 service not available", request.tool));
    co_return guide_error("service_unavailable");
  }
  if (!request.conversation_id) {
    base::log::warn(kGuideLogTarget, "Guide HTTP: team tool missing conversation_id",
                    {{"tool", request.tool}});
    co_return guide_error("missing conversation_id");
  }
  auto resolving = resolve_team_context(service, *request.conversation_id);
  auto context = co_await std::move(resolving);
  if (!context) {
    base::log::warn(kGuideLogTarget, "Guide HTTP: resolve_team_context failed",
                    {{"tool", request.tool}, {"error", context.error()}});
    co_return guide_error(context.error());
  }
  if (!service->get_session_scheduler(context->team_id)) {
    base::log::warn(kGuideLogTarget, "Guide HTTP: no active session for team",
                    {{"tool", request.tool}, {"team_id", context->team_id}});
    co_return guide_error("No active team session. The team may still be starting up.");
  }
  if (is_run_scoped_team_tool(request.tool)) {
    auto checking = service->require_active_team_run_for_team_work(context->team_id);
    auto active = co_await std::move(checking);
    if (!active) {
      const TeamError& error = active.error();
      if (error.kind() == TeamError::Kind::InvalidRequest &&
          error.text() == "no active team run for run-scoped wake") {
        base::log::warn(kGuideLogTarget,
                        "Guide HTTP: run-scoped team tool refused because no active TeamRun exists",
                        {{"tool", request.tool}, {"team_id", context->team_id}});
        co_return guide_error(std::string(kNoActiveTeamRunHandoff));
      }
      base::log::warn(
          kGuideLogTarget, "Guide HTTP: active TeamRun check failed before forwarding team tool",
          {{"tool", request.tool}, {"team_id", context->team_id}, {"error", error.to_string()}});
      co_return guide_error(error.to_string());
    }
  }
  // The guide calls as the lead: the dispatcher's own lead-only refusals do
  // not apply to it, and the team service's lead checks decide instead.
  service.reset();
  const std::string tool = request.tool;
  const std::string team_id = context->team_id;
  auto calling = state.slot->tools()->call_tool(mcp::TeamToolCall{
      .team_id = context->team_id,
      .caller_slot_id = context->slot_id,
      .caller_role = TeammateRole::Lead,
      .tool = request.tool,
      .arguments = request.args.is_null() ? base::Json::object() : std::move(request.args)});
  auto outcome = co_await std::move(calling);
  if (!outcome) {
    base::log::warn(kGuideLogTarget, "Guide HTTP: team tool failed",
                    {{"tool", tool}, {"team_id", team_id}, {"error", outcome.error()}});
    co_return guide_error(std::move(outcome.error()));
  }
  base::log::info(kGuideLogTarget, "Guide HTTP: team tool succeeded",
                  {{"tool", tool}, {"team_id", team_id}});
  co_return base::Json{{"result", std::move(*outcome)}};
}

base::Task<base::HttpResponse> handle_tool_request(GuideState state, base::http::Request& req) {
  auto read =
      read_guide_tool_request(req.headers.get("content-type"), req.body, req.body_over_limit);
  if (!read) co_return std::move(read.error());
  if (!authorises_guide_call(req.headers.get("authorization"), state.token,
                             read->conversation_id)) {
    base::log::warn(kGuideLogTarget, "Guide HTTP: unauthorized request");
    co_return guide_answer(401, guide_error("unauthorized"));
  }
  const std::string tool = read->tool;
  base::log::info(kGuideLogTarget, "Guide HTTP: dispatching tool", {{"tool", tool}});
  base::Json body;
  if (tool == "quro_create_team") {
    auto running = exec_create_team(std::move(state), std::move(*read));
    body = co_await std::move(running);
  } else if (tool == "quro_list_models") {
    auto running = list_models_answer(std::move(state));
    body = co_await std::move(running);
  } else if (tool.starts_with("team_")) {
    auto running = exec_team_tool(std::move(state), std::move(*read));
    body = co_await std::move(running);
  } else {
    base::log::warn(kGuideLogTarget, "Guide HTTP: unknown tool", {{"tool", tool}});
    body = guide_error("Unknown tool: " + tool);
  }
  co_return guide_answer(200, body);
}

}  // namespace quroui::team::guide
