// The interface every chat platform is reached through, the two inbound
// queues a plugin delivers on, and the factory that makes plugins.
//
// The core calls a plugin in one order only: initialize, start, any number
// of sends and edits while it is registered, then stop when it is taken
// out. initialize, start and stop are exclusive: only the plugin's single
// owner calls them, while nobody else holds it. The other operations are
// shared and may overlap (sends for several chats, an edit beside a send);
// an implementation keeps its shared state behind its own locks.
//
// Rules an implementation must keep:
// - A failed initialize sets status error and last_error to the failure's
//   own text, and returns InvalidConfig for a missing credential.
// - A plugin destroyed without stop (a failed enable or restore after a
//   successful initialize) signals its receive loop to end from its
//   destructor; the loop must not go on delivering.
// - A receive loop that ends by itself (never on stop) sets status error
//   and awaits `callbacks.loop_ended(reason)` once, so that the stored row
//   shows the failure.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/queue.h"
#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/error.h"

namespace quroui::channel {

// The answer to an agent's permission question pressed in a chat.
struct ToolConfirmation {
  std::string call_id;
  std::string value;
};

// The answer a pressed "system.confirm" button carries (its callId and
// value parameters, empty when missing), or nothing for any other press
// and for one without a callId.
inline std::optional<ToolConfirmation> tool_confirmation_of(
    std::string_view action, const std::optional<std::map<std::string, std::string>>& params) {
  if (action != "system.confirm" || !params) return std::nullopt;
  const auto call = params->find("callId");
  const auto value = params->find("value");
  ToolConfirmation confirmation{call == params->end() ? "" : call->second,
                                value == params->end() ? "" : value->second};
  if (confirmation.call_id.empty()) return std::nullopt;
  return confirmation;
}

// Room of each inbound queue.
inline constexpr std::size_t kInboundQueueCapacity = 256;

// Where a plugin hands over the messages it takes. With a keeper (the
// core's), each is stored before it is queued, so that the plugin tells its
// platform the message was read (a Telegram offset, an acknowledgement)
// only once it lasts; a message the keeper has taken before is not queued
// again. A full queue makes the send wait; a gone receiver makes it fail
// and the plugin drops the event.
class IncomingSink {
 public:
  using Message = api_types::UnifiedIncomingMessage;
  // Stores the message (setting its intake id); false for a repeat of one
  // taken before.
  using Keeper = std::function<base::Task<bool>(Message&)>;

  IncomingSink() = default;
  // Without a keeper: only queued (tests, and a core without storage).
  IncomingSink(base::QueueSender<Message> queue)  // NOLINT(google-explicit-constructor)
      : queue_(std::move(queue)) {}
  IncomingSink(base::QueueSender<Message> queue, Keeper keeper)
      : queue_(std::move(queue)), keeper_(std::move(keeper)) {}

  // True once the message is queued, or known as a repeat. The sink may
  // go away while the send waits.
  base::Task<bool> send(Message message) const {
    return send_on(queue_, keeper_, std::move(message));
  }

 private:
  static base::Task<bool> send_on(base::QueueSender<Message> queue, Keeper keeper,
                                  Message message) {
    if (keeper && !co_await keeper(message)) co_return true;
    auto sent = co_await queue.send(std::move(message));
    co_return sent.has_value();
  }

  base::QueueSender<Message> queue_;
  Keeper keeper_;
};

struct PluginCallbacks {
  IncomingSink messages;
  base::QueueSender<ToolConfirmation> confirmations;
  // The loop-end report (see the file comment); empty: nobody listens.
  std::function<base::Task<void>(std::string reason)> loop_ended;
  // A credential check's plugin, stopped right after its initialize: a
  // plugin whose platform hands each update to one pending poll starts no
  // receive loop then, since that poll could take an update from the bot
  // that runs beside it and nobody would read it.
  bool check_only = false;
};

class ChannelPlugin {
 public:
  virtual ~ChannelPlugin() = default;

  virtual base::Task<ChannelResult<void>> initialize(api_types::PluginConfig config,
                                                     PluginCallbacks callbacks) = 0;
  virtual base::Task<ChannelResult<void>> start() = 0;
  virtual base::Task<ChannelResult<void>> stop() = 0;
  // The platform's id of the sent message.
  virtual base::Task<ChannelResult<std::string>> send_message(
      std::string chat_id, api_types::UnifiedOutgoingMessage message) = 0;
  virtual base::Task<ChannelResult<void>> edit_message(
      std::string chat_id, std::string message_id, api_types::UnifiedOutgoingMessage message) = 0;
  // Whether `edit_message` can change this sent message; a plugin whose
  // platform sent some messages in a form that cannot be edited says no
  // for those, and the reply then goes out in messages of its own.
  virtual bool can_edit_message(const std::string& /*message_id*/) const { return true; }

  virtual std::size_t active_user_count() const = 0;
  // None before a successful initialize.
  virtual std::optional<api_types::BotInfo> bot_info() const = 0;
  virtual api_types::PluginType plugin_type() const = 0;
  virtual api_types::PluginStatus status() const = 0;
  virtual std::optional<std::string> last_error() const = 0;
};

// A new plugin of the type (status created, no configuration), or nothing
// when the type has no implementation. Shared by the management routes and
// the start-up restore; callable from any thread.
using PluginFactory = std::function<std::unique_ptr<ChannelPlugin>(api_types::PluginType)>;

}  // namespace quroui::channel
