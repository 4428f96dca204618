// The chat-channel core as the serve start-up assembles it: the two inbound
// queues (their receivers wait here for the orchestrator, which must be
// running before the restore is scheduled), the manager holding their
// senders, the services, and the user every channel conversation belongs to.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/queue.h"
#include "quroui_channel/action.h"
#include "quroui_channel/channel_settings.h"
#include "quroui_channel/manager.h"
#include "quroui_channel/message_service.h"
#include "quroui_channel/orchestrator.h"
#include "quroui_channel/pairing.h"
#include "quroui_channel/session.h"
#include "quroui_channel/state.h"
#include "quroui_db/database.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::channel {

// The agent type "agent.select" picks without a parameter.
inline constexpr std::string_view kDefaultChannelAgentType = "acp";
// The channel user when the user store has no system user.
inline constexpr std::string_view kFallbackChannelUserId = "system_default_user";

struct ChannelCore {
  base::QueueReceiver<api_types::UnifiedIncomingMessage> message_receiver;
  base::QueueReceiver<ToolConfirmation> confirmation_receiver;
  std::shared_ptr<db::IChannelRepository> repository;
  std::shared_ptr<ChannelManager> manager;
  std::shared_ptr<PairingService> pairing;
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<ChannelSettingsService> settings;
  std::shared_ptr<ActionExecutor> executor;
  std::shared_ptr<ChannelMessageService> message_service;
  // Over the services above; its run is spawned by
  // spawn_channel_orchestrator, its waiting chats taken up as their
  // plugins come up (the manager's running listener).
  ChannelOrchestrator orchestrator;
  std::string channel_user_id;
};

// Everything over SQLite repositories on `database`, with the built-in
// plugin factory; chat texts reach the agents through `conversations`.
std::shared_ptr<ChannelCore> build_channel_core(
    const db::Database& database, std::shared_ptr<realtime::EventBroadcaster> event_bus,
    std::array<std::uint8_t, common::kEncryptionKeyLength> credential_key,
    std::string channel_user_id, std::shared_ptr<ChannelConversationPort> conversations);

// Spawns the orchestrator over the core's inbound queues (taken out of the
// core; call once) as a detached task of `executor`'s. Call it before the
// restore, so the consumer exists before any plugin can produce.
void spawn_channel_orchestrator(const boost::asio::any_io_executor& executor, ChannelCore& core);

// The route state over the core and the extension contributions.
ChannelRouterState channel_router_state(const ChannelCore& core,
                                        ChannelPluginContributions extension_plugins);

// Restores the enabled plugins; a failure to read them is logged as
// degraded ("BOOTSTRAP_DEGRADED_CHANNEL_RESTORE", stage "channel.restore")
// and the server goes on. Then the replies a kill of the server cut short
// get the note a stop writes (read before the restore, written once their
// plugin runs). The chats whose messages waited through the restart are
// taken up by the manager's running listener (set in build_channel_core)
// as each plugin comes up, also at a later retry.
base::Task<void> restore_channel_plugins(std::shared_ptr<ChannelCore> core);

}  // namespace quroui::channel
