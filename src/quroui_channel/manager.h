// ChannelManager owns the running chat plugins: a registry keyed by plugin
// id, the start, stop and failure bookkeeping of the stored plugin rows,
// the "channel.plugin-status-changed" events, the status report of every
// stored plugin, the start-up restore, and the outbound ChannelSender.
//
// Serialisation rules:
// - enable, disable, test and the restore of one plugin id run one at a
//   time (a per-id lock held across the whole operation), so two
//   concurrent enables of one id leave exactly one plugin registered.
// - A plugin's stop never runs while a send or edit is in flight on it:
//   sends and edits hold their registry shard's lock shared across the
//   plugin call, and removal takes it exclusively. A slow platform call
//   therefore delays the removal of plugins sharing its shard.
// - Repository calls and broadcasts are made without any registry lock.
//
// A plugin whose initialize or start fails is destroyed without stop (its
// destructor ends its loop, plugin.h); the plugin of a credential test is
// stopped before it is discarded. A receive loop that ends by itself is
// recorded as "error" and broadcast.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.h"
#include "base/json.h"
#include "base/rw_lock.h"
#include "quroui_channel/plugin.h"
#include "quroui_channel/sender.h"
#include "quroui_common/crypto.h"
#include "quroui_db/repository/channel_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::channel {

inline constexpr std::string_view kPluginStatusChangedEvent = "channel.plugin-status-changed";

class ChannelManager final : public ChannelSender,
                             public std::enable_shared_from_this<ChannelManager> {
  struct Private {};

 public:
  using Key = std::array<std::uint8_t, common::kEncryptionKeyLength>;

  // An empty registry. The two senders belong to the orchestrator's inbound
  // queues; every started plugin gets copies of them.
  static std::shared_ptr<ChannelManager> make(
      std::shared_ptr<db::IChannelRepository> repository,
      std::shared_ptr<realtime::EventBroadcaster> event_bus, Key credential_key,
      IncomingSink message_sender, base::QueueSender<ToolConfirmation> confirmation_sender,
      PluginFactory factory);
  ChannelManager(Private, std::shared_ptr<db::IChannelRepository> repository,
                 std::shared_ptr<realtime::EventBroadcaster> event_bus, Key credential_key,
                 IncomingSink message_sender,
                 base::QueueSender<ToolConfirmation> confirmation_sender, PluginFactory factory);

  // Stores the configuration (encrypted) as an enabled "created" row, then
  // makes, initializes and starts the plugin and records it "running".
  // InvalidPluginType (the id) for an unknown type, before anything is
  // stored; InvalidConfig "Invalid config: {reader's text}"; the factory's
  // refusal "No implementation for {type}" after the row is stored; a
  // failed initialize or start is recorded as "error" and broadcast.
  base::Task<ChannelResult<void>> enable_plugin(std::string plugin_id, base::Json config);
  // Stores a metadata-only row ("stopped", enabled) for an extension's
  // plugin; nothing is started.
  base::Task<ChannelResult<void>> enable_extension_plugin(std::string plugin_id, std::string name,
                                                          api_types::PluginConfig config);
  // Stops the plugin and stores "stopped", disabled; the repository's
  // not-found error when there is no row.
  base::Task<ChannelResult<void>> disable_plugin(std::string plugin_id);
  // Initializes a throw-away plugin with `config`: the bot's user name when
  // it knows one. Nothing is stored, registered or broadcast.
  base::Task<ChannelResult<std::optional<std::string>>> test_plugin(std::string plugin_id,
                                                                    api_types::PluginConfig config);

  // Takes the plugin out of the registry and stops it; nothing when none
  // runs. Never fails. Callers outside this class are not serialised with
  // enable and disable.
  base::Task<void> stop_plugin(std::string plugin_id);
  // Stores status "error"; a database failure is only logged.
  base::Task<void> update_plugin_error(std::string plugin_id, std::string error);
  // Sends "channel.plugin-status-changed" for the stored row; a missing row
  // or a database failure is only logged.
  base::Task<void> broadcast_status_change(std::string plugin_id);

  // One report per stored plugin, in the repository's order.
  base::Task<ChannelResult<std::vector<api_types::PluginStatusResponse>>> get_plugin_status();
  api_types::PluginStatusResponse row_to_status_response(
      const db::models::ChannelPluginRow& row, std::optional<std::string> live_status) const;
  static std::string_view default_plugin_name(api_types::PluginType type);

  // Starts every enabled built-in plugin from its stored row, one after the
  // other; a plugin that fails is stored as "error" and broadcast, and the
  // others go on. Fails only when the rows cannot be read.
  base::Task<ChannelResult<void>> restore_plugins();

  // Stops every registered plugin, each stop given at most `limit` (a stop
  // that overruns is abandoned with a warning). For the serve shutdown.
  base::Task<void> stop_all(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Whether a plugin of that id is registered.
  bool is_running(std::string_view plugin_id) const;

  base::Task<ChannelResult<std::string>> send_message(
      std::string plugin_id, std::string chat_id,
      api_types::UnifiedOutgoingMessage message) override;
  base::Task<ChannelResult<void>> edit_message(std::string plugin_id, std::string chat_id,
                                               std::string message_id,
                                               api_types::UnifiedOutgoingMessage message) override;
  bool can_edit_message(const std::string& plugin_id, const std::string& message_id) const override;

 private:
  static constexpr std::size_t kShardCount = 16;
  struct Shard {
    // Shared across a plugin call, exclusive for insert and removal.
    base::AsyncSharedMutex calls;
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<ChannelPlugin>> plugins;
  };

  Shard& shard_for(std::string_view id) const;
  std::shared_ptr<ChannelPlugin> find(std::string_view id) const;
  std::optional<std::string> live_status(std::string_view id) const;
  base::Task<void> register_plugin(std::string id, std::shared_ptr<ChannelPlugin> plugin);
  std::shared_ptr<base::AsyncMutex> operation_lock(const std::string& id);
  PluginCallbacks make_callbacks(const std::string& plugin_id);
  static base::Task<void> report_loop_end(std::weak_ptr<ChannelManager> manager,
                                          std::string plugin_id, std::string reason);
  base::Task<ChannelResult<void>> enable_locked(std::string plugin_id, base::Json config);
  base::Task<ChannelResult<void>> restore_single_plugin(db::models::ChannelPluginRow row);
  base::Task<ChannelResult<void>> initialize_and_start(ChannelPlugin& plugin,
                                                       api_types::PluginConfig config,
                                                       PluginCallbacks callbacks);
  ChannelResult<std::string> encrypt_config(const api_types::PluginConfig& config) const;

  std::shared_ptr<db::IChannelRepository> repository_;
  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  Key key_;
  IncomingSink message_sender_;
  base::QueueSender<ToolConfirmation> confirmation_sender_;
  PluginFactory factory_;
  mutable std::array<Shard, kShardCount> shards_;
  std::mutex operation_locks_mu_;
  std::map<std::string, std::shared_ptr<base::AsyncMutex>, std::less<>> operation_locks_;
};

}  // namespace quroui::channel
