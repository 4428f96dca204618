// The DingTalk open platform: the REST client (`DingtalkApi`, access token
// cached behind an async read-write lock), and the pure pieces of the
// Stream-mode receive side: the acknowledgement, the card button codec,
// message content, and `handle_stream_frame`.
//
// The API base is https://api.dingtalk.com unless the process starts with
// QUROUI_DINGTALK_API_BASE set (read once, trailing "/" dropped). The
// client secret, the access token and the stream ticket are never logged.
//
// A call that DingTalk refuses for its rate (HTTP 429, or the throttling
// codes of its answers: a "code" naming a QPS limit such as
// "Forbidden.AccessDenied.QpsLimitForApi", "Throttling", or the errcode
// 90002, 90018 or 90019 of its older APIs) names no wait: it is made again
// after 1, 2, 4 s, up to the policy's attempts, and the last refusal fails
// the call ("<what> failed: rate limited ...").
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/rw_lock.h"
#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/error.h"
#include "quroui_channel/plugin.h"
#include "quroui_channel/plugins/dingtalk/types.h"
#include "quroui_channel/plugins/rate_limit.h"
#include "quroui_channel/plugins/recent_ids.h"

namespace quroui::channel::dingtalk {

inline constexpr std::string_view kDingtalkDefaultApiBase = "https://api.dingtalk.com";
inline constexpr const char* kDingtalkApiBaseEnv = "QUROUI_DINGTALK_API_BASE";
inline constexpr std::chrono::seconds kDingtalkRequestTimeout{30};
inline constexpr std::string_view kBotMessageTopic = "/v1.0/im/bot/messages/get";
inline constexpr std::string_view kCardCallbackTopic = "/v1.0/card/instances/callback";
// Replies are cut to this many characters ("..." included).
inline constexpr std::size_t kDingtalkTextLimit = 4000;

const std::string& dingtalk_api_base_setting();

// DingTalk's refusal of a call for its rate (see above).
bool dingtalk_rate_limited(int status, std::string_view body);

struct TokenCache {
  std::string token;
  std::chrono::steady_clock::time_point obtained;
  std::chrono::seconds lifetime{7200};
};

class DingtalkApi {
 public:
  DingtalkApi(base::http::Client client, std::string base_url, std::string client_id,
              std::string client_secret, plugins::RateLimitPolicy rate_limits = {});

  const std::string& client_id() const { return client_id_; }

  // The cached token while 300 s of its life remain, else a new one
  // (ConnectionFailed "DingTalk token ..." errors); with `renew` a new one
  // in any case. InvalidConfig "DingTalk refused the app credentials:
  // {message} (code {code})" when the platform refuses the id and secret.
  base::Task<ChannelResult<std::string>> get_token(bool renew = false) const;
  base::Task<ChannelResult<RobotInfoResponse>> get_bot_info() const;
  // ConnectionFailed "DingTalk stream registration ..." errors.
  base::Task<ChannelResult<RegisterStreamResponse>> register_stream() const;
  // An AI card for the chat: created (template, "STREAM"), delivered and
  // opened streaming (flowStatus "2"); its out-track id names it. With
  // `finished_text` the card is created holding that text, finished
  // (flowStatus "3"), and delivered so: a message that is never edited
  // shows its text.
  base::Task<ChannelResult<std::string>> send_ai_card(
      std::string chat_id, std::optional<std::string> finished_text = std::nullopt) const;
  // One full-text streaming write to the card; with `buttons` (present, even
  // empty) the final one, then flowStatus "3" with the text and `actions`.
  base::Task<ChannelResult<void>> write_ai_card(std::string out_track_id, std::string text,
                                                std::optional<api_types::ButtonRows> buttons) const;
  // A robot message (sampleMarkdown) to "group:<id>" or "user:<id>".
  base::Task<ChannelResult<std::string>> send_robot_message(std::string chat_id,
                                                            std::string text) const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // The whole answer, or the transport or read error's text; a refusal
  // for the rate is waited out and the call made again while attempts
  // remain, and the last one is the error "rate limited (HTTP <status>):
  // <body>".
  base::Task<std::expected<Answer, std::string>> exchange(std::string method, std::string path,
                                                          std::string body,
                                                          std::optional<std::string> token) const;
  base::Task<std::expected<Answer, std::string>> exchange_once(
      const base::http::ClientRequest& request) const;

  // With the token header: the answer body, the token's error, or
  // SendFailed "<what> failed: <error>".
  base::Task<ChannelResult<std::string>> send_authed(std::string method, std::string path,
                                                     std::string body, std::string what) const;
  // SendFailed "<what> parse failed: <error>" when `body` is no `T`.
  template <class T>
  static ChannelResult<T> read_answer(const std::string& body, std::string_view what);

  base::http::Client client_;
  std::string base_url_;
  std::string client_id_;
  std::string client_secret_;
  plugins::RateLimitPolicy rate_limits_;
  std::shared_ptr<base::AsyncRwLock<std::optional<TokenCache>>> token_;
};

// The acknowledgement of an event or callback frame.
StreamAck build_ack(std::string message_id);

struct ParsedCallback {
  std::string category;
  std::string action;
  std::optional<std::map<std::string, std::string>> params;
};
std::string format_dingtalk_callback(
    std::string_view action, const std::optional<std::map<std::string, std::string>>& params);
std::optional<ParsedCallback> parse_dingtalk_callback(std::string_view data);

// A text's words; a rich text's text parts in order; a voice note's
// recognition text (`from_voice` set). What cannot be passed on (a
// picture, a file, a voice note without recognition) is named in
// `not_passed`.
api_types::UnifiedMessageContent extract_message_content(
    std::string_view msgtype, const BotMessageCallback& message,
    std::vector<std::string>* not_passed = nullptr, bool* from_voice = nullptr);

// The first 4000 characters (3997 and "..." when longer).
std::string truncate_dingtalk_text(std::string_view text);

// Handles one Stream frame: robot messages and card presses go to the
// callbacks (a full queue makes it wait; a gone one drops the event), a
// robot message whose msgId `seen` already holds only acknowledged; the
// reply to write back is the compact JSON of an acknowledgement or a pong,
// or nothing (an unreadable frame, a SYSTEM frame other than ping, an
// unknown type).
base::Task<std::optional<std::string>> handle_stream_frame(std::string frame,
                                                           PluginCallbacks& callbacks,
                                                           plugins::RecentMessageIds& seen);

}  // namespace quroui::channel::dingtalk
