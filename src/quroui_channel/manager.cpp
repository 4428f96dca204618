#include "quroui_channel/manager.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "base/on_strand.h"
#include "base/logging.h"
#include "base/record.h"
#include "quroui_common/timestamp.h"

namespace quroui::channel {

namespace {

constexpr std::string_view kManagerTarget = "quroui_channel::manager";

using api_types::PluginConfig;
using api_types::PluginStatus;
using api_types::PluginType;
using db::models::ChannelPluginRow;
using K = ChannelError::Kind;

ChannelError manager_db_error(db::DbError e) { return ChannelError::database(std::move(e)); }

// Whether a failed restore may pass when tried again: not when the stored
// row itself cannot be used (no implementation, a configuration that does
// not decrypt or read, or that the plugin refuses), only a change by the
// user mends that.
bool restore_may_pass_later(const ChannelError& error) {
  switch (error.kind()) {
    case K::InvalidPluginType:
    case K::InvalidConfig:
    case K::DecryptionFailed:
    case K::Json:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::shared_ptr<ChannelManager> ChannelManager::make(
    std::shared_ptr<db::IChannelRepository> repository,
    std::shared_ptr<realtime::EventBroadcaster> event_bus, Key credential_key,
    IncomingSink message_sender, base::QueueSender<ToolConfirmation> confirmation_sender,
    PluginFactory factory) {
  return std::make_shared<ChannelManager>(Private{}, std::move(repository), std::move(event_bus),
                                          credential_key, std::move(message_sender),
                                          std::move(confirmation_sender), std::move(factory));
}

ChannelManager::ChannelManager(Private, std::shared_ptr<db::IChannelRepository> repository,
                               std::shared_ptr<realtime::EventBroadcaster> event_bus,
                               Key credential_key, IncomingSink message_sender,
                               base::QueueSender<ToolConfirmation> confirmation_sender,
                               PluginFactory factory)
    : repository_(std::move(repository)),
      event_bus_(std::move(event_bus)),
      key_(credential_key),
      message_sender_(std::move(message_sender)),
      confirmation_sender_(std::move(confirmation_sender)),
      factory_(std::move(factory)) {}

// --- registry ----------------------------------------------------------------------

ChannelManager::Shard& ChannelManager::shard_for(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % kShardCount];
}

std::shared_ptr<ChannelPlugin> ChannelManager::find(std::string_view id) const {
  Shard& shard = shard_for(id);
  std::lock_guard lock(shard.mu);
  auto it = shard.plugins.find(std::string(id));
  return it == shard.plugins.end() ? nullptr : it->second;
}

bool ChannelManager::is_running(std::string_view plugin_id) const {
  return find(plugin_id) != nullptr;
}

std::optional<std::string> ChannelManager::live_status(std::string_view id) const {
  auto plugin = find(id);
  if (!plugin) return std::nullopt;
  return std::string(api_types::to_string(plugin->status()));
}

base::Task<void> ChannelManager::register_plugin(std::string id,
                                                 std::shared_ptr<ChannelPlugin> plugin) {
  Shard& shard = shard_for(id);
  std::shared_ptr<ChannelPlugin> replaced;
  {
    auto exclusive = co_await shard.calls.lock();
    std::lock_guard lock(shard.mu);
    auto& slot = shard.plugins[id];
    replaced = std::move(slot);
    slot = std::move(plugin);
  }
  remember_error(id, std::nullopt);
  if (running_listener_) {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, running_listener_(id),
                          boost::asio::detached);
  }
  // Only reachable when a caller outside the per-id lock registered under
  // the same id; the displaced plugin is stopped, not just dropped.
  if (replaced) {
    auto stopped = co_await replaced->stop();
    if (!stopped) {
      base::log::warn(kManagerTarget, "error stopping plugin",
                      {{"plugin_id", id}, {"error", stopped.error().message()}});
    }
  }
}

std::shared_ptr<base::AsyncMutex> ChannelManager::operation_lock(const std::string& id) {
  std::lock_guard lock(operation_locks_mu_);
  auto& slot = operation_locks_[id];
  if (!slot) slot = std::make_shared<base::AsyncMutex>();
  return slot;
}

PluginCallbacks ChannelManager::make_callbacks(const std::string& plugin_id) {
  std::weak_ptr<ChannelManager> weak = weak_from_this();
  return PluginCallbacks{message_sender_, confirmation_sender_,
                         [weak, plugin_id](std::string reason) {
                           return report_loop_end(weak, plugin_id, std::move(reason));
                         }};
}

base::Task<void> ChannelManager::report_loop_end(std::weak_ptr<ChannelManager> manager,
                                                 std::string plugin_id, std::string reason) {
  auto self = manager.lock();
  if (!self) co_return;
  base::log::warn(kManagerTarget, "plugin receive loop ended",
                  {{"plugin_id", plugin_id}, {"error", reason}});
  co_await self->update_plugin_error(plugin_id, std::move(reason));
  co_await self->broadcast_status_change(std::move(plugin_id));
}

base::Task<void> ChannelManager::stop_plugin(std::string plugin_id) {
  Shard& shard = shard_for(plugin_id);
  std::shared_ptr<ChannelPlugin> plugin;
  {
    // Waits for the sends and edits in flight on this shard.
    auto exclusive = co_await shard.calls.lock();
    std::lock_guard lock(shard.mu);
    auto it = shard.plugins.find(plugin_id);
    if (it == shard.plugins.end()) co_return;
    plugin = std::move(it->second);
    shard.plugins.erase(it);
  }
  auto stopped = co_await plugin->stop();
  if (!stopped) {
    base::log::warn(kManagerTarget, "error stopping plugin",
                    {{"plugin_id", plugin_id}, {"error", stopped.error().message()}});
  }
  base::log::debug(kManagerTarget, "plugin stopped", {{"plugin_id", plugin_id}});
}

base::Task<void> ChannelManager::stop_all(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    // The retries' waits end at once; none starts any more.
    std::lock_guard lock(retries_mu_);
    stopping_all_ = true;
    retries_.clear();
  }
  std::vector<std::string> ids;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [id, plugin] : shard.plugins) ids.push_back(id);
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  for (auto& id : ids) {
    auto lock = operation_lock(id);
    boost::asio::steady_timer timer(executor, limit);
    auto stopping = [](std::shared_ptr<ChannelManager> self, std::shared_ptr<base::AsyncMutex> op,
                       std::string plugin_id) -> base::Task<void> {
      auto guard = co_await op->lock();
      co_await self->stop_plugin(std::move(plugin_id));
    };
    auto stop_task = stopping(shared_from_this(), lock, id);
    auto racing =
        base::first_of(std::move(stop_task), timer.async_wait(boost::asio::use_awaitable));
    auto outcome = co_await std::move(racing);
    if (outcome.index() == 1) {
      base::log::warn(kManagerTarget, "plugin stop timed out at shutdown", {{"plugin_id", id}});
    }
  }
}

// --- stored rows and events ----------------------------------------------------------

base::Task<void> ChannelManager::update_plugin_error(std::string plugin_id, std::string error) {
  remember_error(plugin_id, error);
  db::UpdatePluginStatusParams params;
  params.status = std::string(api_types::to_string(PluginStatus::Error));
  auto updating = repository_->update_plugin_status(plugin_id, std::move(params));
  auto updated = co_await std::move(updating);
  if (!updated) {
    base::log::error(kManagerTarget, "failed to update plugin error status in DB",
                     {{"plugin_id", plugin_id},
                      {"db_error", updated.error().message()},
                      {"original_error", error}});
  }
}

base::Task<void> ChannelManager::broadcast_status_change(std::string plugin_id) {
  auto reading = repository_->get_plugin(plugin_id);
  auto row = co_await std::move(reading);
  if (!row) {
    base::log::warn(kManagerTarget, "failed to read plugin for status broadcast",
                    {{"plugin_id", plugin_id}, {"error", row.error().message()}});
    co_return;
  }
  if (!*row) {
    base::log::warn(kManagerTarget, "plugin not found for status broadcast",
                    {{"plugin_id", plugin_id}});
    co_return;
  }
  api_types::PluginStatusChangedPayload payload{
      plugin_id, row_to_status_response(**row, live_status(plugin_id))};
  event_bus_->broadcast(api_types::make_event(kPluginStatusChangedEvent, payload));
}

api_types::PluginStatusResponse ChannelManager::row_to_status_response(
    const ChannelPluginRow& row, std::optional<std::string> live) const {
  api_types::PluginStatusResponse r;
  r.plugin_id = row.id;
  r.type = row.type;
  r.name = row.name;
  r.enabled = row.enabled;
  r.status = live ? std::move(live) : row.status;
  r.last_connected = row.last_connected;
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  // A plugin whose receive loop gave up is still registered, but no
  // longer connected; it says why.
  if (const auto plugin = find(row.id)) {
    r.connected = plugin->status() != PluginStatus::Error;
    if (!r.connected) r.last_error = plugin->last_error();
  } else if (row.status == api_types::to_string(PluginStatus::Error)) {
    // A plugin that failed to start is not registered: its reason is kept
    // here.
    r.last_error = remembered_error(row.id);
  }
  r.has_token = !row.config.empty();
  return r;
}

std::string_view ChannelManager::default_plugin_name(PluginType type) {
  switch (type) {
    case PluginType::Telegram:
      return "Telegram Bot";
    case PluginType::Lark:
      return "Lark Bot";
    case PluginType::Dingtalk:
      return "DingTalk Bot";
    case PluginType::Weixin:
      return "WeChat Bot";
    case PluginType::Slack:
      return "Slack Bot";
    case PluginType::Discord:
      return "Discord Bot";
  }
  return "Bot";
}

base::Task<ChannelResult<std::vector<api_types::PluginStatusResponse>>>
ChannelManager::get_plugin_status() {
  auto reading = repository_->get_all_plugins();
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(manager_db_error(std::move(rows.error())));
  std::vector<api_types::PluginStatusResponse> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row_to_status_response(row, live_status(row.id)));
  co_return out;
}

ChannelResult<std::string> ChannelManager::encrypt_config(const PluginConfig& config) const {
  const std::string text = base::write_json(config);
  auto sealed = common::encrypt_string(text, key_);
  if (!sealed)
    return std::unexpected(ChannelError::make(K::EncryptionFailed, sealed.error().message()));
  return std::move(*sealed);
}

base::Task<ChannelResult<void>> ChannelManager::initialize_and_start(ChannelPlugin& plugin,
                                                                     PluginConfig config,
                                                                     PluginCallbacks callbacks) {
  auto initialized = co_await plugin.initialize(std::move(config), std::move(callbacks));
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  auto started = co_await plugin.start();
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return ChannelResult<void>{};
}

// --- enable, disable, test ---------------------------------------------------------

base::Task<ChannelResult<void>> ChannelManager::enable_plugin(std::string plugin_id,
                                                              base::Json config) {
  auto op = operation_lock(plugin_id);
  auto guard = co_await op->lock();
  cancel_restore_retry(plugin_id);
  co_return co_await enable_locked(std::move(plugin_id), std::move(config));
}

base::Task<ChannelResult<void>> ChannelManager::enable_locked(std::string plugin_id,
                                                              base::Json config_value) {
  auto type = api_types::plugin_type_from_str(plugin_id);
  if (!type) co_return std::unexpected(ChannelError::make(K::InvalidPluginType, plugin_id));
  auto config = base::read_value<PluginConfig>(config_value);
  if (!config) {
    co_return std::unexpected(ChannelError::make(
        K::InvalidConfig, fmt::format("Invalid config: {}", config.error().message)));
  }
  co_await stop_plugin(plugin_id);
  auto sealed = encrypt_config(*config);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  const std::int64_t now = common::now_ms();
  ChannelPluginRow row{plugin_id,
                       std::string(api_types::to_string(*type)),
                       std::string(default_plugin_name(*type)),
                       true,
                       std::move(*sealed),
                       std::string(api_types::to_string(PluginStatus::Created)),
                       std::nullopt,
                       now,
                       now};
  auto upserting = repository_->upsert_plugin(std::move(row));
  auto stored = co_await std::move(upserting);
  if (!stored) co_return std::unexpected(manager_db_error(std::move(stored.error())));

  std::shared_ptr<ChannelPlugin> plugin = factory_ ? factory_(*type) : nullptr;
  if (!plugin)
    co_return std::unexpected(ChannelError::no_implementation(api_types::to_string(*type)));

  auto running =
      co_await initialize_and_start(*plugin, std::move(*config), make_callbacks(plugin_id));
  if (!running) {
    co_await update_plugin_error(plugin_id, running.error().message());
    co_await broadcast_status_change(plugin_id);
    co_return std::unexpected(std::move(running.error()));
  }
  db::UpdatePluginStatusParams params;
  params.status = std::string(api_types::to_string(PluginStatus::Running));
  params.last_connected = common::now_ms();
  auto updating = repository_->update_plugin_status(plugin_id, std::move(params));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(manager_db_error(std::move(updated.error())));
  co_await register_plugin(plugin_id, std::move(plugin));
  base::log::info(kManagerTarget, "plugin enabled and started", {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> ChannelManager::enable_extension_plugin(std::string plugin_id,
                                                                        std::string name,
                                                                        PluginConfig config) {
  auto op = operation_lock(plugin_id);
  auto guard = co_await op->lock();
  cancel_restore_retry(plugin_id);
  co_await stop_plugin(plugin_id);
  auto sealed = encrypt_config(config);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const std::int64_t now = common::now_ms();
  auto reading = repository_->get_plugin(plugin_id);
  auto existing = co_await std::move(reading);
  if (!existing) co_return std::unexpected(manager_db_error(std::move(existing.error())));
  ChannelPluginRow row{plugin_id,
                       plugin_id,
                       std::move(name),
                       true,
                       std::move(*sealed),
                       std::string(api_types::to_string(PluginStatus::Stopped)),
                       *existing ? (*existing)->last_connected : std::nullopt,
                       *existing ? (*existing)->created_at : now,
                       now};
  auto upserting = repository_->upsert_plugin(std::move(row));
  auto stored = co_await std::move(upserting);
  if (!stored) co_return std::unexpected(manager_db_error(std::move(stored.error())));
  base::log::info(kManagerTarget, "extension plugin enabled (metadata-only mode)",
                  {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<void>> ChannelManager::disable_plugin(std::string plugin_id) {
  auto op = operation_lock(plugin_id);
  auto guard = co_await op->lock();
  cancel_restore_retry(plugin_id);
  co_await stop_plugin(plugin_id);
  remember_error(plugin_id, std::nullopt);
  db::UpdatePluginStatusParams params;
  params.status = std::string(api_types::to_string(PluginStatus::Stopped));
  params.enabled = false;
  auto updating = repository_->update_plugin_status(plugin_id, std::move(params));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(manager_db_error(std::move(updated.error())));
  base::log::info(kManagerTarget, "plugin disabled", {{"plugin_id", plugin_id}});
  co_await broadcast_status_change(plugin_id);
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<std::optional<std::string>>> ChannelManager::test_plugin(
    std::string plugin_id, PluginConfig config) {
  auto type = api_types::plugin_type_from_str(plugin_id);
  if (!type) co_return std::unexpected(ChannelError::make(K::InvalidPluginType, plugin_id));
  auto op = operation_lock(plugin_id);
  auto guard = co_await op->lock();
  std::unique_ptr<ChannelPlugin> plugin = factory_ ? factory_(*type) : nullptr;
  if (!plugin)
    co_return std::unexpected(ChannelError::no_implementation(api_types::to_string(*type)));
  // Nothing reads these queues: a loop the plugin starts cannot deliver
  // into the real ones.
  auto messages = base::bounded_queue<api_types::UnifiedIncomingMessage>(1);
  auto confirmations = base::bounded_queue<ToolConfirmation>(1);
  PluginCallbacks callbacks{messages.sender, confirmations.sender, {}, true};
  auto initialized = co_await plugin->initialize(std::move(config), std::move(callbacks));
  std::optional<std::string> username;
  if (initialized) {
    if (auto info = plugin->bot_info()) username = info->username;
  }
  // A plugin that launches its loop in initialize must not keep it running.
  auto stopped = co_await plugin->stop();
  if (!stopped) {
    base::log::warn(kManagerTarget, "error stopping plugin",
                    {{"plugin_id", plugin_id}, {"error", stopped.error().message()}});
  }
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  base::log::debug(kManagerTarget, "plugin credential test successful", {{"plugin_id", plugin_id}});
  co_return username;
}

// --- restore -----------------------------------------------------------------------

base::Task<ChannelResult<void>> ChannelManager::restore_plugins() {
  auto reading = repository_->get_all_plugins();
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(manager_db_error(std::move(rows.error())));
  std::vector<ChannelPluginRow> enabled;
  for (auto& row : *rows) {
    if (row.enabled) enabled.push_back(std::move(row));
  }
  if (enabled.empty()) {
    base::log::debug(kManagerTarget, "no enabled plugins to restore");
    co_return ChannelResult<void>{};
  }
  base::log::info(kManagerTarget, "restoring enabled plugins", {{"count", enabled.size()}});
  const auto executor = co_await boost::asio::this_coro::executor;
  for (auto& row : enabled) {
    if (!api_types::plugin_type_from_str(row.type)) {
      base::log::info(kManagerTarget,
                      "skipping extension plugin runtime restore; metadata-only mode",
                      {{"plugin_id", row.id}, {"plugin_type", row.type}});
      continue;
    }
    const std::string id = row.id;
    auto op = operation_lock(id);
    auto guard = co_await op->lock();
    if (!co_await restore_current_row(id, std::nullopt)) schedule_restore_retry(executor, id);
  }
  co_return ChannelResult<void>{};
}

base::Task<bool> ChannelManager::restore_current_row(const std::string& id,
                                                     std::optional<base::Watch<bool>> cancelled) {
  // An enable, disable or re-enable that came in since the rows were read
  // wins: restoring the row read before it would start a second instance
  // beside the user's (and stop theirs), or start one they disabled, and
  // a long poll of the replaced instance still under way could take an
  // update that nobody then reads.
  if (is_running(id)) {
    base::log::debug(kManagerTarget, "plugin already running; not restored", {{"plugin_id", id}});
    co_return true;
  }
  auto rereading = repository_->get_plugin(id);
  auto current = co_await std::move(rereading);
  if (current && (!*current || !(*current)->enabled)) co_return true;
  auto restored =
      current ? co_await restore_single_plugin(std::move(**current), std::move(cancelled))
              : ChannelResult<bool>(std::unexpected(manager_db_error(std::move(current.error()))));
  if (restored) co_return true;
  const std::string error = restored.error().message();
  const bool again = restore_may_pass_later(restored.error());
  base::log::warn(kManagerTarget, "failed to restore plugin, marking as error",
                  {{"plugin_id", id}, {"error", error}, {"tried_again", again}});
  co_await update_plugin_error(id, error);
  co_await broadcast_status_change(id);
  co_return !again;
}

void ChannelManager::schedule_restore_retry(const boost::asio::any_io_executor& executor,
                                            const std::string& id) {
  auto [publisher, cancelled] = base::make_watch<bool>();
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(retries_mu_);
    if (stopping_all_) return;
    serial = ++next_retry_serial_;
    retries_.insert_or_assign(id, RestoreRetry{std::move(publisher), serial});
  }
  boost::asio::co_spawn(
      executor,
      retry_restore(weak_from_this(), id, serial, std::move(cancelled), restore_retry_policy_),
      boost::asio::detached);
}

void ChannelManager::cancel_restore_retry(std::string_view id) {
  std::optional<RestoreRetry> ended;
  {
    std::lock_guard lock(retries_mu_);
    auto it = retries_.find(id);
    if (it == retries_.end()) return;
    ended = std::move(it->second);
    retries_.erase(it);
  }
  base::log::debug(kManagerTarget, "plugin restore retry ended", {{"plugin_id", std::string(id)}});
}

base::Task<void> ChannelManager::retry_restore(std::weak_ptr<ChannelManager> manager,
                                               std::string id, std::uint64_t serial,
                                               base::Watch<bool> cancelled,
                                               ReconnectPolicy policy) {
  const ReconnectSleeper sleep = shutdown_aware_sleeper(cancelled);
  for (std::uint32_t failures = 1;; ++failures) {
    // The wait holds no reference to the manager: a retry never keeps it.
    if (!co_await sleep(reconnect_delay(failures, policy))) co_return;
    auto self = manager.lock();
    if (!self) co_return;
    auto op = self->operation_lock(id);
    auto guard = co_await op->lock();
    // An enable or disable that held the lock before this try took over.
    if (cancelled.settled()) co_return;
    base::log::info(kManagerTarget, "trying to restore plugin again",
                    {{"plugin_id", id}, {"attempt", static_cast<std::int64_t>(failures + 1)}});
    if (co_await self->restore_current_row(id, cancelled)) {
      std::lock_guard lock(self->retries_mu_);
      auto it = self->retries_.find(id);
      if (it != self->retries_.end() && it->second.serial == serial) self->retries_.erase(it);
      co_return;
    }
  }
}

base::Task<ChannelResult<bool>> ChannelManager::restore_single_plugin(
    ChannelPluginRow row, std::optional<base::Watch<bool>> cancelled) {
  auto type = api_types::plugin_type_from_str(row.type);
  if (!type) co_return std::unexpected(ChannelError::make(K::InvalidPluginType, row.type));
  auto plain = common::decrypt_string(row.config, key_);
  if (!plain) {
    co_return std::unexpected(ChannelError::make(K::DecryptionFailed, plain.error().message()));
  }
  auto config = base::read_json<PluginConfig>(*plain);
  if (!config) co_return std::unexpected(ChannelError::make(K::Json, config.error().message));
  std::shared_ptr<ChannelPlugin> plugin = factory_ ? factory_(*type) : nullptr;
  if (!plugin)
    co_return std::unexpected(ChannelError::no_implementation(api_types::to_string(*type)));
  auto starting = initialize_and_start(*plugin, std::move(*config), make_callbacks(row.id));
  ChannelResult<void> running;
  if (cancelled) {
    // A platform that holds the connection must not delay a disable or the
    // shutdown: the start is abandoned (the plugin dropped without stop).
    auto raced = co_await base::first_of(std::move(starting), cancelled->wait());
    if (raced.index() == 1) co_return false;
    running = std::move(std::get<0>(raced));
  } else {
    running = co_await std::move(starting);
  }
  if (!running) co_return std::unexpected(std::move(running.error()));
  db::UpdatePluginStatusParams params;
  params.status = std::string(api_types::to_string(PluginStatus::Running));
  params.last_connected = common::now_ms();
  auto updating = repository_->update_plugin_status(row.id, std::move(params));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(manager_db_error(std::move(updated.error())));
  co_await register_plugin(row.id, std::move(plugin));
  base::log::info(kManagerTarget, "plugin restored", {{"plugin_id", row.id}});
  co_await broadcast_status_change(row.id);
  co_return true;
}

// --- remembered errors -------------------------------------------------------------

void ChannelManager::remember_error(std::string_view id, std::optional<std::string> error) {
  std::lock_guard lock(errors_mu_);
  if (error) {
    errors_.insert_or_assign(std::string(id), std::move(*error));
  } else if (auto it = errors_.find(id); it != errors_.end()) {
    errors_.erase(it);
  }
}

std::optional<std::string> ChannelManager::remembered_error(std::string_view id) const {
  std::lock_guard lock(errors_mu_);
  auto it = errors_.find(id);
  if (it == errors_.end()) return std::nullopt;
  return it->second;
}

// --- sender ------------------------------------------------------------------------

base::Task<ChannelResult<std::string>> ChannelManager::send_message(
    std::string plugin_id, std::string chat_id, api_types::UnifiedOutgoingMessage message) {
  Shard& shard = shard_for(plugin_id);
  auto shared = co_await shard.calls.lock_shared();
  auto plugin = find(plugin_id);
  if (!plugin) co_return std::unexpected(ChannelError::make(K::PluginNotFound, plugin_id));
  co_return co_await plugin->send_message(std::move(chat_id), std::move(message));
}

base::Task<ChannelResult<void>> ChannelManager::edit_message(
    std::string plugin_id, std::string chat_id, std::string message_id,
    api_types::UnifiedOutgoingMessage message) {
  Shard& shard = shard_for(plugin_id);
  auto shared = co_await shard.calls.lock_shared();
  auto plugin = find(plugin_id);
  if (!plugin) co_return std::unexpected(ChannelError::make(K::PluginNotFound, plugin_id));
  co_return co_await plugin->edit_message(std::move(chat_id), std::move(message_id),
                                          std::move(message));
}

bool ChannelManager::can_edit_message(const std::string& plugin_id,
                                      const std::string& message_id) const {
  auto plugin = find(plugin_id);
  return !plugin || plugin->can_edit_message(message_id);
}

}  // namespace quroui::channel
