// The DingTalk records: the Stream-mode registration, frames and
// acknowledgements, the callback payloads, and the REST requests and
// answers the plugin uses (camelCase, as DingTalk spells them). Written
// records are compact, keys in declared order, absent optionals left out;
// read records skip unknown keys and name themselves "struct X" in a type
// error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quroui::channel::dingtalk {

struct StreamSubscription {
  std::string type;
  std::string topic;
};
constexpr auto json_record(base::Tag<StreamSubscription>) {
  using R = StreamSubscription;
  return base::record<R>("StreamSubscription", base::field("type", &R::type),
                         base::field("topic", &R::topic));
}

struct RegisterStreamRequest {
  std::string clientId;
  std::string clientSecret;
  std::vector<StreamSubscription> subscriptions;
  std::optional<std::string> ua;
};
constexpr auto json_record(base::Tag<RegisterStreamRequest>) {
  using R = RegisterStreamRequest;
  return base::record<R>("RegisterStreamRequest", base::field("clientId", &R::clientId),
                         base::field("clientSecret", &R::clientSecret),
                         base::field("subscriptions", &R::subscriptions),
                         base::optional("ua", &R::ua));
}

struct RegisterStreamResponse {
  std::string endpoint;
  std::string ticket;
};
constexpr auto json_record(base::Tag<RegisterStreamResponse>) {
  using R = RegisterStreamResponse;
  return base::record<R>("RegisterStreamResponse", base::field("endpoint", &R::endpoint),
                         base::field("ticket", &R::ticket));
}

struct AckHeaders {
  std::string contentType = "application/json";
  std::string messageId;
};
constexpr auto json_record(base::Tag<AckHeaders>) {
  using R = AckHeaders;
  return base::record<R>("AckHeaders", base::field("contentType", &R::contentType),
                         base::field("messageId", &R::messageId));
}

struct StreamAck {
  std::int64_t code = 200;
  AckHeaders headers;
  std::string message = "OK";
  std::string data;
};
constexpr auto json_record(base::Tag<StreamAck>) {
  using R = StreamAck;
  return base::record<R>("StreamAck", base::field("code", &R::code),
                         base::field("headers", &R::headers), base::field("message", &R::message),
                         base::field("data", &R::data));
}

struct StreamHeaders {
  std::optional<std::string> contentType;
  std::optional<std::string> messageId;
  std::optional<std::string> topic;
};
constexpr auto json_record(base::Tag<StreamHeaders>) {
  using R = StreamHeaders;
  return base::record<R>("StreamHeaders", base::optional("contentType", &R::contentType),
                         base::optional("messageId", &R::messageId),
                         base::optional("topic", &R::topic));
}

struct StreamFrame {
  std::string type;
  std::optional<StreamHeaders> headers;
  std::optional<std::string> data;
};
constexpr auto json_record(base::Tag<StreamFrame>) {
  using R = StreamFrame;
  return base::record<R>("StreamFrame", base::field("type", &R::type),
                         base::optional("headers", &R::headers), base::optional("data", &R::data));
}

struct SystemEvent {
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};
constexpr auto json_record(base::Tag<SystemEvent>) {
  using R = SystemEvent;
  return base::record<R>("SystemEvent", base::optional("code", &R::code),
                         base::optional("message", &R::message));
}

struct TextPayload {
  std::optional<std::string> content;
};
constexpr auto json_record(base::Tag<TextPayload>) {
  using R = TextPayload;
  return base::record<R>("TextPayload", base::optional("content", &R::content));
}

struct AtUser {
  std::optional<std::string> dingtalkId;
  std::optional<std::string> staffId;
};
constexpr auto json_record(base::Tag<AtUser>) {
  using R = AtUser;
  return base::record<R>("AtUser", base::optional("dingtalkId", &R::dingtalkId),
                         base::optional("staffId", &R::staffId));
}

struct BotMessageCallback {
  std::optional<std::string> conversationId;
  std::optional<std::string> msgId;
  std::optional<std::string> msgtype;
  std::optional<TextPayload> text;
  std::optional<std::string> senderId;
  std::optional<std::string> senderNick;
  std::optional<std::string> senderStaffId;
  std::optional<std::string> sessionWebhook;
  std::optional<std::int64_t> sessionWebhookExpiredTime;
  std::optional<std::string> conversationType;
  std::optional<bool> isInAtList;
  std::optional<std::vector<AtUser>> atUsers;
  std::optional<std::int64_t> createAt;
  std::optional<std::string> robotCode;
  // The body of a message that is not plain text: a voice note's
  // "recognition", a rich text's "richText" list of parts.
  std::optional<base::Json> content;
};
constexpr auto json_record(base::Tag<BotMessageCallback>) {
  using R = BotMessageCallback;
  return base::record<R>(
      "BotMessageCallback", base::optional("conversationId", &R::conversationId),
      base::optional("msgId", &R::msgId), base::optional("msgtype", &R::msgtype),
      base::optional("text", &R::text), base::optional("senderId", &R::senderId),
      base::optional("senderNick", &R::senderNick),
      base::optional("senderStaffId", &R::senderStaffId),
      base::optional("sessionWebhook", &R::sessionWebhook),
      base::optional("sessionWebhookExpiredTime", &R::sessionWebhookExpiredTime),
      base::optional("conversationType", &R::conversationType),
      base::optional("isInAtList", &R::isInAtList), base::optional("atUsers", &R::atUsers),
      base::optional("createAt", &R::createAt), base::optional("robotCode", &R::robotCode),
      base::optional("content", &R::content));
}

struct CardPrivateData {
  std::optional<std::vector<std::string>> actionIds;
  std::optional<base::Json> params;
};
constexpr auto json_record(base::Tag<CardPrivateData>) {
  using R = CardPrivateData;
  return base::record<R>("CardPrivateData", base::optional("actionIds", &R::actionIds),
                         base::optional("params", &R::params));
}

struct CardActionCallback {
  std::optional<CardPrivateData> cardPrivateData;
  std::optional<std::string> userId;
  std::optional<std::string> openConversationId;
  std::optional<std::string> content;
};
constexpr auto json_record(base::Tag<CardActionCallback>) {
  using R = CardActionCallback;
  return base::record<R>("CardActionCallback",
                         base::optional("cardPrivateData", &R::cardPrivateData),
                         base::optional("userId", &R::userId),
                         base::optional("openConversationId", &R::openConversationId),
                         base::optional("content", &R::content));
}

// --- REST ------------------------------------------------------------------------------

struct AccessTokenRequest {
  std::string appKey;
  std::string appSecret;
};
constexpr auto json_record(base::Tag<AccessTokenRequest>) {
  using R = AccessTokenRequest;
  return base::record<R>("AccessTokenRequest", base::field("appKey", &R::appKey),
                         base::field("appSecret", &R::appSecret));
}

struct AccessTokenResponse {
  std::optional<std::string> accessToken;
  std::optional<std::int64_t> expireIn;
  std::optional<std::int64_t> errcode;
  std::optional<std::string> errmsg;
  // A refusal's (HTTP 4xx) reason.
  std::optional<std::string> code;
  std::optional<std::string> message;
};
constexpr auto json_record(base::Tag<AccessTokenResponse>) {
  using R = AccessTokenResponse;
  return base::record<R>("AccessTokenResponse", base::optional("accessToken", &R::accessToken),
                         base::optional("expireIn", &R::expireIn),
                         base::optional("errcode", &R::errcode),
                         base::optional("errmsg", &R::errmsg), base::optional("code", &R::code),
                         base::optional("message", &R::message));
}

struct RobotInfoResponse {
  std::optional<std::string> nick;
  std::optional<std::string> robotUserId;
};
constexpr auto json_record(base::Tag<RobotInfoResponse>) {
  using R = RobotInfoResponse;
  return base::record<R>("RobotInfoResponse", base::optional("nick", &R::nick),
                         base::optional("robotUserId", &R::robotUserId));
}

struct SendRobotMessageRequest {
  std::string msgKey;
  std::string msgParam;
  std::string robotCode;
  std::optional<std::string> openConversationId;
  std::optional<std::vector<std::string>> userIds;
};
constexpr auto json_record(base::Tag<SendRobotMessageRequest>) {
  using R = SendRobotMessageRequest;
  return base::record<R>("SendRobotMessageRequest", base::field("msgKey", &R::msgKey),
                         base::field("msgParam", &R::msgParam),
                         base::field("robotCode", &R::robotCode),
                         base::optional("openConversationId", &R::openConversationId),
                         base::optional("userIds", &R::userIds));
}

struct SendRobotMessageResponse {
  std::optional<std::string> processQueryKey;
};
constexpr auto json_record(base::Tag<SendRobotMessageResponse>) {
  using R = SendRobotMessageResponse;
  return base::record<R>("SendRobotMessageResponse",
                         base::optional("processQueryKey", &R::processQueryKey));
}

// --- AI cards --------------------------------------------------------------------------

// `cardParamMap` is a JSON object (keys in lexicographic order); absent
// writes `{}`.
struct CardData {
  std::optional<base::Json> cardParamMap;
};
constexpr auto json_record(base::Tag<CardData>) {
  using R = CardData;
  return base::record<R>("CardData", base::optional("cardParamMap", &R::cardParamMap));
}

struct SpaceModel {
  bool supportForward = true;
};
constexpr auto json_record(base::Tag<SpaceModel>) {
  using R = SpaceModel;
  return base::record<R>("SpaceModel", base::field("supportForward", &R::supportForward));
}

struct CreateCardInstanceRequest {
  std::string cardTemplateId;
  std::string outTrackId;
  std::string callbackType;
  CardData cardData;
  std::optional<SpaceModel> imGroupOpenSpaceModel;
  std::optional<SpaceModel> imRobotOpenSpaceModel;
};
constexpr auto json_record(base::Tag<CreateCardInstanceRequest>) {
  using R = CreateCardInstanceRequest;
  return base::record<R>(
      "CreateCardInstanceRequest", base::field("cardTemplateId", &R::cardTemplateId),
      base::field("outTrackId", &R::outTrackId), base::field("callbackType", &R::callbackType),
      base::field("cardData", &R::cardData),
      base::optional("imGroupOpenSpaceModel", &R::imGroupOpenSpaceModel),
      base::optional("imRobotOpenSpaceModel", &R::imRobotOpenSpaceModel));
}

struct ImGroupDeliverModel {
  std::string robotCode;
};
constexpr auto json_record(base::Tag<ImGroupDeliverModel>) {
  using R = ImGroupDeliverModel;
  return base::record<R>("ImGroupDeliverModel", base::field("robotCode", &R::robotCode));
}

struct ImRobotDeliverModel {
  std::string spaceType;
};
constexpr auto json_record(base::Tag<ImRobotDeliverModel>) {
  using R = ImRobotDeliverModel;
  return base::record<R>("ImRobotDeliverModel", base::field("spaceType", &R::spaceType));
}

struct DeliverCardRequest {
  std::string outTrackId;
  std::string openSpaceId;
  std::uint8_t userIdType = 1;
  std::optional<ImGroupDeliverModel> imGroupOpenDeliverModel;
  std::optional<ImRobotDeliverModel> imRobotOpenDeliverModel;
};
constexpr auto json_record(base::Tag<DeliverCardRequest>) {
  using R = DeliverCardRequest;
  return base::record<R>("DeliverCardRequest", base::field("outTrackId", &R::outTrackId),
                         base::field("openSpaceId", &R::openSpaceId),
                         base::field("userIdType", &R::userIdType),
                         base::optional("imGroupOpenDeliverModel", &R::imGroupOpenDeliverModel),
                         base::optional("imRobotOpenDeliverModel", &R::imRobotOpenDeliverModel));
}

struct UpdateCardRequest {
  std::string outTrackId;
  CardData cardData;
};
constexpr auto json_record(base::Tag<UpdateCardRequest>) {
  using R = UpdateCardRequest;
  return base::record<R>("UpdateCardRequest", base::field("outTrackId", &R::outTrackId),
                         base::field("cardData", &R::cardData));
}

struct StreamingWriteRequest {
  std::string outTrackId;
  std::string key;
  std::string content;
  bool isFull = true;
  bool isFinalize = false;
  bool isError = false;
  std::string guid;
};
constexpr auto json_record(base::Tag<StreamingWriteRequest>) {
  using R = StreamingWriteRequest;
  return base::record<R>("StreamingWriteRequest", base::field("outTrackId", &R::outTrackId),
                         base::field("key", &R::key), base::field("content", &R::content),
                         base::field("isFull", &R::isFull),
                         base::field("isFinalize", &R::isFinalize),
                         base::field("isError", &R::isError), base::field("guid", &R::guid));
}

// The answers of the card calls that the plugin looks at.
struct CardSuccessResponse {
  std::optional<bool> success;
};
constexpr auto json_record(base::Tag<CardSuccessResponse>) {
  using R = CardSuccessResponse;
  return base::record<R>("CardSuccessResponse", base::optional("success", &R::success));
}

}  // namespace quroui::channel::dingtalk
