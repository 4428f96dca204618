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
// - A restore that failed is tried again in the background, each try under
//   the plugin's per-id lock; an enable or disable of the id ends the
//   retrying for good (the user's choice takes over), and so does stop_all.
//
// A plugin whose initialize or start fails is destroyed without stop (its
// destructor ends its loop, plugin.h); the plugin of a credential test is
// stopped before it is discarded. A receive loop that ends by itself is
// recorded as "error" and broadcast.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "base/watch.h"
#include "quroui_channel/backoff.h"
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
  // other; a plugin that fails is stored as "error" with its reason and
  // broadcast, the others go on, and the failed one is tried again in the
  // background (restore_retry_policy) until it runs, the user enables or
  // disables it, or stop_all. Fails only when the rows cannot be read.
  base::Task<ChannelResult<void>> restore_plugins();

  // A platform that cannot be reached at start may come back at any time
  // (the network, the platform's own outage): 1 s doubling to 5 min, never
  // giving up.
  static constexpr ReconnectPolicy kRestoreRetryPolicy{
      .base = std::chrono::seconds(1), .cap = std::chrono::minutes(5), .max_failures = 0};
  // The waits between restore tries: kRestoreRetryPolicy under the
  // back-off cap setting unless set otherwise. Set before restore_plugins.
  void set_restore_retry_policy(ReconnectPolicy policy) { restore_retry_policy_ = policy; }

  // Called, spawned beside the manager and not awaited, each time a plugin
  // is registered running (a restore, one of its retries, an enable), with
  // its id. Set before anything is enabled or restored.
  void set_running_listener(std::function<base::Task<void>(std::string plugin_id)> listener) {
    running_listener_ = std::move(listener);
  }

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
  // `cancelled`, when given, is raced against the plugin's start: a retry
  // the user or the shutdown took over starts nothing (false).
  base::Task<ChannelResult<bool>> restore_single_plugin(
      db::models::ChannelPluginRow row, std::optional<base::Watch<bool>> cancelled = std::nullopt);
  // Rereads the row and restores it when it is still enabled and nothing
  // runs under its id; a failure is stored and broadcast. True when
  // nothing is left to try again (it runs, it is no longer wanted, or it
  // failed in a way no later try mends). Under the per-id lock.
  base::Task<bool> restore_current_row(const std::string& id,
                                       std::optional<base::Watch<bool>> cancelled);
  void schedule_restore_retry(const boost::asio::any_io_executor& executor, const std::string& id);
  // Ends the retrying of `id`'s restore: its wait settles at once.
  void cancel_restore_retry(std::string_view id);
  static base::Task<void> retry_restore(std::weak_ptr<ChannelManager> manager, std::string id,
                                        std::uint64_t serial, base::Watch<bool> cancelled,
                                        ReconnectPolicy policy);
  void remember_error(std::string_view id, std::optional<std::string> error);
  std::optional<std::string> remembered_error(std::string_view id) const;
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

  ReconnectPolicy restore_retry_policy_ = with_backoff_cap_setting(kRestoreRetryPolicy);
  std::function<base::Task<void>(std::string)> running_listener_;
  // One entry per restore being retried; dropping its publisher settles the
  // retry's watch, which ends the retry's wait at once.
  struct RestoreRetry {
    base::WatchPublisher<bool> cancel;
    std::uint64_t serial = 0;
  };
  std::mutex retries_mu_;
  std::map<std::string, RestoreRetry, std::less<>> retries_;
  std::uint64_t next_retry_serial_ = 0;
  bool stopping_all_ = false;
  // Why each plugin last failed to start or stopped working, for the status
  // of a plugin that is not registered (a failed restore or enable): the
  // stored row only says "error".
  mutable std::mutex errors_mu_;
  std::map<std::string, std::string, std::less<>> errors_;
};

}  // namespace quroui::channel
