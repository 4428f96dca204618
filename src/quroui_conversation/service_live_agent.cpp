// What the conversation routes ask of a conversation's running agent: its
// configuration options and usage, its open permission questions and the
// approval check, its slash commands and side questions. The agent is only
// ever looked up (IWorkerTaskManager::get_task), never built: these reads
// must not start a process behind the user's back.
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_common/case_convert.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {
namespace {

// The switch's persistence warnings belong to the conversation operations.
constexpr std::string_view kLiveAgentOpsTarget = "quroui_conversation::service_ops";

constexpr std::string_view kConfirmationRemoveEvent = "confirmation.remove";

std::optional<ai_agent::AgentInstance> live_agent_of(
    const std::shared_ptr<ai_agent::IWorkerTaskManager>& task_manager, const std::string& id) {
  if (!task_manager) return std::nullopt;
  return task_manager->get_task(id);
}

bool live_agent_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

// The option list of the ACP session, copied under its read lock.
base::Task<std::vector<api_types::AcpConfigOptionDto>> live_agent_acp_options(
    std::shared_ptr<ai_agent::AcpAgentManager> agent) {
  auto reading = agent->core()->session.read();
  auto session = co_await std::move(reading);
  co_return session->config_snapshot().take_options();
}

// The id of the first open question about `call_id`.
std::optional<std::string> live_agent_question_id(
    const std::vector<common::Confirmation>& questions, std::string_view call_id) {
  for (const auto& question : questions) {
    if (question.call_id == call_id) return question.id;
  }
  return std::nullopt;
}

}  // namespace

base::Task<std::optional<AgentOptionsMemory::Options>> ConversationService::running_agent_options(
    const std::shared_ptr<ai_agent::IWorkerTaskManager>& task_manager,
    const std::string& id) const {
  auto agent = live_agent_of(task_manager, id);
  if (!agent) co_return std::nullopt;
  std::shared_ptr<ai_agent::AcpAgentManager> acp = agent->acp();
  if (!acp) co_return std::nullopt;
  auto reading = live_agent_acp_options(std::move(acp));
  co_return co_await std::move(reading);
}

base::Task<std::optional<ai_agent::AgentInstance>> ConversationService::agent_for_options(
    const std::string& id) const {
  auto agent = live_agent_of(task_manager_, id);
  if (!runtime_state_ || (agent && agent->status() == common::ConversationStatus::Running)) {
    co_return agent;
  }
  auto waiting = runtime_state_->wait_until_announced_turn_released(id);
  co_await std::move(waiting);
  co_return live_agent_of(task_manager_, id);
}

base::Task<ConversationResult<api_types::GetConfigOptionsResponse>>
ConversationService::get_config_options(std::string id, std::string user_id) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto finding = agent_for_options(id);
  auto agent = co_await std::move(finding);
  if (!agent) {
    // A failed turn took the agent away; what it offered is still the
    // conversation's to choose from.
    if (auto kept = options_memory_->kept(id)) {
      co_return api_types::GetConfigOptionsResponse{std::move(*kept)};
    }
    co_return std::unexpected(ConversationError::active_agent_not_found(id));
  }
  options_memory_->forget(id);
  api_types::GetConfigOptionsResponse response;
  if (std::shared_ptr<ai_agent::AcpAgentManager> acp = agent->acp()) {
    auto reading = live_agent_acp_options(std::move(acp));
    response.config_options = co_await std::move(reading);
  }
  co_return response;
}

base::Task<ConversationResult<api_types::SetConfigOptionResponse>>
ConversationService::set_config_option(std::string id, std::string user_id, std::string option_id,
                                       std::string value) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  if (live_agent_blank(option_id)) {
    co_return std::unexpected(ConversationError::bad_request("option_id must not be empty"));
  }
  if (live_agent_blank(value)) {
    co_return std::unexpected(ConversationError::bad_request("value must not be empty"));
  }
  auto finding = agent_for_options(id);
  auto agent = co_await std::move(finding);
  if (!agent) {
    auto choosing = choose_for_next_agent(id, option_id, value);
    co_return co_await std::move(choosing);
  }
  options_memory_->forget(id);
  std::shared_ptr<ai_agent::AcpAgentManager> acp = agent->acp();
  if (!acp) {
    co_return std::unexpected(ConversationError::bad_request(
        "Config option switching is not supported for this agent type"));
  }
  if (option_id == "model") {
    // The model to go back to should the provider refuse the new one.
    auto listing = live_agent_acp_options(acp);
    for (const auto& option : co_await std::move(listing)) {
      if (option.id == option_id && option.current_value && *option.current_value != value) {
        options_memory_->note_model_before_switch(id, *option.current_value);
      }
    }
  }

  // The agent trims both texts itself; what is persisted below is the
  // request exactly as it came.
  auto switching = acp->set_config_option_confirmed(option_id, value);
  auto switched = co_await std::move(switching);
  if (!switched) co_return std::unexpected(ConversationError::from_agent(switched.error()));

  // Seen in the agent's session state, or acknowledged by an agent that
  // reports nothing more (its mode then is the one acknowledged): either
  // way the agent now runs with the value.
  const bool runtime_choice = option_id == "model" || option_id == "mode";
  if (runtime_choice) {
    auto copying = copy_choice_to_assistant(id, option_id, value);
    co_await std::move(copying);
    // The agent's session state reaches its row only after a pause of its
    // changes, and an agent replaced meanwhile (it ended, the next message
    // started another) loses what was still waiting. The value the agent
    // now runs is written at once, so the next agent starts from it.
    auto recording = record_switched_runtime_value(id, option_id, *switched);
    co_await std::move(recording);
  }
  co_return std::move(*switched);
}

base::Task<void> ConversationService::record_switched_runtime_value(
    const std::string& id, const std::string& option_id,
    const api_types::SetConfigOptionResponse& switched) const {
  if (!acp_session_repo_ || !switched.config_options) co_return;
  std::optional<std::string> current;
  for (const auto& option : *switched.config_options) {
    if (option.id == option_id) current = option.current_value;
  }
  if (!current) co_return;
  db::PersistedSessionStateUpdate update;
  (option_id == "model" ? update.current_model_id : update.current_mode_id) =
      base::Patch<std::string>(*current);
  auto saving = acp_session_repo_->save_runtime_state(id, std::move(update));
  auto saved = co_await std::move(saving);
  if (!saved) {
    base::log::warn(
        kLiveAgentOpsTarget, "Failed to store the switched value in acp_session",
        {{"conversation_id", id}, {"option_id", option_id}, {"error", saved.error().message()}});
  }
}

base::Task<void> ConversationService::copy_choice_to_assistant(const std::string& id,
                                                               const std::string& option_id,
                                                               const std::string& value) const {
  std::optional<std::string> model;
  std::optional<std::string> permission;
  (option_id == "model" ? model : permission) = value;
  // Snapshot and preferences are written in one transaction, so any
  // failure leaves the snapshot as it was.
  auto persisting = persist_runtime_assistant_state(id, std::move(model), std::move(permission));
  auto persisted = co_await std::move(persisting);
  if (!persisted) {
    base::log::warn(kLiveAgentOpsTarget,
                    "Failed to persist runtime assistant snapshot after set_config_option",
                    {{"conversation_id", id},
                     {"option_id", option_id},
                     {"error", persisted.error().to_string()}});
  }
}

base::Task<ConversationResult<api_types::SetConfigOptionResponse>>
ConversationService::choose_for_next_agent(const std::string& id, const std::string& option_id,
                                           const std::string& value) const {
  // A turn that holds the conversation is starting its agent (or taking a
  // failed one away): that agent reads the stored choices as it opens, so
  // one stored now could be read too late and then written over.
  if (runtime_state_ && runtime_state_->is_claimed(id)) {
    co_return std::unexpected(ConversationError::busy(fmt::format(
        "conversation {} is starting its agent; choose again once it runs", id)));
  }
  auto held = co_await options_memory_->store_lock().lock();
  bool offered = false;
  auto chosen = options_memory_->with_choice(id, option_id, value, offered);
  if (!chosen) co_return std::unexpected(ConversationError::active_agent_not_found(id));
  if (!offered) {
    std::string values;
    for (const auto& option : *chosen) {
      if (option.id != option_id) continue;
      for (const auto& offer : option.options) {
        values += values.empty() ? "" : ", ";
        values += offer.value;
      }
    }
    co_return std::unexpected(ConversationError::bad_request(fmt::format(
        "value '{}' is not offered for option '{}'; offered: {}", value, option_id, values)));
  }
  auto storing = store_value_for_next_agent(id, option_id, value);
  if (!co_await std::move(storing)) {
    co_return std::unexpected(
        ConversationError::internal("Failed to store the option's value for the next agent"));
  }
  options_memory_->set_current(id, option_id, value);
  if (option_id == "model" || option_id == "mode") {
    auto copying = copy_choice_to_assistant(id, option_id, value);
    co_await std::move(copying);
  }
  // No agent confirmed it: the next one opens its session with it.
  api_types::SetConfigOptionResponse response;
  response.confirmation = api_types::ConfigOptionConfirmation::CommandAck;
  response.config_options = std::move(*chosen);
  co_return response;
}

base::Task<bool> ConversationService::store_value_for_next_agent(const std::string& id,
                                                                 const std::string& option_id,
                                                                 const std::string& value) const {
  if (!acp_session_repo_) co_return false;
  db::PersistedSessionStateUpdate update;
  if (option_id == "model") update.current_model_id = base::Patch<std::string>(value);
  if (option_id == "mode") update.current_mode_id = base::Patch<std::string>(value);
  // The recorded selections are replayed by the next session after the
  // model and mode: one that still names the old value would undo it.
  auto loading = acp_session_repo_->load_runtime_state(id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    base::log::warn(
        kLiveAgentOpsTarget, "Failed to load acp_session before storing an option's value",
        {{"conversation_id", id}, {"option_id", option_id}, {"error", loaded.error().message()}});
    co_return false;
  }
  base::Json selections = base::Json::object();
  if (*loaded && (*loaded)->config_selections) {
    if (auto parsed = base::parse_json(*(*loaded)->config_selections);
        parsed && parsed->value.is_object()) {
      selections = std::move(parsed->value);
    }
  }
  const bool runtime_choice = option_id == "model" || option_id == "mode";
  if (!runtime_choice || selections.contains(option_id)) {
    selections[option_id] = value;
    update.config_selections = base::Patch<std::string>(base::dump_compact(selections));
  }
  auto saving = acp_session_repo_->save_runtime_state(id, std::move(update));
  auto saved = co_await std::move(saving);
  if (!saved) {
    base::log::warn(
        kLiveAgentOpsTarget, "Failed to store an option's value for the next agent",
        {{"conversation_id", id}, {"option_id", option_id}, {"error", saved.error().message()}});
    co_return false;
  }
  co_return *saved;
}

base::Task<ConversationResult<std::optional<base::Json>>> ConversationService::get_usage(
    std::string id, std::string user_id) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto agent = live_agent_of(task_manager_, id);
  if (!agent) co_return std::unexpected(ConversationError::active_agent_not_found(id));
  auto reading = agent->get_usage();
  auto usage = co_await std::move(reading);
  if (!usage) co_return std::optional<base::Json>();
  base::Json value = base::to_value(*usage);
  common::normalize_keys_to_snake_case(value);
  co_return std::optional<base::Json>(std::move(value));
}

base::Task<ConversationResult<std::vector<common::Confirmation>>>
ConversationService::list_confirmations(std::string id, std::string user_id) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto agent = live_agent_of(task_manager_, id);
  if (!agent) co_return std::vector<common::Confirmation>{};
  co_return agent->get_confirmations();
}

base::Task<ConversationResult<void>> ConversationService::confirm(
    std::string id, std::string user_id, std::string call_id,
    api_types::ConfirmRequest request) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto agent = live_agent_of(task_manager_, id);
  if (!agent) co_return std::unexpected(ConversationError::active_agent_not_found(id));

  // Looked up before answering: an answered question leaves the list.
  const auto question_id = live_agent_question_id(agent->get_confirmations(), call_id);
  auto answered = agent->confirm(call_id, request.data, request.always_allow);
  if (!answered) co_return std::unexpected(ConversationError::from_agent(answered.error()));

  if (question_id && broadcaster_) {
    base::Json data = base::Json::object();
    data["conversation_id"] = id;
    data["id"] = *question_id;
    broadcaster_->broadcast(api_types::WsMessage::make(kConfirmationRemoveEvent, std::move(data)));
  }
  co_return ConversationResult<void>{};
}

base::Task<ConversationResult<bool>> ConversationService::check_approval(std::string id,
                                                                         std::string user_id,
                                                                         std::string action) const {
  if (live_agent_blank(action)) {
    co_return std::unexpected(ConversationError::bad_request(std::string(api_types::kEmptyAction)));
  }
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto agent = live_agent_of(task_manager_, id);
  if (!agent) co_return false;
  co_return agent->check_approval(action);
}

base::Task<ConversationResult<std::vector<api_types::SlashCommandItem>>>
ConversationService::get_slash_commands(std::string id, std::string user_id) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto agent = live_agent_of(task_manager_, id);
  if (!agent) co_return std::unexpected(ConversationError::active_agent_not_found(id));
  auto reading = agent->get_slash_commands();
  co_return co_await std::move(reading);
}

base::Task<ConversationResult<api_types::SideQuestionResponse>>
ConversationService::handle_side_question(std::string id, std::string user_id,
                                          api_types::SideQuestionRequest request) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto agent = live_agent_of(task_manager_, id);
  if (!agent) co_return std::unexpected(ConversationError::active_agent_not_found(id));
  if (live_agent_blank(request.question)) {
    co_return std::unexpected(ConversationError::bad_request("question must not be empty"));
  }
  auto answering = agent->handle_side_question(std::move(request.question));
  co_return co_await std::move(answering);
}

}  // namespace quroui::conversation
