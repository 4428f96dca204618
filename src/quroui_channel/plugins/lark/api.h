// The Lark/Feishu REST client: the tenant token (cached, renewed 300 s
// before it runs out), the bot's identity, interactive cards sent and
// replaced, and the long connection's address. The HTTP status of an answer
// is not looked at: the body's "code" decides (0 is success).
//
// The platform host is Feishu's open platform unless the process starts
// with QUROUI_LARK_HOST set (read once, a trailing "/" dropped): tests and
// Lark's international host point it elsewhere. The REST base is the host
// followed by "/open-apis"; the long-connection endpoint lives on the host
// itself. Nothing here logs the secret, the token or a request body.
//
// Every call that Lark answers with its rate-limit refusal (HTTP 429, or
// code 99991400 "request trigger frequency limit" in the body, as older
// APIs answer with 400) waits the seconds of its x-ogw-ratelimit-reset
// header and is made again, up to the policy's attempts; the last refusal
// is read like any other answer and so fails the call with its code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/rw_lock.h"
#include "base/task.h"
#include "quroui_channel/error.h"
#include "quroui_channel/plugins/lark/types.h"
#include "quroui_channel/plugins/rate_limit.h"

namespace quroui::channel::lark {

inline constexpr std::string_view kLarkDefaultHost = "https://open.feishu.cn";
inline constexpr const char* kLarkHostEnv = "QUROUI_LARK_HOST";
inline constexpr std::chrono::seconds kLarkRequestTimeout{30};
// Largest answer body read from the platform.
inline constexpr std::size_t kLarkMaxAnswerBytes = std::size_t{8} << 20;
// A token is renewed this long before its lifetime ends.
inline constexpr std::chrono::seconds kLarkTokenMargin{300};
inline constexpr std::int64_t kLarkRateLimitCode = 99991400;

// Lark's rate-limit refusal: HTTP 429, or code 99991400 in the body.
bool lark_rate_limited(int status, std::string_view body);

// The host (without a trailing slash) for this process.
const std::string& lark_host_setting();

// "open_id" for a user's open id ("ou_..."; a menu press's chat is the
// user), "chat_id" for everything else.
std::string_view lark_receive_id_type(std::string_view receive_id);

// Where a reply goes: a chat (or a user's open id), or the thread of a
// chat whose root message is `thread_root`. A thread's address is
// "{chat}:{root}"; Lark's ids hold no ':'.
struct LarkChatAddress {
  std::string chat_id;
  std::optional<std::string> thread_root;
};
// Inline, so that the event readers use them without the client.
inline std::string format_lark_chat_address(std::string_view chat_id,
                                            std::optional<std::string_view> thread_root) {
  std::string address(chat_id);
  if (thread_root && !thread_root->empty()) address.append(":").append(*thread_root);
  return address;
}
inline LarkChatAddress parse_lark_chat_address(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return {std::string(address.substr(0, colon)), std::nullopt};
  }
  return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

struct LarkTokenCache {
  std::string token;
  std::chrono::steady_clock::time_point fetched_at;
  std::chrono::seconds expires_in{0};
};

class LarkApi {
 public:
  LarkApi(base::http::Client client, std::string host, std::string app_id, std::string app_secret,
          plugins::RateLimitPolicy rate_limits = {});

  const std::string& host() const { return host_; }
  const std::string& app_id() const { return app_id_; }

  base::Task<ChannelResult<std::string>> get_token() const;
  // InvalidConfig "Lark refused the app credentials: {msg} (code {code})"
  // when the token endpoint refuses the id and secret; ConnectionFailed
  // when it could not be asked or failed in passing.
  base::Task<ChannelResult<std::string>> refresh_token() const;
  base::Task<ChannelResult<LarkBotInfoData>> get_bot_info() const;
  // The new message's id.
  base::Task<ChannelResult<std::string>> send_card(std::string receive_id, std::string card) const;
  // A card posted in the thread of `message_id` (POST
  // /im/v1/messages/{id}/reply with reply_in_thread); the new message's id.
  base::Task<ChannelResult<std::string>> reply_card(std::string message_id, std::string card) const;
  base::Task<ChannelResult<void>> update_card(std::string message_id, std::string card) const;
  base::Task<ChannelResult<LarkWsEndpointData>> get_ws_endpoint() const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
    // x-ogw-ratelimit-reset, when the answer has one.
    std::optional<std::chrono::milliseconds> reset;
  };
  struct Failure {
    bool sent = false;  // the request went out; reading the answer failed
    std::string text;
  };
  static std::string failure_text(std::string_view what, const Failure& failure,
                                  std::string_view read_step);
  // One request, answered (a rate-limit refusal waited out and tried again
  // while attempts remain) or failed.
  base::Task<std::expected<Answer, Failure>> exchange(base::http::ClientRequest request) const;
  base::Task<std::expected<Answer, Failure>> exchange_once(base::http::ClientRequest request) const;
  // The new message's id from the answer to a send or a reply.
  static ChannelResult<std::string> sent_message_id(std::string_view what,
                                                    std::expected<Answer, Failure> answer);
  // A request with the bearer token, or the token's error.
  base::Task<ChannelResult<base::http::ClientRequest>> authorized(std::string method,
                                                                  std::string url) const;

  base::http::Client client_;
  std::string host_;
  std::string rest_base_;
  std::string app_id_;
  std::string app_secret_;
  plugins::RateLimitPolicy rate_limits_;
  mutable base::AsyncRwLock<std::optional<LarkTokenCache>> token_cache_;
};

}  // namespace quroui::channel::lark
