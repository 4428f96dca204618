// The WeChat bot: WeixinPlugin builds its iLink client in `initialize` and
// launches the long poll there (no platform call checks the token first);
// `send_message` posts plain text carrying the recipient's latest context
// token, and `edit_message` sends the new text as a further message.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/task.h"
#include "base/watch.h"
#include "quroui_channel/backoff.h"
#include "quroui_channel/plugin.h"
#include "quroui_channel/plugins/recent_ids.h"
#include "quroui_channel/plugins/weixin/api.h"
#include "quroui_channel/receive_loop.h"

namespace quroui::channel::weixin {

// The latest context token per WeChat user: the loop writes, sends read,
// stop clears. Each call is one locked map operation.
class ContextTokens {
 public:
  void put(const std::string& user_id, std::string token);
  std::optional<std::string> find(const std::string& user_id) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> tokens_;
};

// The client id of a send that failed in passing, per chat, with its text.
// The platform takes a client id once, so a retry (the same text to the
// same chat) that carries the same id is shown once even when the failed
// send was taken. An answered send forgets its chat's entry; past
// kWeixinUnsettledChats chats an entry is dropped to make room.
inline constexpr std::size_t kWeixinUnsettledChats = 1024;
class UnsettledSends {
 public:
  // The id of the unsettled send of `text` to `chat_id`, else a new one.
  std::string client_id(const std::string& chat_id, const std::string& text) const;
  void failed(const std::string& chat_id, std::string text, std::string client_id);
  void settled(const std::string& chat_id);

 private:
  struct Entry {
    std::string text;
    std::string client_id;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

struct WeixinLoopOptions {
  // Empty: the executor's timer, ended early by `shutdown`.
  ReconnectSleeper sleep;
  // The bot account the loop polls for. Set: the loop starts from the
  // cursor the account's last loop in this process got to, and leaves its
  // own there, so that a plugin enabled again neither asks for what the
  // stopped one handled nor skips what it did not.
  std::string cursor_key;
};

// The cursor kept for `key` (empty when none), and its update.
std::string weixin_kept_cursor(const std::string& key);
void weixin_keep_cursor(const std::string& key, std::string cursor);

// Long-polls getupdates until `shutdown` settles (published or its
// publisher gone; a poll under way is raced against it and its request
// ends). The messages of an answer that came are all handed on before the
// loop looks at `shutdown` again, and only then does its cursor count. After the n-th
// failure in a row (transport, status, unreadable answer, `ret` or
// `errcode` not zero) it waits 2 s, or 30 s at the third, which restarts
// the count: 2, 2, 30, 2, 2, 30... It never gives up. A message of the
// answer that does not read is skipped with a WARN naming its index; the
// cursor still moves to the answer's. A message whose msg_id the loop
// handed on lately is not handed on again.
base::Task<void> poll_loop(std::shared_ptr<const WeixinApi> api, PluginCallbacks callbacks,
                           base::Watch<bool> shutdown, std::shared_ptr<ContextTokens> tokens,
                           WeixinLoopOptions options);

class WeixinPlugin final : public ChannelPlugin {
 public:
  explicit WeixinPlugin(WeixinLoopOptions loop_options = {});
  ~WeixinPlugin() override;

  base::Task<ChannelResult<void>> initialize(api_types::PluginConfig config,
                                             PluginCallbacks callbacks) override;
  base::Task<ChannelResult<void>> start() override;
  base::Task<ChannelResult<void>> stop() override;
  // An empty id: WeChat answers none.
  base::Task<ChannelResult<std::string>> send_message(
      std::string chat_id, api_types::UnifiedOutgoingMessage message) override;
  base::Task<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                               api_types::UnifiedOutgoingMessage message) override;

  std::size_t active_user_count() const override { return 0; }
  std::optional<api_types::BotInfo> bot_info() const override { return bot_info_; }
  api_types::PluginType plugin_type() const override { return api_types::PluginType::Weixin; }
  api_types::PluginStatus status() const override { return status_.load(); }
  std::optional<std::string> last_error() const override { return last_error_; }

 private:
  ChannelResult<void> fail_initialize(ChannelError error, std::string last_error);

  WeixinLoopOptions loop_options_;
  std::atomic<api_types::PluginStatus> status_{api_types::PluginStatus::Created};
  std::optional<api_types::BotInfo> bot_info_;
  std::optional<std::string> last_error_;
  std::shared_ptr<ContextTokens> tokens_ = std::make_shared<ContextTokens>();
  UnsettledSends unsettled_;
  std::shared_ptr<const WeixinApi> api_;
  ReceiveLoopHandle loop_;
};

std::unique_ptr<ChannelPlugin> make_weixin_plugin();

}  // namespace quroui::channel::weixin
