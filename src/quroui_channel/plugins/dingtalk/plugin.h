// The DingTalk robot: DingtalkPlugin checks its credentials (token, robot
// info) in `initialize` and launches the Stream-mode loop there; replies go
// out as robot messages (sampleMarkdown) to the chat's group or user.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/task.h"
#include "base/watch.h"
#include "quroui_channel/backoff.h"
#include "quroui_channel/plugin.h"
#include "quroui_channel/plugin_tasks.h"
#include "quroui_channel/plugins/dingtalk/api.h"
#include "quroui_channel/plugins/shown_messages.h"
#include "quroui_channel/receive_loop.h"

namespace quroui::channel::dingtalk {

// Time allowed to open the Stream socket (resolution, TCP, TLS, upgrade).
inline constexpr std::chrono::seconds kDingtalkOpenLimit{30};

struct DingtalkLoopState {
  std::atomic<api_types::PluginStatus> status{api_types::PluginStatus::Created};
  LoopEndReason ended;
  // Across reconnections: DingTalk may deliver a message again on the
  // next stream.
  plugins::RecentMessageIds seen;
};

struct StreamLoopOptions {
  // 2 s doubling to 30 s, without limit.
  ReconnectPolicy policy = kEndlessReconnectPolicy;
  // Empty: the executor's timer, ended early by `shutdown`.
  ReconnectSleeper sleep;
};

// Registers, opens `<endpoint>?ticket=<ticket>` (the ticket never logged),
// passes each text frame to handle_stream_frame and writes its reply, until
// `shutdown` settles. A close frame from DingTalk is met as a drop is: the
// loop backs off, registers and connects again. Only a policy with a
// failure limit (the default has none) ends it by itself: it then sets the
// shared status to error and awaits `callbacks.loop_ended` with the reason.
base::Task<void> ws_stream_loop(std::shared_ptr<const DingtalkApi> api, PluginCallbacks callbacks,
                                base::Watch<bool> shutdown,
                                std::shared_ptr<DingtalkLoopState> state,
                                StreamLoopOptions options);

class DingtalkPlugin final : public ChannelPlugin {
 public:
  explicit DingtalkPlugin(std::string api_base = dingtalk_api_base_setting(),
                          StreamLoopOptions loop_options = {});
  ~DingtalkPlugin() override;

  base::Task<ChannelResult<void>> initialize(api_types::PluginConfig config,
                                             PluginCallbacks callbacks) override;
  base::Task<ChannelResult<void>> start() override;
  base::Task<ChannelResult<void>> stop() override;
  base::Task<ChannelResult<std::string>> send_message(
      std::string chat_id, api_types::UnifiedOutgoingMessage message) override;
  base::Task<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                               api_types::UnifiedOutgoingMessage message) override;

  std::size_t active_user_count() const override { return 0; }
  std::optional<api_types::BotInfo> bot_info() const override { return bot_info_; }
  api_types::PluginType plugin_type() const override { return api_types::PluginType::Dingtalk; }
  api_types::PluginStatus status() const override { return state_->status.load(); }
  std::optional<std::string> last_error() const override {
    auto ended = state_->ended.get();
    return ended ? ended : last_error_;
  }
  // False for a robot message sent in place of a refused AI card: the
  // platform cannot change one.
  bool can_edit_message(const std::string& message_id) const override;

 private:
  ChannelResult<void> fail_initialize(ChannelError error, std::string last_error);

  std::string api_base_;
  StreamLoopOptions loop_options_;
  std::shared_ptr<DingtalkLoopState> state_ = std::make_shared<DingtalkLoopState>();
  std::optional<api_types::BotInfo> bot_info_;
  std::optional<std::string> last_error_;
  std::shared_ptr<const DingtalkApi> api_;
  ReceiveLoopHandle loop_;
  // The latest robot messages sent in place of a card (a relay asks right
  // after the send, so a short memory is enough).
  // The calls of one send_message, in the chat's turn.
  base::Task<ChannelResult<std::string>> send_in_order(const DingtalkApi& api, std::string chat_id,
                                                       std::string text, bool has_buttons,
                                                       bool streamed);

  // Sends and edits of one chat go out in the order asked, a rate-limited
  // one holding back those behind it.
  plugins::ChatOrder chat_order_;
  // The text of the last streaming write of the bot's recent cards: a
  // write that changes nothing is not sent.
  std::shared_ptr<plugins::ShownMessages> shown_ = std::make_shared<plugins::ShownMessages>();
  mutable std::mutex fallback_mu_;
  std::deque<std::string> robot_fallbacks_;
};

std::unique_ptr<ChannelPlugin> make_dingtalk_plugin();

}  // namespace quroui::channel::dingtalk
