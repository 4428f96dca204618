// OpenReplies keeps, in `channel_open_replies`, the chat replies whose end
// has not reached the chat yet: the message each is shown in. A stop of the
// server ends every running agent, and each relay writes that end into its
// reply; a kill (SIGKILL, a crash, a power cut) ends them without a word,
// and the reply would stay cut off in the chat as if the agent were still
// at it. What is left of this table at the next start are those replies:
// close_cut_replies writes the stop's note into each.
//
// Rows are written when the reply's editable message is open and removed
// when its last version was delivered; the streaming edits between change
// nothing here (the note replaces the message's text, so what it showed is
// not needed).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_channel/clock.h"
#include "quroui_channel/sender.h"
#include "quroui_db/repository/channel_repository.h"

namespace quroui::channel {

class OpenReplies {
 public:
  explicit OpenReplies(std::shared_ptr<db::IChannelRepository> repository,
                       ChannelClock clock = system_channel_clock());

  // A failure to write is logged: the reply goes on, only its note after a
  // kill is lost.
  base::Task<void> opened(std::string plugin_id, std::string chat_id, std::string message_id);
  base::Task<void> closed(std::string plugin_id, std::string chat_id, std::string message_id);

  // The replies left open when the server ran before: read before any
  // plugin runs, so that none of this run's replies is among them. None
  // when the table cannot be read (logged).
  base::Task<std::vector<db::models::OpenReplyRow>> left_open();

  // Writes the stop's note into each of `cut` whose plugin `running` says
  // runs, delivered as a reply's last version is (until taken), and
  // removes its row; rows of other plugins stay for a later start.
  // Returns once every note is delivered or refused.
  base::Task<void> close_cut_replies(std::vector<db::models::OpenReplyRow> cut,
                                     std::shared_ptr<ChannelSender> sender,
                                     std::function<bool(const std::string& plugin_id)> running);

 private:
  std::shared_ptr<db::IChannelRepository> repo_;
  ChannelClock clock_;
};

}  // namespace quroui::channel
