#include "quroui_channel/intake.h"

#include <utility>

#include "base/logging.h"
#include "base/record.h"

namespace quroui::channel {
namespace {

constexpr std::string_view kIntakeLog = "quroui_channel::intake";

}  // namespace

ChannelIntake::ChannelIntake(std::shared_ptr<db::IChannelRepository> repository, ChannelClock clock)
    : repo_(std::move(repository)), clock_(std::move(clock)) {}

base::Task<bool> ChannelIntake::keep(api_types::UnifiedIncomingMessage& message) {
  const std::int64_t now = clock_();
  db::models::IncomingMessageRow row{
      .id = 0,
      .platform = std::string(base::wire_name(message.platform)),
      .chat_id = message.chat_id,
      .delivery_key = message.delivery_key.empty()
                          ? std::nullopt
                          : std::optional<std::string>(message.delivery_key),
      .body = base::write_json(message),
      .received_at = now,
      .handled_at = std::nullopt};
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(kRepeatWindow);
  auto stored = co_await repo_->add_incoming_message(std::move(row), now - window.count());
  if (!stored) {
    base::log::error(kIntakeLog, "failed to store an incoming chat message; handling it unstored",
                     {{"platform", std::string(base::wire_name(message.platform))},
                      {"chat_id", message.chat_id},
                      {"error", stored.error().message()}});
    co_return true;
  }
  if (!*stored) {
    base::log::info(kIntakeLog, "chat message delivered again; it was taken before",
                    {{"platform", std::string(base::wire_name(message.platform))},
                     {"chat_id", message.chat_id},
                     {"delivery_key", message.delivery_key}});
    co_return false;
  }
  message.intake_id = **stored;
  std::lock_guard lock(mu_);
  in_hand_.insert(message.intake_id);
  co_return true;
}

base::Task<void> ChannelIntake::handled(std::int64_t intake_id) {
  if (intake_id == 0) co_return;
  auto marked = co_await repo_->mark_incoming_handled(intake_id, clock_());
  if (!marked) {
    base::log::error(kIntakeLog, "failed to mark a chat message handled",
                     {{"intake_id", intake_id}, {"error", marked.error().message()}});
  }
  let_go(intake_id);
}

void ChannelIntake::let_go(std::int64_t intake_id) {
  std::lock_guard lock(mu_);
  in_hand_.erase(intake_id);
}

base::Task<std::vector<api_types::UnifiedIncomingMessage>> ChannelIntake::take_unhandled(
    std::function<bool(api_types::PluginType)> deliverable) {
  std::vector<api_types::UnifiedIncomingMessage> taken;
  auto rows = co_await repo_->get_unhandled_incoming_messages();
  if (!rows) {
    base::log::error(kIntakeLog, "failed to read the chat messages not handled yet",
                     {{"error", rows.error().message()}});
    co_return taken;
  }
  for (auto& row : *rows) {
    const auto platform = api_types::plugin_type_from_str(row.platform);
    if (!platform || !deliverable(*platform)) continue;
    auto message = base::read_json<api_types::UnifiedIncomingMessage>(row.body.value_or(""));
    if (!message) {
      base::log::error(kIntakeLog, "stored chat message does not read; dropped",
                       {{"intake_id", row.id},
                        {"platform", row.platform},
                        {"chat_id", row.chat_id},
                        {"error", message.error().message}});
      (void)co_await repo_->mark_incoming_handled(row.id, clock_());
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (!in_hand_.insert(row.id).second) continue;
    }
    message->intake_id = row.id;
    taken.push_back(std::move(*message));
  }
  co_return taken;
}

}  // namespace quroui::channel
