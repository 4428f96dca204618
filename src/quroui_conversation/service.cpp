// The service shell: construction, the shared slots of the late-bound
// collaborators, the list-changed event, the runtime summary.
#include "quroui_conversation/service.h"

#include <mutex>
#include <shared_mutex>

#include "quroui_api_types/websocket.h"
#include "quroui_common/id.h"

namespace quroui::conversation {

// The optional collaborators, in one cell that every copy of the service
// shares. Builders take the write lock for the swap; readers copy a handle
// out under the read lock and never call a collaborator while holding it.
struct ConversationService::Slots {
  mutable std::shared_mutex mutex;
  std::shared_ptr<ICronService> cron_service;
  std::shared_ptr<db::IMcpServerRepository> mcp_server_repo;
  std::shared_ptr<db::IAssistantDefinitionRepository> assistant_definition_repo;
  std::shared_ptr<db::IAssistantOverlayRepository> assistant_state_repo;
  std::shared_ptr<db::IAssistantPreferenceRepository> assistant_preference_repo;
  std::shared_ptr<AssistantRuleDispatcher> assistant_dispatcher;
  std::shared_ptr<const std::function<std::string()>> id_source;
  common::ConversationDeleteHooks delete_hooks;

  template <class T>
  void store(std::shared_ptr<T> Slots::*slot, std::shared_ptr<T> value) {
    std::shared_ptr<T> previous;
    {
      std::unique_lock lock(mutex);
      previous = std::exchange(this->*slot, std::move(value));
    }
    // The previous handle is released outside the lock: its destructor may
    // do anything.
  }
  template <class T>
  std::shared_ptr<T> load(std::shared_ptr<T> Slots::*slot) const {
    std::shared_lock lock(mutex);
    return this->*slot;
  }
};

ConversationService::ConversationService(
    std::filesystem::path workspace_root, std::shared_ptr<realtime::EventBroadcaster> broadcaster,
    std::shared_ptr<SkillResolver> skill_resolver,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
    std::shared_ptr<db::IConversationRepository> conversation_repo,
    std::shared_ptr<db::IAgentMetadataRepository> agent_metadata_repo,
    std::shared_ptr<db::IAcpSessionRepository> acp_session_repo)
    : workspace_root_(std::move(workspace_root)),
      broadcaster_(std::move(broadcaster)),
      skill_resolver_(std::move(skill_resolver)),
      task_manager_(std::move(task_manager)),
      slots_(std::make_shared<Slots>()),
      runtime_state_(std::make_shared<ConversationRuntimeStateService>()),
      conversation_repo_(std::move(conversation_repo)),
      agent_metadata_repo_(std::move(agent_metadata_repo)),
      acp_session_repo_(std::move(acp_session_repo)),
      row_purge_(std::make_shared<RowPurge>(conversation_repo_)),
      options_memory_(std::make_shared<AgentOptionsMemory>()) {}

ConversationService& ConversationService::with_runtime_state(
    std::shared_ptr<ConversationRuntimeStateService> state) {
  runtime_state_ = std::move(state);
  return *this;
}

ConversationService& ConversationService::with_row_purge(std::shared_ptr<RowPurge> purge) {
  row_purge_ = std::move(purge);
  return *this;
}

ConversationService& ConversationService::with_options_memory(
    std::shared_ptr<AgentOptionsMemory> memory) {
  options_memory_ = std::move(memory);
  return *this;
}

const ConversationService& ConversationService::with_delete_hook(
    std::shared_ptr<common::OnConversationDelete> hook) const {
  slots_->delete_hooks.add(std::move(hook));
  return *this;
}

const ConversationService& ConversationService::with_cron_service(
    std::shared_ptr<ICronService> cron) const {
  slots_->store(&Slots::cron_service, std::move(cron));
  return *this;
}

const ConversationService& ConversationService::with_id_source(
    std::function<std::string()> draw) const {
  slots_->store(
      &Slots::id_source,
      draw ? std::make_shared<const std::function<std::string()>>(std::move(draw)) : nullptr);
  return *this;
}

std::string ConversationService::draw_conversation_id() const {
  auto source = slots_->load(&Slots::id_source);
  return source ? (*source)() : common::generate_short_id();
}

const ConversationService& ConversationService::with_mcp_server_repo(
    std::shared_ptr<db::IMcpServerRepository> repo) const {
  slots_->store(&Slots::mcp_server_repo, std::move(repo));
  return *this;
}

const ConversationService& ConversationService::with_assistant_definition_repo(
    std::shared_ptr<db::IAssistantDefinitionRepository> repo) const {
  slots_->store(&Slots::assistant_definition_repo, std::move(repo));
  return *this;
}

const ConversationService& ConversationService::with_assistant_state_repo(
    std::shared_ptr<db::IAssistantOverlayRepository> repo) const {
  slots_->store(&Slots::assistant_state_repo, std::move(repo));
  return *this;
}

const ConversationService& ConversationService::with_assistant_preference_repo(
    std::shared_ptr<db::IAssistantPreferenceRepository> repo) const {
  slots_->store(&Slots::assistant_preference_repo, std::move(repo));
  return *this;
}

const ConversationService& ConversationService::with_assistant_dispatcher(
    std::shared_ptr<AssistantRuleDispatcher> dispatcher) const {
  slots_->store(&Slots::assistant_dispatcher, std::move(dispatcher));
  return *this;
}

std::shared_ptr<ICronService> ConversationService::current_cron_service() const {
  return slots_->load(&Slots::cron_service);
}
std::shared_ptr<db::IMcpServerRepository> ConversationService::mcp_server_repo() const {
  return slots_->load(&Slots::mcp_server_repo);
}
std::shared_ptr<db::IAssistantDefinitionRepository> ConversationService::assistant_definition_repo()
    const {
  return slots_->load(&Slots::assistant_definition_repo);
}
std::shared_ptr<db::IAssistantOverlayRepository> ConversationService::assistant_state_repo() const {
  return slots_->load(&Slots::assistant_state_repo);
}
std::shared_ptr<db::IAssistantPreferenceRepository> ConversationService::assistant_preference_repo()
    const {
  return slots_->load(&Slots::assistant_preference_repo);
}
std::shared_ptr<AssistantRuleDispatcher> ConversationService::assistant_dispatcher() const {
  return slots_->load(&Slots::assistant_dispatcher);
}
std::vector<std::shared_ptr<common::OnConversationDelete>> ConversationService::delete_hooks()
    const {
  return slots_->delete_hooks.snapshot();
}

void ConversationService::broadcast_list_changed(
    std::string_view conversation_id, std::string_view action,
    std::optional<common::ConversationSource> source) const {
  base::Json data = base::Json::object();
  data["conversation_id"] = std::string(conversation_id);
  data["action"] = std::string(action);
  data["source"] = source ? base::Json(std::string(base::wire_name(*source))) : base::Json();
  broadcaster_->broadcast(api_types::WsMessage::make("conversation.listChanged", std::move(data)));
}

std::string ConversationService::mint_msg_id() { return common::generate_short_id(); }

std::string ConversationService::mint_turn_id() { return "turn_" + common::generate_short_id(); }

base::Task<api_types::ConversationRuntimeSummary> ConversationService::runtime_summary_for(
    std::string id) const {
  std::optional<common::ConversationStatus> task_status;
  bool has_task = false;
  std::uint64_t pending = 0;
  if (task_manager_) {
    if (auto agent = task_manager_->get_task(id)) {
      has_task = true;
      task_status = agent->status();
      pending = agent->get_confirmations().size();
    }
  }
  co_return runtime_state_->summary_from_parts(id, task_status, has_task, pending);
}

std::size_t ConversationService::active_count() const {
  return task_manager_ ? task_manager_->active_count() : 0;
}

base::Task<std::vector<std::string>> ConversationService::auto_inject_names() const {
  if (!skill_resolver_) co_return std::vector<std::string>{};
  co_return co_await skill_resolver_->auto_inject_names();
}

base::Task<ConversationResult<db::models::ConversationRow>> ConversationService::owned_row(
    const std::string& id, const std::string& user_id) const {
  auto row = co_await conversation_repo_->get(id);
  if (!row) co_return std::unexpected(ConversationError::from_db(row.error()));
  if (!*row || (*row)->user_id != user_id) {
    co_return std::unexpected(ConversationError::not_found(id));
  }
  co_return std::move(**row);
}

}  // namespace quroui::conversation
