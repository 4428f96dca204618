#include "quroui_channel/open_replies.h"

#include <utility>

#include "base/logging.h"
#include "quroui_channel/stream_relay.h"

namespace quroui::channel {
namespace {

constexpr std::string_view kOpenRepliesLog = "quroui_channel::open_replies";

}  // namespace

OpenReplies::OpenReplies(std::shared_ptr<db::IChannelRepository> repository, ChannelClock clock)
    : repo_(std::move(repository)), clock_(std::move(clock)) {}

base::Task<void> OpenReplies::opened(std::string plugin_id, std::string chat_id,
                                     std::string message_id) {
  db::models::OpenReplyRow row{.plugin_id = std::move(plugin_id),
                               .chat_id = std::move(chat_id),
                               .message_id = std::move(message_id),
                               .opened_at = clock_()};
  auto adding = repo_->add_open_reply(row);
  if (auto added = co_await std::move(adding); !added) {
    base::log::warn(kOpenRepliesLog, "failed to keep the open reply",
                    {{"chat_id", row.chat_id}, {"error", added.error().message()}});
  }
}

base::Task<void> OpenReplies::closed(std::string plugin_id, std::string chat_id,
                                     std::string message_id) {
  auto deleting = repo_->delete_open_reply(std::move(plugin_id), chat_id, std::move(message_id));
  if (auto deleted = co_await std::move(deleting); !deleted) {
    base::log::warn(kOpenRepliesLog, "failed to let the delivered reply go",
                    {{"chat_id", chat_id}, {"error", deleted.error().message()}});
  }
}

base::Task<std::vector<db::models::OpenReplyRow>> OpenReplies::left_open() {
  auto reading = repo_->get_open_replies();
  auto rows = co_await std::move(reading);
  if (!rows) {
    base::log::error(kOpenRepliesLog, "failed to read the replies a kill cut short",
                     {{"error", rows.error().message()}});
    co_return std::vector<db::models::OpenReplyRow>{};
  }
  co_return std::move(*rows);
}

base::Task<void> OpenReplies::close_cut_replies(
    std::vector<db::models::OpenReplyRow> cut, std::shared_ptr<ChannelSender> sender,
    std::function<bool(const std::string& plugin_id)> running) {
  std::int64_t closed_count = 0;
  for (auto& row : cut) {
    if (!running(row.plugin_id)) continue;
    ChannelStreamRelay relay{
        .plugin_id = row.plugin_id,
        .chat_id = row.chat_id,
        // The note goes unformatted, so the platform only names the relay.
        .platform = api_types::plugin_type_from_str(row.plugin_id)
                        .value_or(api_types::PluginType::Telegram),
        .sender = sender,
    };
    co_await deliver_stopped_reply_note(std::move(relay), row.message_id);
    co_await closed(std::move(row.plugin_id), std::move(row.chat_id), std::move(row.message_id));
    ++closed_count;
  }
  if (closed_count > 0) {
    base::log::info(kOpenRepliesLog, "replies a kill cut short were closed",
                    {{"count", closed_count}});
  }
}

}  // namespace quroui::channel
