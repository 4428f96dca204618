// The one way the core posts and edits chat messages: addressed by plugin
// id (a built-in plugin's id is its platform's wire name). Implemented by
// ChannelManager.
#pragma once

#include <string>

#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/error.h"

namespace quroui::channel {

class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  // The platform's id of the new message; PluginNotFound (the plugin id)
  // when no plugin of that id runs.
  virtual base::Task<ChannelResult<std::string>> send_message(
      std::string plugin_id, std::string chat_id, api_types::UnifiedOutgoingMessage message) = 0;
  virtual base::Task<ChannelResult<void>> edit_message(
      std::string plugin_id, std::string chat_id, std::string message_id,
      api_types::UnifiedOutgoingMessage message) = 0;
  // Whether the plugin can edit that sent message (ChannelPlugin's
  // `can_edit_message`); true when no plugin of that id runs, since the
  // edit then fails on its own.
  virtual bool can_edit_message(const std::string& /*plugin_id*/,
                                const std::string& /*message_id*/) const {
    return true;
  }
};

}  // namespace quroui::channel
