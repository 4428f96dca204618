// The WeChat iLink bot API records the plugin reads and writes (snake_case,
// as iLink spells them) and the three records the QR-code login streams to
// the UI (camelCase). Read records take every key as optional: a missing
// key or null is absent, unknown keys are skipped, a repeated key or a
// wrong type fails the read, and a record of the wrong JSON type is named
// "struct X" in the error. Written records are compact, keys in declared
// order, absent optionals left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quroui::channel::weixin {

// --- written to iLink ------------------------------------------------------------------

struct GetUpdatesRequest {
  std::string get_updates_buf;
  base::Json base_info = base::Json::object();
};
constexpr auto json_record(base::Tag<GetUpdatesRequest>) {
  using R = GetUpdatesRequest;
  return base::record<R>("GetUpdatesRequest", base::field("get_updates_buf", &R::get_updates_buf),
                         base::field("base_info", &R::base_info));
}

struct SendTextItem {
  std::string text;
};
constexpr auto json_record(base::Tag<SendTextItem>) {
  using R = SendTextItem;
  return base::record<R>("SendTextItem", base::field("text", &R::text));
}

struct SendMessageItem {
  std::uint32_t type = 1;
  std::optional<SendTextItem> text_item;
};
constexpr auto json_record(base::Tag<SendMessageItem>) {
  using R = SendMessageItem;
  return base::record<R>("SendMessageItem", base::field("type", &R::type),
                         base::optional("text_item", &R::text_item));
}

struct SendMessageMsg {
  std::string to_user_id;
  std::string client_id;
  std::uint32_t message_type = 2;
  std::uint32_t message_state = 2;
  std::vector<SendMessageItem> item_list;
  std::optional<std::string> context_token;
};
constexpr auto json_record(base::Tag<SendMessageMsg>) {
  using R = SendMessageMsg;
  return base::record<R>(
      "SendMessageMsg", base::field("to_user_id", &R::to_user_id),
      base::field("client_id", &R::client_id), base::field("message_type", &R::message_type),
      base::field("message_state", &R::message_state), base::field("item_list", &R::item_list),
      base::optional("context_token", &R::context_token));
}

struct SendMessageRequest {
  SendMessageMsg msg;
  base::Json base_info = base::Json::object();
};
constexpr auto json_record(base::Tag<SendMessageRequest>) {
  using R = SendMessageRequest;
  return base::record<R>("SendMessageRequest", base::field("msg", &R::msg),
                         base::field("base_info", &R::base_info));
}

// --- read from iLink -------------------------------------------------------------------

struct TextItem {
  std::optional<std::string> text;
};
constexpr auto json_record(base::Tag<TextItem>) {
  using R = TextItem;
  return base::record<R>("TextItem", base::optional("text", &R::text));
}

struct VoiceItem {
  std::optional<std::string> text;
};
constexpr auto json_record(base::Tag<VoiceItem>) {
  using R = VoiceItem;
  return base::record<R>("VoiceItem", base::optional("text", &R::text));
}

struct MediaEncryptInfo {
  std::optional<std::string> encrypt_query_param;
  std::optional<std::string> aes_key;
};
constexpr auto json_record(base::Tag<MediaEncryptInfo>) {
  using R = MediaEncryptInfo;
  return base::record<R>("MediaEncryptInfo",
                         base::optional("encrypt_query_param", &R::encrypt_query_param),
                         base::optional("aes_key", &R::aes_key));
}

struct MediaItemData {
  std::optional<MediaEncryptInfo> media;
  std::optional<std::string> aeskey;
  std::optional<std::string> file_name;
};
constexpr auto json_record(base::Tag<MediaItemData>) {
  using R = MediaItemData;
  return base::record<R>("MediaItemData", base::optional("media", &R::media),
                         base::optional("aeskey", &R::aeskey),
                         base::optional("file_name", &R::file_name));
}

// Item types: 1 text, 2 image, 3 voice, 4 file.
struct WeixinRawItem {
  std::optional<std::int32_t> type;
  std::optional<TextItem> text_item;
  std::optional<VoiceItem> voice_item;
  std::optional<MediaItemData> image_item;
  std::optional<MediaItemData> file_item;
};
constexpr auto json_record(base::Tag<WeixinRawItem>) {
  using R = WeixinRawItem;
  return base::record<R>(
      "WeixinRawItem", base::optional("type", &R::type), base::optional("text_item", &R::text_item),
      base::optional("voice_item", &R::voice_item), base::optional("image_item", &R::image_item),
      base::optional("file_item", &R::file_item));
}

struct WeixinRawMessage {
  std::optional<std::string> from_user_id;
  std::optional<std::string> context_token;
  std::optional<std::string> msg_id;
  std::optional<std::vector<WeixinRawItem>> item_list;
};
constexpr auto json_record(base::Tag<WeixinRawMessage>) {
  using R = WeixinRawMessage;
  return base::record<R>("WeixinRawMessage", base::optional("from_user_id", &R::from_user_id),
                         base::optional("context_token", &R::context_token),
                         base::optional("msg_id", &R::msg_id),
                         base::optional("item_list", &R::item_list));
}

// The long poll's answer as the loop reads it first: `msgs` stays a JSON
// value so that each message is read on its own (one unreadable message
// must not cost the others).
struct GetUpdatesResponse {
  std::optional<std::int32_t> ret;
  std::optional<std::int32_t> errcode;
  std::optional<std::string> errmsg;
  std::optional<base::Json> msgs;
  std::optional<std::string> get_updates_buf;
};
constexpr auto json_record(base::Tag<GetUpdatesResponse>) {
  using R = GetUpdatesResponse;
  return base::record<R>("GetUpdatesResponse", base::optional("ret", &R::ret),
                         base::optional("errcode", &R::errcode),
                         base::optional("errmsg", &R::errmsg), base::optional("msgs", &R::msgs),
                         base::optional("get_updates_buf", &R::get_updates_buf));
}

struct QrCodeData {
  std::optional<std::string> qrcode;
  std::optional<std::string> qrcode_img_content;
};
constexpr auto json_record(base::Tag<QrCodeData>) {
  using R = QrCodeData;
  return base::record<R>("QrCodeData", base::optional("qrcode", &R::qrcode),
                         base::optional("qrcode_img_content", &R::qrcode_img_content));
}

struct QrCodeStatusData {
  std::optional<std::string> status;
  std::optional<std::string> bot_token;
  std::optional<std::string> ilink_bot_id;
  std::optional<std::string> baseurl;
};
constexpr auto json_record(base::Tag<QrCodeStatusData>) {
  using R = QrCodeStatusData;
  return base::record<R>("QrCodeStatusData", base::optional("status", &R::status),
                         base::optional("bot_token", &R::bot_token),
                         base::optional("ilink_bot_id", &R::ilink_bot_id),
                         base::optional("baseurl", &R::baseurl));
}

// The envelope of the QR-code calls when they do not answer the bare
// payload.
template <class T>
struct ILinkResponse {
  std::optional<std::int32_t> code;
  std::optional<std::string> msg;
  std::optional<T> data;
};
template <class T>
constexpr auto json_record(base::Tag<ILinkResponse<T>>) {
  using R = ILinkResponse<T>;
  return base::record<R>("ILinkResponse", base::optional("code", &R::code),
                         base::optional("msg", &R::msg), base::optional("data", &R::data));
}

// --- streamed to the UI by the QR-code login -------------------------------------------

struct SseQrEvent {
  std::string qrcodeData;
};
constexpr auto json_record(base::Tag<SseQrEvent>) {
  using R = SseQrEvent;
  return base::record<R>("SseQrEvent", base::field("qrcodeData", &R::qrcodeData));
}

struct SseDoneEvent {
  std::string accountId;
  std::string botToken;
  std::string baseUrl;
};
constexpr auto json_record(base::Tag<SseDoneEvent>) {
  using R = SseDoneEvent;
  return base::record<R>("SseDoneEvent", base::field("accountId", &R::accountId),
                         base::field("botToken", &R::botToken),
                         base::field("baseUrl", &R::baseUrl));
}

struct SseErrorEvent {
  std::string message;
};
constexpr auto json_record(base::Tag<SseErrorEvent>) {
  using R = SseErrorEvent;
  return base::record<R>("SseErrorEvent", base::field("message", &R::message));
}

}  // namespace quroui::channel::weixin
