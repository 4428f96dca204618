#include "quroui_channel/message_service.h"

#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_channel/message_texts.h"
#include "quroui_conversation/service.h"

namespace quroui::channel {
namespace {

constexpr std::string_view kChannelSendLog = "quroui_channel::message_service";

ChannelError channel_send_failed(std::string text) {
  return ChannelError::make(ChannelError::Kind::SendFailed, std::move(text));
}

// Slack and Discord have no source of their own.
common::ConversationSource channel_conversation_source(api_types::PluginType platform) {
  switch (platform) {
    case api_types::PluginType::Telegram:
      return common::ConversationSource::Telegram;
    case api_types::PluginType::Lark:
      return common::ConversationSource::Lark;
    case api_types::PluginType::Dingtalk:
      return common::ConversationSource::Dingtalk;
    case api_types::PluginType::Weixin:
      return common::ConversationSource::Weixin;
    case api_types::PluginType::Slack:
    case api_types::PluginType::Discord:
      break;
  }
  return common::ConversationSource::Quroui;
}

class ServiceConversationPort final : public ChannelConversationPort {
 public:
  ServiceConversationPort(conversation::ConversationService service,
                          std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                          std::string user_id)
      : service_(std::move(service)),
        task_manager_(std::move(task_manager)),
        user_id_(std::move(user_id)) {}

  base::Task<std::expected<std::string, std::string>> create(
      api_types::CreateConversationRequest request) override {
    auto created = co_await service_.create(std::move(request), user_id_);
    if (!created) co_return std::unexpected(created.error().to_string());
    co_return std::move(created->id);
  }

  base::Task<std::expected<void, std::string>> warmup(std::string conversation_id) override {
    auto warmed = co_await service_.warmup(user_id_, std::move(conversation_id), task_manager_);
    if (!warmed) co_return std::unexpected(warmed.error().to_string());
    co_return std::expected<void, std::string>{};
  }

  std::optional<ai_agent::AgentRuntime::EventReceiver> subscribe(
      const std::string& conversation_id) override {
    if (!task_manager_) return std::nullopt;
    auto agent = task_manager_->get_task(conversation_id);
    if (!agent) return std::nullopt;
    return agent->subscribe(base::Delivery::Lossless);
  }

  base::Task<std::expected<void, std::string>> send(
      std::string conversation_id, api_types::SendMessageRequest request) override {
    auto sent = co_await service_.send_message(user_id_, std::move(conversation_id),
                                               std::move(request), task_manager_);
    if (!sent) co_return std::unexpected(sent.error().to_string());
    co_return std::expected<void, std::string>{};
  }

  bool turn_running(const std::string& conversation_id) const override {
    return service_.runtime_state() && service_.runtime_state()->is_claimed(conversation_id);
  }

  bool shutting_down() const override {
    return service_.runtime_state() && service_.runtime_state()->is_shutting_down();
  }

  base::Task<void> wait_until_idle(std::string conversation_id) override {
    if (auto state = service_.runtime_state()) {
      co_await state->wait_until_unclaimed(std::move(conversation_id));
    }
  }

  base::Task<bool> conversation_gone(std::string conversation_id) override {
    auto found = co_await service_.get(std::move(conversation_id), user_id_);
    co_return !found && found.error().kind() == conversation::ConversationError::Kind::NotFound;
  }

  base::Task<std::expected<void, std::string>> confirm(std::string conversation_id,
                                                       std::string call_id,
                                                       std::string option_id) override {
    api_types::ConfirmRequest request{
        .msg_id = call_id, .data = base::Json(std::move(option_id)), .always_allow = false};
    auto done = co_await service_.confirm(std::move(conversation_id), user_id_, std::move(call_id),
                                          std::move(request));
    if (!done) co_return std::unexpected(done.error().to_string());
    co_return std::expected<void, std::string>{};
  }

 private:
  conversation::ConversationService service_;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager_;
  std::string user_id_;
};

}  // namespace

std::shared_ptr<ChannelConversationPort> conversation_service_port(
    const conversation::ConversationService& service,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, std::string user_id) {
  return std::make_shared<ServiceConversationPort>(service, std::move(task_manager),
                                                   std::move(user_id));
}

ChannelMessageService::ChannelMessageService(std::shared_ptr<ChannelConversationPort> conversations,
                                             std::shared_ptr<ChannelSettingsService> settings,
                                             std::shared_ptr<SessionManager> sessions)
    : conversations_(std::move(conversations)),
      settings_(std::move(settings)),
      sessions_(std::move(sessions)) {}

std::shared_ptr<base::AsyncMutex> ChannelMessageService::first_message_lock(
    const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto& slot = first_locks_[session_id];
  if (!slot) slot = std::make_shared<base::AsyncMutex>();
  return slot;
}

void ChannelMessageService::drop_first_message_lock(const std::string& session_id,
                                                    std::shared_ptr<base::AsyncMutex> gate) {
  std::lock_guard lock(mu_);
  gate.reset();
  // Every other holder took its copy under mu_, so a count of one is the
  // map's own.
  if (auto found = first_locks_.find(session_id);
      found != first_locks_.end() && found->second.use_count() == 1) {
    first_locks_.erase(found);
  }
}

base::Task<ChannelResult<SendResult>> ChannelMessageService::send_to_agent(
    db::models::AssistantSessionRow session, std::string text, api_types::PluginType platform) {
  std::string conversation_id;
  if (session.conversation_id) {
    conversation_id = *session.conversation_id;
  } else {
    auto first = co_await bound_or_new_conversation(session, platform, std::nullopt);
    if (!first) co_return std::unexpected(std::move(first.error()));
    conversation_id = std::move(*first);
  }
  // A send refused while another turn held the conversation waits for
  // that turn's end and goes again; a conversation that keeps being taken
  // between the end and the send is told as busy after a few rounds.
  constexpr int kBusyRounds = 8;
  bool replaced = false;
  std::optional<ai_agent::AgentRuntime::EventReceiver> stream;
  for (int round = 1;; ++round) {
    co_await conversations_->wait_until_idle(conversation_id);
    std::optional<std::string> failure;
    auto warmed = co_await conversations_->warmup(conversation_id);
    if (!warmed) {
      failure = std::move(warmed.error());
    } else {
      stream = conversations_->subscribe(conversation_id);
      if (!stream) {
        co_return std::unexpected(channel_send_failed(
            "Agent task missing after warmup for conversation " + conversation_id));
      }
      api_types::SendMessageRequest request{
          .content = text, .files = {}, .inject_skills = {}, .hidden = false};
      auto sent = co_await conversations_->send(conversation_id, std::move(request));
      if (sent) break;
      stream.reset();
      if (round < kBusyRounds && conversations_->turn_running(conversation_id)) {
        base::log::info(kChannelSendLog, "conversation busy; sending once its turn is over",
                        {{"conversation_id", conversation_id}, {"session_id", session.id}});
        continue;
      }
      failure = std::move(sent.error());
    }
    if (!replaced && co_await conversations_->conversation_gone(conversation_id)) {
      auto fresh = co_await replace_gone_conversation(session, platform, conversation_id);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      conversation_id = std::move(*fresh);
      replaced = true;
      continue;
    }
    co_return std::unexpected(channel_send_failed(std::move(*failure)));
  }
  base::log::info(
      kChannelSendLog, "message sent to agent",
      {{"conversation_id", conversation_id}, {"session_id", session.id}, {"has_stream", true}});
  co_return SendResult{.conversation_id = std::move(conversation_id), .stream = std::move(stream)};
}

base::Task<ChannelResult<std::string>> ChannelMessageService::replace_gone_conversation(
    const db::models::AssistantSessionRow& session, api_types::PluginType platform,
    const std::string& gone) {
  base::log::info(kChannelSendLog, "session's conversation no longer exists; starting a new one",
                  {{"conversation_id", gone}, {"session_id", session.id}});
  co_return co_await bound_or_new_conversation(session, platform, gone);
}

base::Task<std::expected<void, std::string>> ChannelMessageService::answer_permission(
    std::string conversation_id, std::string call_id, std::string option_id) {
  co_return co_await conversations_->confirm(std::move(conversation_id), std::move(call_id),
                                             std::move(option_id));
}

base::Task<ChannelResult<std::string>> ChannelMessageService::bound_or_new_conversation(
    db::models::AssistantSessionRow session, api_types::PluginType platform,
    std::optional<std::string> gone) {
  // Declared before the lock's guard, so that it goes after the guard.
  struct Dropper {
    ChannelMessageService* service;
    std::string session_id;
    std::shared_ptr<base::AsyncMutex> gate;
    ~Dropper() { service->drop_first_message_lock(session_id, std::move(gate)); }
  } dropper{this, session.id, first_message_lock(session.id)};
  auto held = co_await dropper.gate->lock();
  // Read under the lock: an earlier message of the session may have bound
  // a conversation (or replaced the gone one) while this one waited.
  auto row = co_await sessions_->get_session_by_id(session.id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (*row && (*row)->conversation_id && (*row)->conversation_id != gone) {
    co_return *(*row)->conversation_id;
  }
  auto created = co_await create_conversation_for_session(session, platform);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Bound before the send, so that a conversation whose turn fails is
  // still the one of the session's next message. A session reset meanwhile
  // has no row to bind: the new conversation serves this message only.
  auto bound = co_await sessions_->bind_conversation(session.id, *created);
  if (!bound) {
    base::log::warn(kChannelSendLog, "failed to bind conversation to session",
                    {{"session_id", session.id}, {"error", bound.error().message()}});
  }
  co_return std::move(*created);
}

base::Task<ChannelResult<std::string>> ChannelMessageService::create_conversation_for_session(
    db::models::AssistantSessionRow session, api_types::PluginType platform) {
  auto type = parse_agent_type(session.agent_type);
  if (!type) co_return std::unexpected(std::move(type.error()));
  auto agent = co_await settings_->get_agent_config(platform);
  if (!agent) co_return std::unexpected(ChannelError::database(std::move(agent.error())));
  auto model = co_await settings_->get_model_config(platform);
  if (!model) co_return std::unexpected(ChannelError::database(std::move(model.error())));

  base::Json extra = build_channel_extra(agent->backend);
  extra["model"] = base::to_value(ChannelSettingsService::resolved_model_to_provider(*model));
  api_types::CreateConversationRequest request{
      .type = *type,
      .name =
          channel_conversation_name(platform, session.agent_type, agent->backend, session.chat_id),
      .model = std::nullopt,
      .assistant = std::nullopt,
      .source = channel_conversation_source(platform),
      .channel_chat_id = session.chat_id,
      .extra = std::move(extra),
  };
  auto created = co_await conversations_->create(std::move(request));
  if (!created) co_return std::unexpected(channel_send_failed(std::move(created.error())));
  base::log::debug(kChannelSendLog, "conversation created for channel session",
                   {{"conversation_id", *created}, {"session_id", session.id}});
  co_return std::move(*created);
}

}  // namespace quroui::channel
