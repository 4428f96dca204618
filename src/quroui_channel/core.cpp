#include "quroui_channel/core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_channel/plugins/factory.h"
#include "quroui_db/repository/client_preference_repository.h"

namespace quroui::channel {

namespace {

// A plain coroutine with owned arguments, so that its frame does not point
// into the listener that made it.
base::Task<void> resume_chats_of(std::weak_ptr<ChannelCore> weak, std::string plugin_id) {
  auto owner = weak.lock();
  if (!owner) co_return;
  auto orchestrator = owner->orchestrator;
  owner.reset();
  co_await resume_waiting_turns(std::move(orchestrator),
                                [id = std::move(plugin_id)](api_types::PluginType platform) {
                                  return base::wire_name(platform) == id;
                                });
}

}  // namespace

std::shared_ptr<ChannelCore> build_channel_core(
    const db::Database& database, std::shared_ptr<realtime::EventBroadcaster> event_bus,
    std::array<std::uint8_t, common::kEncryptionKeyLength> credential_key,
    std::string channel_user_id, std::shared_ptr<ChannelConversationPort> conversations) {
  auto messages = base::bounded_queue<api_types::UnifiedIncomingMessage>(kInboundQueueCapacity);
  auto confirmations = base::bounded_queue<ToolConfirmation>(kInboundQueueCapacity);
  auto core = std::make_shared<ChannelCore>();
  core->repository = std::make_shared<db::SqliteChannelRepository>(database);
  auto intake = std::make_shared<ChannelIntake>(core->repository);
  // Each message is stored before the plugin tells its platform it was read.
  IncomingSink sink(
      std::move(messages.sender),
      [intake](api_types::UnifiedIncomingMessage& message) { return intake->keep(message); });
  core->manager = ChannelManager::make(core->repository, event_bus, credential_key, std::move(sink),
                                       std::move(confirmations.sender), plugins::create_plugin);
  core->message_receiver = std::move(messages.receiver);
  core->confirmation_receiver = std::move(confirmations.receiver);
  core->pairing = std::make_shared<PairingService>(core->repository, event_bus);
  core->sessions = std::make_shared<SessionManager>(core->repository);
  core->settings = std::make_shared<ChannelSettingsService>(
      std::make_shared<db::SqliteClientPreferenceRepository>(database));
  core->executor = std::make_shared<ActionExecutor>(core->pairing, core->sessions, core->settings,
                                                    std::string(kDefaultChannelAgentType));
  core->message_service = std::make_shared<ChannelMessageService>(std::move(conversations),
                                                                  core->settings, core->sessions);
  core->orchestrator = ChannelOrchestrator{
      .action_executor = core->executor,
      .message_service = core->message_service,
      .session_manager = core->sessions,
      .sender = core->manager,
      .turns = std::make_shared<ChatTurns>(core->repository),
      .intake = std::move(intake),
      .deliverable =
          [manager = std::weak_ptr<ChannelManager>(core->manager)](api_types::PluginType platform) {
            const auto running = manager.lock();
            return running && running->is_running(base::wire_name(platform));
          },
      .open_replies = std::make_shared<OpenReplies>(core->repository),
  };
  core->channel_user_id = std::move(channel_user_id);
  // Chats whose messages waited (through a restart, or while the plugin
  // could not start) are taken up whenever their platform's plugin comes
  // up: at the restore, at a later retry of it, or at an enable. A weak
  // reference: the core owns the manager that holds this.
  core->manager->set_running_listener(
      [weak = std::weak_ptr<ChannelCore>(core)](std::string plugin_id) {
        return resume_chats_of(weak, std::move(plugin_id));
      });
  return core;
}

ChannelRouterState channel_router_state(const ChannelCore& core,
                                        ChannelPluginContributions extension_plugins) {
  return ChannelRouterState{std::move(extension_plugins), core.manager, core.pairing, core.sessions,
                            core.repository};
}

void spawn_channel_orchestrator(const boost::asio::any_io_executor& executor, ChannelCore& core) {
  boost::asio::co_spawn(
      executor,
      run_channel_orchestrator(core.orchestrator, std::move(core.message_receiver),
                               std::move(core.confirmation_receiver)),
      boost::asio::detached);
}

base::Task<void> restore_channel_plugins(std::shared_ptr<ChannelCore> core) {
  auto cut = co_await core->orchestrator.open_replies->left_open();
  auto restored = co_await core->manager->restore_plugins();
  if (!restored) {
    base::log::warn("quroui_app::bootstrap", "failed to restore channel plugins",
                    {{"code", "BOOTSTRAP_DEGRADED_CHANNEL_RESTORE"},
                     {"stage", "channel.restore"},
                     {"error", restored.error().message()}});
  }
  // Apart from the turns taken up below: a note waiting out a flood wait
  // holds none of them back.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        core->orchestrator.open_replies->close_cut_replies(
                            std::move(cut), core->manager,
                            [manager = core->manager](const std::string& plugin_id) {
                              return manager->is_running(plugin_id);
                            }),
                        boost::asio::detached);
}

}  // namespace quroui::channel
