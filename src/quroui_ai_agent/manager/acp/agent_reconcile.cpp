#include "quroui_ai_agent/manager/acp/agent_reconcile.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/mode_normalize.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kReconcileTarget = "quroui_ai_agent::manager::acp::agent_reconcile";

bool is_session_not_found(const AcpError& error) {
  return error.kind() == AcpError::Kind::SessionNotFound;
}

std::string backend_of(const AcpSessionCore& core) { return core.agent.backend.value_or(""); }

// The agent's own words for a refused request: its error data's "details"
// (Gemini CLI), else its data when that is text, else the error's text.
std::string refusal_reason(const AcpError& error) {
  if (const auto& data = error.data()) {
    if (data->is_object()) {
      auto details = data->find("details");
      if (details != data->end() && details->is_string()) return details->get<std::string>();
    }
    if (data->is_string()) return data->get<std::string>();
  }
  return error.to_string();
}

struct ReconcilePlan {
  std::vector<PendingStartupConfigSeedResult> results;
  std::optional<std::string> mapped_mode;
  std::optional<std::string> dropped_mode;
  std::optional<std::string> dropped_model;
  std::vector<ReconcileAction> actions;
};

// A request of full access given the session's own full-access mode.
void log_mapped_mode(const AcpSessionCore& core, const std::optional<std::string>& mapped) {
  if (!mapped) return;
  base::log::info(kReconcileTarget, "reconcile_session: full access mapped to the offered mode",
                  {{"conversation_id", core.conversation_id},
                   {"agent_backend", backend_of(core)},
                   {"mode_id", *mapped}});
}

// Settles seeds and unavailable desired values, then plans; the caller
// holds the write lock.
ReconcilePlan settle_and_plan(AcpSession& session) {
  ReconcilePlan plan;
  plan.results = session.resolve_pending_startup_config_seeds();
  plan.mapped_mode = session.map_desired_full_access_mode();
  plan.dropped_mode = session.clear_invalid_desired_mode();
  plan.dropped_model = session.clear_invalid_desired_model();
  plan.actions = session.plan_reconcile();
  return plan;
}

// The request for an option change. A boolean option takes a JSON boolean;
// every other option the value id as text.
base::Task<acp::SetSessionConfigOptionRequest> option_request(AcpSessionCore& core,
                                                              const std::string& session_id,
                                                              const SetConfigOptionAction& action) {
  auto session = co_await core.session.read();
  co_return set_config_option_request(*session, session_id, action.option_id, action.value_id);
}

}  // namespace

acp::SetSessionConfigOptionRequest set_config_option_request(const AcpSession& session,
                                                             std::string session_id,
                                                             std::string option_id,
                                                             std::string value) {
  acp::SetSessionConfigOptionRequest request;
  request.session_id = std::move(session_id);
  request.config_id = std::move(option_id);
  request.value = value;
  if (const auto& options = session.advertised.config_options) {
    auto option = std::find_if(options->begin(), options->end(),
                               [&](const auto& o) { return o.id == request.config_id; });
    if (option != options->end() && option->type == acp::SessionConfigKind::Boolean &&
        (value == "true" || value == "false")) {
      request.type = "boolean";
      request.value = value == "true";
    }
  }
  return request;
}

void log_reconcile_session_plan_results(const AcpSessionCore& core,
                                        std::vector<PendingStartupConfigSeedResult> results,
                                        std::optional<std::string> dropped_mode,
                                        std::optional<std::string> dropped_model) {
  if (dropped_mode) {
    base::log::warn(kReconcileTarget, "reconcile_session: dropped unavailable desired mode",
                    {{"conversation_id", core.conversation_id}, {"mode_id", *dropped_mode}});
  }
  if (dropped_model) {
    base::log::warn(kReconcileTarget, "reconcile_session: dropped unavailable desired model",
                    {{"conversation_id", core.conversation_id}, {"model_id", *dropped_model}});
  }
  for (const auto& result : results) {
    using Kind = PendingStartupConfigSeedResult::Kind;
    if (result.kind == Kind::Applied) continue;
    base::log::warn(
        kReconcileTarget, "reconcile_session: startup config seed not applied",
        {{"conversation_id", core.conversation_id},
         {"agent_backend", backend_of(core)},
         {"category", category_debug_name(result.category)},
         {"reason", result.kind == Kind::OptionNotAdvertised ? "option_not_advertised"
                                                             : "value_not_selectable"}});
  }
}

base::Task<std::expected<void, AcpError>> reconcile_session(AcpSessionCore& core,
                                                            std::string session_id) {
  ReconcilePlan plan;
  {
    auto session = co_await core.session.write();
    plan = settle_and_plan(*session);
    // Changes queued here leave with the next commit of any writer.
  }
  log_mapped_mode(core, plan.mapped_mode);
  log_reconcile_session_plan_results(core, std::move(plan.results), std::move(plan.dropped_mode),
                                     std::move(plan.dropped_model));
  std::deque<ReconcileAction> queue(plan.actions.begin(), plan.actions.end());
  std::size_t taken = 0;

  while (!queue.empty()) {
    const ReconcileAction current = std::move(queue.front());
    queue.pop_front();
    if (++taken > kReconcileMaxActions) {
      base::log::warn(
          kReconcileTarget, "reconcile_session: stopping after action limit",
          {{"conversation_id", core.conversation_id}, {"max_actions", kReconcileMaxActions}});
      co_return std::expected<void, AcpError>{};
    }

    if (const auto* set_mode = std::get_if<SetModeAction>(&current)) {
      std::string mode_id = normalize_requested_mode(core.agent, set_mode->mode_id);
      if (mode_id.empty()) continue;
      auto call =
          core.connection->set_mode({.session_id = session_id, .mode_id = mode_id, .meta = {}});
      auto answer = co_await std::move(call);
      if (answer) {
        // The agent switched: agents that acknowledge a switch report no
        // current_mode_update, so the mode is recorded from the answer.
        auto session = co_await core.session.write();
        if (session->session_id == session_id) {
          session->confirm_mode(mode_id);
          co_await commit_session_changes(*session, core.session_event_tx);
        }
        continue;
      }
      if (is_session_not_found(answer.error())) {
        base::log::warn(kReconcileTarget,
                        "reconcile_session: set_mode hit SessionNotFound; aborting reconcile",
                        {{"conversation_id", core.conversation_id},
                         {"mode_id", mode_id},
                         {"error", answer.error().to_string()}});
        co_return std::unexpected(std::move(answer.error()));
      }
      base::log::error(kReconcileTarget, "reconcile_session: set_mode failed",
                       {{"conversation_id", core.conversation_id},
                        {"mode_id", mode_id},
                        {"error", answer.error().to_string()}});
      {
        auto session = co_await core.session.write();
        session->refused_mode = RefusedMode{mode_id, refusal_reason(answer.error())};
        session->refused_mode_notice_pending = true;
      }
      continue;
    }

    if (const auto* set_model = std::get_if<SetModelAction>(&current)) {
      auto call = core.connection->set_model(
          {.session_id = session_id, .model_id = set_model->model_id, .meta = {}});
      auto answer = co_await std::move(call);
      if (answer) {
        // As for a mode: the answer is the switch, and no update follows.
        auto session = co_await core.session.write();
        if (session->session_id == session_id) {
          session->confirm_model(set_model->model_id);
          co_await commit_session_changes(*session, core.session_event_tx);
        }
        continue;
      }
      if (is_session_not_found(answer.error())) {
        base::log::warn(kReconcileTarget,
                        "reconcile_session: set_model hit SessionNotFound; aborting reconcile",
                        {{"conversation_id", core.conversation_id},
                         {"model_id", set_model->model_id},
                         {"error", answer.error().to_string()}});
        co_return std::unexpected(std::move(answer.error()));
      }
      base::log::error(kReconcileTarget, "reconcile_session: set_model failed",
                       {{"conversation_id", core.conversation_id},
                        {"model_id", set_model->model_id},
                        {"error", answer.error().to_string()}});
      continue;
    }

    const auto& set_option = std::get<SetConfigOptionAction>(current);
    base::log::info(kReconcileTarget, "acp_reconcile_config_option_requested",
                    {{"conversation_id", core.conversation_id},
                     {"agent_backend", backend_of(core)},
                     {"config_id", set_option.option_id},
                     {"desired", set_option.value_id}});
    auto building = option_request(core, session_id, set_option);
    auto request = co_await std::move(building);
    auto call = core.connection->set_config_option(std::move(request));
    auto answer = co_await std::move(call);
    if (!answer) {
      if (is_session_not_found(answer.error())) {
        base::log::warn(
            kReconcileTarget,
            "reconcile_session: set_config_option hit SessionNotFound; aborting reconcile",
            {{"conversation_id", core.conversation_id},
             {"config_id", set_option.option_id},
             {"desired", set_option.value_id},
             {"error", answer.error().to_string()}});
        co_return std::unexpected(std::move(answer.error()));
      }
      base::log::info(kReconcileTarget, "reconcile_session: set_config_option failed; skipping",
                      {{"conversation_id", core.conversation_id},
                       {"config_id", set_option.option_id},
                       {"desired", set_option.value_id},
                       {"error", answer.error().to_string()}});
      continue;
    }
    base::log::info(kReconcileTarget, "acp_reconcile_config_option_ack",
                    {{"conversation_id", core.conversation_id},
                     {"agent_backend", backend_of(core)},
                     {"config_id", set_option.option_id},
                     {"desired", set_option.value_id}});
    ReconcilePlan replan;
    {
      auto session = co_await core.session.write();
      session->apply_advertised_config_options(std::move(answer->config_options.items));
      replan = settle_and_plan(*session);
      co_await commit_session_changes(*session, core.session_event_tx);
    }
    log_mapped_mode(core, replan.mapped_mode);
    log_reconcile_session_plan_results(core, std::move(replan.results),
                                       std::move(replan.dropped_mode),
                                       std::move(replan.dropped_model));
    // An agent that acknowledged the change but reports another value is
    // not asked again in this call.
    std::erase(replan.actions, current);
    queue.assign(replan.actions.begin(), replan.actions.end());
  }
  co_return std::expected<void, AcpError>{};
}

}  // namespace quroui::ai_agent
