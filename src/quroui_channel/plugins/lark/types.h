// The Lark/Feishu records: events and card actions read from the long
// connection, and the REST requests and answers. Reading ignores unknown
// keys and refuses a missing required key, a repeated key and a wrong type.
// Text keys the platform may send as null are declared optional and read as
// empty when absent. Requests are written compact, keys in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quroui::channel::lark {

// open_id / user_id / union_id, each text or null.
struct LarkUserIds {
  std::optional<std::string> open_id;
  std::optional<std::string> user_id;
  std::optional<std::string> union_id;
};
constexpr auto json_record(base::Tag<LarkUserIds>) {
  using R = LarkUserIds;
  return base::record<R>("UserIds", base::optional("open_id", &R::open_id),
                         base::optional("user_id", &R::user_id),
                         base::optional("union_id", &R::union_id));
}

struct LarkMessageSender {
  LarkUserIds sender_id;
  std::string sender_type;
  std::string tenant_key;
};
constexpr auto json_record(base::Tag<LarkMessageSender>) {
  using R = LarkMessageSender;
  return base::record<R>("MessageSender", base::field("sender_id", &R::sender_id),
                         base::with_default("sender_type", &R::sender_type),
                         base::with_default("tenant_key", &R::tenant_key));
}

struct LarkMention {
  std::string key;
  LarkUserIds id;
  std::string name;
};
constexpr auto json_record(base::Tag<LarkMention>) {
  using R = LarkMention;
  return base::record<R>("Mention", base::with_default("key", &R::key),
                         base::with_default("id", &R::id), base::with_default("name", &R::name));
}

struct LarkMessageBody {
  std::optional<std::string> message_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> chat_type;
  std::optional<std::string> message_type;
  std::optional<std::string> content;
  std::optional<std::string> parent_id;
  std::optional<std::string> root_id;
  // Set on a message of a thread (a reply that quotes one has root_id and
  // parent_id only).
  std::optional<std::string> thread_id;
  std::optional<std::string> create_time;
  std::optional<std::vector<LarkMention>> mentions;
};
constexpr auto json_record(base::Tag<LarkMessageBody>) {
  using R = LarkMessageBody;
  return base::record<R>(
      "MessageBody", base::optional("message_id", &R::message_id),
      base::optional("chat_id", &R::chat_id), base::optional("chat_type", &R::chat_type),
      base::optional("message_type", &R::message_type), base::optional("content", &R::content),
      base::optional("parent_id", &R::parent_id), base::optional("root_id", &R::root_id),
      base::optional("thread_id", &R::thread_id), base::optional("create_time", &R::create_time),
      base::optional("mentions", &R::mentions));
}

struct LarkMessageEvent {
  LarkMessageSender sender;
  LarkMessageBody message;
};
constexpr auto json_record(base::Tag<LarkMessageEvent>) {
  using R = LarkMessageEvent;
  return base::record<R>("MessageEvent", base::field("sender", &R::sender),
                         base::field("message", &R::message));
}

struct LarkBotMenuOperator {
  LarkUserIds operator_id;
};
constexpr auto json_record(base::Tag<LarkBotMenuOperator>) {
  using R = LarkBotMenuOperator;
  return base::record<R>("BotMenuOperator", base::field("operator_id", &R::operator_id));
}

struct LarkBotMenuEvent {
  LarkBotMenuOperator operator_;
  std::string event_key;
  std::optional<std::string> timestamp;
};
constexpr auto json_record(base::Tag<LarkBotMenuEvent>) {
  using R = LarkBotMenuEvent;
  return base::record<R>("BotMenuEvent", base::field("operator", &R::operator_),
                         base::field("event_key", &R::event_key),
                         base::optional("timestamp", &R::timestamp));
}

struct LarkCardOperator {
  std::string open_id;
  std::optional<std::string> user_id;
};
constexpr auto json_record(base::Tag<LarkCardOperator>) {
  using R = LarkCardOperator;
  return base::record<R>("CardOperator", base::field("open_id", &R::open_id),
                         base::optional("user_id", &R::user_id));
}

struct LarkCardAction {
  std::string tag;
  std::optional<base::Json> value;
};
constexpr auto json_record(base::Tag<LarkCardAction>) {
  using R = LarkCardAction;
  return base::record<R>("CardAction", base::field("tag", &R::tag),
                         base::optional("value", &R::value));
}

struct LarkCardActionEvent {
  LarkCardOperator operator_;
  LarkCardAction action;
  std::optional<std::string> token;
  std::optional<std::string> open_message_id;
  std::optional<std::string> open_chat_id;
};
constexpr auto json_record(base::Tag<LarkCardActionEvent>) {
  using R = LarkCardActionEvent;
  return base::record<R>("CardActionEvent", base::field("operator", &R::operator_),
                         base::field("action", &R::action), base::optional("token", &R::token),
                         base::optional("open_message_id", &R::open_message_id),
                         base::optional("open_chat_id", &R::open_chat_id));
}

// --- REST --------------------------------------------------------------------

struct LarkTokenRequest {
  std::string app_id;
  std::string app_secret;
};
constexpr auto json_record(base::Tag<LarkTokenRequest>) {
  using R = LarkTokenRequest;
  return base::record<R>("TenantAccessTokenRequest", base::field("app_id", &R::app_id),
                         base::field("app_secret", &R::app_secret));
}

struct LarkTokenResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<std::string> tenant_access_token;
  std::optional<std::uint64_t> expire;
};
constexpr auto json_record(base::Tag<LarkTokenResponse>) {
  using R = LarkTokenResponse;
  return base::record<R>("TenantAccessTokenResponse", base::field("code", &R::code),
                         base::field("msg", &R::msg),
                         base::optional("tenant_access_token", &R::tenant_access_token),
                         base::optional("expire", &R::expire));
}

struct LarkBotInfoData {
  std::string app_name;
  std::string open_id;
};
constexpr auto json_record(base::Tag<LarkBotInfoData>) {
  using R = LarkBotInfoData;
  return base::record<R>("BotInfoData", base::field("app_name", &R::app_name),
                         base::with_default("open_id", &R::open_id));
}

struct LarkBotInfoResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<LarkBotInfoData> bot;
};
constexpr auto json_record(base::Tag<LarkBotInfoResponse>) {
  using R = LarkBotInfoResponse;
  return base::record<R>("BotInfoResponse", base::field("code", &R::code),
                         base::field("msg", &R::msg), base::optional("bot", &R::bot));
}

struct LarkSendCardRequest {
  std::string receive_id;
  std::string msg_type;
  std::string content;
};
constexpr auto json_record(base::Tag<LarkSendCardRequest>) {
  using R = LarkSendCardRequest;
  return base::record<R>("SendCardRequest", base::field("receive_id", &R::receive_id),
                         base::field("msg_type", &R::msg_type),
                         base::field("content", &R::content));
}

// A reply posted into the thread of the message replied to.
struct LarkReplyCardRequest {
  std::string msg_type;
  std::string content;
  bool reply_in_thread = true;
};
constexpr auto json_record(base::Tag<LarkReplyCardRequest>) {
  using R = LarkReplyCardRequest;
  return base::record<R>("ReplyCardRequest", base::field("msg_type", &R::msg_type),
                         base::field("content", &R::content),
                         base::field("reply_in_thread", &R::reply_in_thread));
}

struct LarkSendMessageData {
  std::string message_id;
};
constexpr auto json_record(base::Tag<LarkSendMessageData>) {
  using R = LarkSendMessageData;
  return base::record<R>("SendMessageData", base::field("message_id", &R::message_id));
}

struct LarkSendMessageResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<LarkSendMessageData> data;
};
constexpr auto json_record(base::Tag<LarkSendMessageResponse>) {
  using R = LarkSendMessageResponse;
  return base::record<R>("SendMessageResponse", base::field("code", &R::code),
                         base::field("msg", &R::msg), base::optional("data", &R::data));
}

struct LarkUpdateCardRequest {
  std::string content;
};
constexpr auto json_record(base::Tag<LarkUpdateCardRequest>) {
  using R = LarkUpdateCardRequest;
  return base::record<R>("UpdateCardRequest", base::field("content", &R::content));
}

struct LarkGenericResponse {
  std::int32_t code = 0;
  std::string msg;
};
constexpr auto json_record(base::Tag<LarkGenericResponse>) {
  using R = LarkGenericResponse;
  return base::record<R>("GenericResponse", base::field("code", &R::code),
                         base::field("msg", &R::msg));
}

struct LarkWsEndpointRequest {
  std::string app_id;
  std::string app_secret;
};
constexpr auto json_record(base::Tag<LarkWsEndpointRequest>) {
  using R = LarkWsEndpointRequest;
  return base::record<R>("WsEndpointRequest", base::field("AppID", &R::app_id),
                         base::field("AppSecret", &R::app_secret));
}

struct LarkWsClientConfig {
  std::optional<std::int32_t> reconnect_count;
  std::optional<std::uint64_t> reconnect_interval;
  std::optional<std::uint64_t> reconnect_nonce;
  std::optional<std::uint64_t> ping_interval;
};
constexpr auto json_record(base::Tag<LarkWsClientConfig>) {
  using R = LarkWsClientConfig;
  return base::record<R>("WsClientConfig", base::optional("ReconnectCount", &R::reconnect_count),
                         base::optional("ReconnectInterval", &R::reconnect_interval),
                         base::optional("ReconnectNonce", &R::reconnect_nonce),
                         base::optional("PingInterval", &R::ping_interval));
}

struct LarkWsEndpointData {
  std::string url;
  std::optional<LarkWsClientConfig> client_config;
};
constexpr auto json_record(base::Tag<LarkWsEndpointData>) {
  using R = LarkWsEndpointData;
  return base::record<R>("WsEndpointData", base::field("URL", &R::url),
                         base::optional("ClientConfig", &R::client_config));
}

struct LarkWsEndpointResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<LarkWsEndpointData> data;
};
constexpr auto json_record(base::Tag<LarkWsEndpointResponse>) {
  using R = LarkWsEndpointResponse;
  return base::record<R>("WsEndpointResponse", base::field("code", &R::code),
                         base::field("msg", &R::msg), base::optional("data", &R::data));
}

}  // namespace quroui::channel::lark
