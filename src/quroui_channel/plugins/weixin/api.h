// The WeChat iLink bot API client and the pure pieces around it: the
// long poll's answer read message by message, the content of a message's
// items, the display name of a sender.
//
// The base is iLink's own unless the process starts with
// QUROUI_WEIXIN_API_BASE set (read once, at first use; trailing "/"
// dropped); the QR-code login always uses it, a plugin uses its
// configuration's "baseUrl" when that is a string. The bot token travels in
// the Authorization header only: never log a request or its headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/error.h"
#include "quroui_channel/plugins/weixin/types.h"

namespace quroui::channel::weixin {

inline constexpr std::string_view kWeixinDefaultApiBase = "https://ilinkai.weixin.qq.com";
inline constexpr const char* kWeixinApiBaseEnv = "QUROUI_WEIXIN_API_BASE";
inline constexpr std::string_view kGetUpdatesPath = "ilink/bot/getupdates";
inline constexpr std::string_view kSendMessagePath = "ilink/bot/sendmessage";
inline constexpr std::string_view kGetBotQrcodePath = "ilink/bot/get_bot_qrcode";
inline constexpr std::string_view kGetQrcodeStatusPath = "ilink/bot/get_qrcode_status";
inline constexpr std::chrono::seconds kWeixinPollTimeout{45};
inline constexpr std::chrono::seconds kWeixinSendTimeout{15};
// Largest answer body read from iLink.
inline constexpr std::size_t kWeixinMaxAnswerBytes = std::size_t{8} << 20;

// The default base (no trailing slash) for this process.
const std::string& weixin_api_base_setting();

// One long-poll answer, read message by message.
struct UpdatesBatch {
  std::optional<std::int32_t> ret;
  std::optional<std::int32_t> errcode;
  std::optional<std::string> cursor;
  std::vector<WeixinRawMessage> messages;
  // Positions in `msgs` of the messages that did not read, with why.
  std::vector<std::pair<std::size_t, std::string>> skipped;

  // `ret` or `errcode` present and not zero.
  bool api_error() const { return (ret && *ret != 0) || (errcode && *errcode != 0); }
};

// The answer body of getupdates: PlatformApi "ilink/bot/getupdates parse
// failed: ..." when the envelope does not read (not JSON, a repeated or
// mistyped envelope key, `msgs` not a list). A message of `msgs` that does
// not read is left out and listed in `skipped`; the others still count.
ChannelResult<UpdatesBatch> read_updates_answer(std::string_view body);

struct ExtractedContent {
  std::string text;
  api_types::MessageContentType content_type = api_types::MessageContentType::Text;
  bool has_media = false;
  // What could not be passed on, in a chat user's words.
  std::vector<std::string> not_passed;
  // Some of the text is a voice note's transcript.
  bool from_voice = false;
};
// Text items (1) and voice transcripts (3), trimmed, empty ones left out,
// joined by a blank line; Command when the text starts with "/". Images
// (2), files (4), videos (5) and voice notes without a transcript set
// `has_media` and are named in `not_passed`.
ExtractedContent extract_content(const std::vector<WeixinRawItem>& items);

// The last six bytes of the sender id (the whole id when shorter); a cut
// inside a character moves back to that character's first byte, so the
// name is always whole UTF-8 characters.
std::string sender_display_name(std::string_view user_id);

// The iLink REST client, shared by a plugin and its loop, or owned by one
// QR-code login.
class WeixinApi {
 public:
  // `base_url` loses its trailing "/"s; the X-WECHAT-UIN value is the
  // Base64 of 4 bytes from getrandom, drawn here.
  WeixinApi(base::http::Client client, std::string base_url, std::string bot_token);

  const std::string& base_url() const { return base_url_; }
  const std::string& uin() const { return uin_; }

  // An authenticated POST of `json_body` to `path`: the body of a 2xx
  // answer, or PlatformApi "<path> request failed: ...", "<path> HTTP <status>:
  // <body>".
  base::Task<ChannelResult<std::string>> post(std::string_view path, std::string json_body,
                                              std::chrono::milliseconds timeout) const;
  // A QR-code GET (only `iLink-App-ClientVersion: 1`); errors as `post`.
  base::Task<ChannelResult<std::string>> get(std::string_view path, std::string query) const;

  base::Task<ChannelResult<UpdatesBatch>> get_updates(std::string cursor) const;
  base::Task<ChannelResult<QrCodeData>> get_bot_qrcode() const;
  base::Task<ChannelResult<QrCodeStatusData>> get_qrcode_status(std::string ticket) const;

 private:
  base::http::Client client_;
  std::string base_url_;
  std::string bot_token_;
  std::string uin_;
};

}  // namespace quroui::channel::weixin
