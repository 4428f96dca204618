// The records of the chat channels: the platforms and life states of a
// plugin, the stored plugin configuration, the platform-independent inbound
// and outbound chat messages, the identity of a bot, and the request,
// answer and event records of /api/channel.
//
// Every platform-specific identifier (chat, user, message, bot) is text.
// The `timestamp` of an inbound message is in seconds; every other time is
// in milliseconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"

namespace quroui::api_types {

// The chat platform of a plugin; its wire name is its text form everywhere
// (the stored row's `type`, the API, the settings keys, log fields).
enum class PluginType : std::uint8_t { Telegram, Lark, Dingtalk, Weixin, Slack, Discord };
constexpr auto json_enum(base::Tag<PluginType>) {
  return base::enumeration<PluginType>("PluginType", {{PluginType::Telegram, "telegram"},
                                                      {PluginType::Lark, "lark"},
                                                      {PluginType::Dingtalk, "dingtalk"},
                                                      {PluginType::Weixin, "weixin"},
                                                      {PluginType::Slack, "slack"},
                                                      {PluginType::Discord, "discord"}});
}
inline constexpr PluginType kAllPluginTypes[] = {PluginType::Telegram, PluginType::Lark,
                                                 PluginType::Dingtalk, PluginType::Weixin,
                                                 PluginType::Slack,    PluginType::Discord};

// Exact, case-sensitive match of a wire name ("Telegram" and "" are none).
constexpr std::optional<PluginType> plugin_type_from_str(std::string_view text) {
  return base::from_wire_name<PluginType>(text);
}
constexpr std::string_view to_string(PluginType type) { return base::wire_name(type); }

enum class PluginStatus : std::uint8_t {
  Created,
  Initializing,
  Ready,
  Starting,
  Running,
  Stopping,
  Stopped,
  Error,
};
constexpr auto json_enum(base::Tag<PluginStatus>) {
  return base::enumeration<PluginStatus>("PluginStatus",
                                         {{PluginStatus::Created, "created"},
                                          {PluginStatus::Initializing, "initializing"},
                                          {PluginStatus::Ready, "ready"},
                                          {PluginStatus::Starting, "starting"},
                                          {PluginStatus::Running, "running"},
                                          {PluginStatus::Stopping, "stopping"},
                                          {PluginStatus::Stopped, "stopped"},
                                          {PluginStatus::Error, "error"}});
}
constexpr std::string_view to_string(PluginStatus status) { return base::wire_name(status); }

enum class PairingStatus : std::uint8_t { Pending, Approved, Rejected, Expired };
constexpr auto json_enum(base::Tag<PairingStatus>) {
  return base::enumeration<PairingStatus>("PairingStatus", {{PairingStatus::Pending, "pending"},
                                                            {PairingStatus::Approved, "approved"},
                                                            {PairingStatus::Rejected, "rejected"},
                                                            {PairingStatus::Expired, "expired"}});
}
constexpr std::string_view to_string(PairingStatus status) { return base::wire_name(status); }

enum class ConnectionMode : std::uint8_t { Polling, Webhook, Websocket };
constexpr auto json_enum(base::Tag<ConnectionMode>) {
  return base::enumeration<ConnectionMode>("ConnectionMode",
                                           {{ConnectionMode::Polling, "polling"},
                                            {ConnectionMode::Webhook, "webhook"},
                                            {ConnectionMode::Websocket, "websocket"}});
}

// Keys of a configuration object that no named field reads, kept with their
// values and written back after the named ones.
using ExtraMap = std::map<std::string, base::Json>;

// The secrets of one bot. A plugin treats an absent or empty field it needs
// as missing.
struct PluginCredentials {
  std::optional<std::string> token;
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> encrypt_key;
  std::optional<std::string> verification_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> account_id;
  std::optional<std::string> bot_token;
  ExtraMap extra;

  friend bool operator==(const PluginCredentials&, const PluginCredentials&) = default;
};
constexpr auto json_record(base::Tag<PluginCredentials>) {
  using R = PluginCredentials;
  return base::record<R>(
      "PluginCredentials", base::optional("token", &R::token), base::optional("app_id", &R::app_id),
      base::optional("app_secret", &R::app_secret), base::optional("encrypt_key", &R::encrypt_key),
      base::optional("verification_token", &R::verification_token),
      base::optional("client_id", &R::client_id),
      base::optional("client_secret", &R::client_secret),
      base::optional("account_id", &R::account_id), base::optional("bot_token", &R::bot_token),
      base::rest(&R::extra));
}

// Behaviour settings stored with a plugin and read back unchanged; nothing
// acts on them.
struct PluginConfigOptions {
  std::optional<ConnectionMode> mode;
  std::optional<std::string> webhook_url;
  std::optional<std::uint32_t> rate_limit;
  std::optional<bool> require_mention;
  ExtraMap extra;

  friend bool operator==(const PluginConfigOptions&, const PluginConfigOptions&) = default;
};
constexpr auto json_record(base::Tag<PluginConfigOptions>) {
  using R = PluginConfigOptions;
  return base::record<R>(
      "PluginConfigOptions", base::optional("mode", &R::mode),
      base::optional("webhook_url", &R::webhook_url), base::optional("rate_limit", &R::rate_limit),
      base::optional("require_mention", &R::require_mention), base::rest(&R::extra));
}

// Everything a plugin needs to connect: the request's `config` and, in
// the stored-secret form, the plugin row's `config` column. Other keys of
// the top-level object are ignored; `config` is written as null when absent.
struct PluginConfig {
  PluginCredentials credentials;
  std::optional<PluginConfigOptions> config;

  friend bool operator==(const PluginConfig&, const PluginConfig&) = default;
};
constexpr auto json_record(base::Tag<PluginConfig>) {
  using R = PluginConfig;
  return base::record<R>("PluginConfig", base::field("credentials", &R::credentials),
                         base::optional("config", &R::config, base::kNullIfAbsent));
}

// --- inbound -----------------------------------------------------------------------

struct UnifiedUser {
  std::string id;
  std::optional<std::string> username;
  std::string display_name;
};

enum class MessageContentType : std::uint8_t {
  Text,
  Photo,
  Document,
  Voice,
  Audio,
  Video,
  Sticker,
  Action,
  Command,
};

struct UnifiedAttachment {
  std::string file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
};

struct UnifiedMessageContent {
  MessageContentType content_type = MessageContentType::Text;
  std::string text;
  std::optional<std::vector<UnifiedAttachment>> attachments;
};

enum class ActionCategory : std::uint8_t { Platform, System, Chat };

struct ActionContext {
  std::string user_id;
  std::string chat_id;
  std::optional<std::string> message_id;
  PluginType platform = PluginType::Telegram;
};

using ActionParams = std::map<std::string, std::string>;

// A decoded button press or card action.
struct UnifiedAction {
  std::string action;
  std::optional<ActionParams> params;
  ActionContext context;
  ActionCategory category = ActionCategory::System;
};

// One inbound chat event as a plugin hands it to the core.
struct UnifiedIncomingMessage {
  std::string id;
  std::string chat_id;
  UnifiedUser user;
  UnifiedMessageContent content;
  std::optional<std::string> reply_to_message_id;
  std::optional<UnifiedAction> action;
  std::int64_t timestamp = 0;  // seconds
  PluginType platform = PluginType::Telegram;
  // Said in a chat of more than the user and the bot (a group, a channel).
  bool group_chat = false;
  // In a group: the message mentions the bot, replies to one of its
  // messages or is a command named for it. Always true in a private chat.
  bool addressed = true;
  // What the message held that the bot cannot pass to the agent, in a chat
  // user's words ("a photo", "a voice note"), in the order shown.
  std::vector<std::string> not_passed;
  // The text is the platform's recognition of a voice note.
  bool text_from_voice = false;
  // The platform's own id of this delivery within the chat (a Telegram
  // message or button press, a Lark or DingTalk message id), by which a
  // delivery repeated after a restart is known; empty when it has none.
  std::string delivery_key;
  // The core's stored copy of the message (0: not stored).
  std::int64_t intake_id = 0;
};

// The inbound records as the core stores a message it took until it is
// handled (the intake id is the stored row's own, not written).
constexpr auto json_record(base::Tag<UnifiedUser>) {
  using R = UnifiedUser;
  return base::record<R>("UnifiedUser", base::field("id", &R::id),
                         base::optional("username", &R::username),
                         base::with_default("display_name", &R::display_name));
}
constexpr auto json_enum(base::Tag<MessageContentType>) {
  using E = MessageContentType;
  return base::enumeration<E>("MessageContentType", {{E::Text, "text"},
                                                     {E::Photo, "photo"},
                                                     {E::Document, "document"},
                                                     {E::Voice, "voice"},
                                                     {E::Audio, "audio"},
                                                     {E::Video, "video"},
                                                     {E::Sticker, "sticker"},
                                                     {E::Action, "action"},
                                                     {E::Command, "command"}});
}
constexpr auto json_record(base::Tag<UnifiedAttachment>) {
  using R = UnifiedAttachment;
  return base::record<R>("UnifiedAttachment", base::field("file_id", &R::file_id),
                         base::optional("file_name", &R::file_name),
                         base::optional("mime_type", &R::mime_type),
                         base::optional("size", &R::size));
}
constexpr auto json_record(base::Tag<UnifiedMessageContent>) {
  using R = UnifiedMessageContent;
  return base::record<R>(
      "UnifiedMessageContent", base::with_default("content_type", &R::content_type),
      base::with_default("text", &R::text), base::optional("attachments", &R::attachments));
}
constexpr auto json_enum(base::Tag<ActionCategory>) {
  using E = ActionCategory;
  return base::enumeration<E>(
      "ActionCategory", {{E::Platform, "platform"}, {E::System, "system"}, {E::Chat, "chat"}});
}
constexpr auto json_record(base::Tag<ActionContext>) {
  using R = ActionContext;
  return base::record<R>("ActionContext", base::with_default("user_id", &R::user_id),
                         base::with_default("chat_id", &R::chat_id),
                         base::optional("message_id", &R::message_id),
                         base::with_default("platform", &R::platform));
}
constexpr auto json_record(base::Tag<UnifiedAction>) {
  using R = UnifiedAction;
  return base::record<R>(
      "UnifiedAction", base::field("action", &R::action), base::optional("params", &R::params),
      base::with_default("context", &R::context), base::with_default("category", &R::category));
}
constexpr auto json_record(base::Tag<UnifiedIncomingMessage>) {
  using R = UnifiedIncomingMessage;
  return base::record<R>(
      "UnifiedIncomingMessage", base::with_default("id", &R::id),
      base::field("chat_id", &R::chat_id), base::with_default("user", &R::user),
      base::with_default("content", &R::content),
      base::optional("reply_to_message_id", &R::reply_to_message_id),
      base::optional("action", &R::action), base::with_default("timestamp", &R::timestamp),
      base::field("platform", &R::platform), base::with_default("group_chat", &R::group_chat),
      base::with_default("addressed", &R::addressed),
      base::with_default("not_passed", &R::not_passed),
      base::with_default("text_from_voice", &R::text_from_voice),
      base::with_default("delivery_key", &R::delivery_key));
}

// --- outbound ----------------------------------------------------------------------

enum class ParseMode : std::uint8_t { Html, MarkdownV2, Markdown };

struct ActionButton {
  std::string label;
  std::string action;
  std::optional<ActionParams> params;

  friend bool operator==(const ActionButton&, const ActionButton&) = default;
};
using ButtonRows = std::vector<std::vector<ActionButton>>;

enum class OutgoingMessageType : std::uint8_t { Text = 0, Buttons = 3 };

struct UnifiedOutgoingMessage {
  std::optional<std::string> text;
  std::optional<ButtonRows> buttons;
  std::optional<ButtonRows> keyboard;
  std::optional<std::string> reply_to_message_id;
  std::optional<bool> silent;
  OutgoingMessageType message_type = OutgoingMessageType::Text;
  std::optional<ParseMode> parse_mode;
  // The first version of a reply that later edits write into as it grows
  // (the thinking message). Any other message is complete when sent, so a
  // platform that opens a message in a "being written" state closes it
  // with its text at once.
  bool streamed = false;
};

// The identity of a connected bot, learned while its plugin initializes.
struct BotInfo {
  std::string id;
  std::optional<std::string> username;
  std::string display_name;
};

// --- /api/channel requests -----------------------------------------------------------

struct EnablePluginRequest {
  std::string plugin_id;
  base::Json config;
};
constexpr auto json_record(base::Tag<EnablePluginRequest>) {
  using R = EnablePluginRequest;
  return base::record<R>("EnablePluginRequest", base::field("plugin_id", &R::plugin_id),
                         base::field("config", &R::config));
}

struct DisablePluginRequest {
  std::string plugin_id;
};
constexpr auto json_record(base::Tag<DisablePluginRequest>) {
  using R = DisablePluginRequest;
  return base::record<R>("DisablePluginRequest", base::field("plugin_id", &R::plugin_id));
}

struct TestPluginExtraConfig {
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
};
constexpr auto json_record(base::Tag<TestPluginExtraConfig>) {
  using R = TestPluginExtraConfig;
  return base::record<R>("TestPluginExtraConfig", base::optional("app_id", &R::app_id),
                         base::optional("app_secret", &R::app_secret));
}

struct TestPluginRequest {
  std::string plugin_id;
  std::string token;
  std::optional<TestPluginExtraConfig> extra_config;
};
constexpr auto json_record(base::Tag<TestPluginRequest>) {
  using R = TestPluginRequest;
  return base::record<R>("TestPluginRequest", base::field("plugin_id", &R::plugin_id),
                         base::field("token", &R::token),
                         base::optional("extra_config", &R::extra_config));
}

struct ApprovePairingRequest {
  std::string code;
};
constexpr auto json_record(base::Tag<ApprovePairingRequest>) {
  using R = ApprovePairingRequest;
  return base::record<R>("ApprovePairingRequest", base::field("code", &R::code));
}

struct RejectPairingRequest {
  std::string code;
};
constexpr auto json_record(base::Tag<RejectPairingRequest>) {
  using R = RejectPairingRequest;
  return base::record<R>("RejectPairingRequest", base::field("code", &R::code));
}

struct RevokeUserRequest {
  std::string user_id;
};
constexpr auto json_record(base::Tag<RevokeUserRequest>) {
  using R = RevokeUserRequest;
  return base::record<R>("RevokeUserRequest", base::field("user_id", &R::user_id));
}

struct SyncChannelSettingsRequest {
  std::string platform;
};
constexpr auto json_record(base::Tag<SyncChannelSettingsRequest>) {
  using R = SyncChannelSettingsRequest;
  return base::record<R>("SyncChannelSettingsRequest", base::field("platform", &R::platform));
}

// --- /api/channel answers and events -------------------------------------------------

// One stored plugin as the channel manager reports it.
struct PluginStatusResponse {
  std::string plugin_id;
  std::string type;
  std::string name;
  bool enabled = false;
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool connected = false;
  bool has_token = false;
  std::optional<std::string> bot_username;
  std::uint64_t active_users = 0;
  // Why a running plugin stopped working (status "error"), as it says.
  std::optional<std::string> last_error;
};
constexpr auto json_record(base::Tag<PluginStatusResponse>) {
  using R = PluginStatusResponse;
  return base::record<R>(
      "PluginStatusResponse", base::field("plugin_id", &R::plugin_id),
      base::field("type", &R::type), base::field("name", &R::name),
      base::field("enabled", &R::enabled), base::optional("status", &R::status),
      base::optional("last_connected", &R::last_connected),
      base::field("created_at", &R::created_at), base::field("updated_at", &R::updated_at),
      base::field("connected", &R::connected), base::field("has_token", &R::has_token),
      base::optional("bot_username", &R::bot_username),
      base::field("active_users", &R::active_users),
      base::optional("last_error", &R::last_error));
}

// Payload of "channel.plugin-status-changed".
struct PluginStatusChangedPayload {
  std::string plugin_id;
  PluginStatusResponse status;
};
constexpr auto json_record(base::Tag<PluginStatusChangedPayload>) {
  using R = PluginStatusChangedPayload;
  return base::record<R>("PluginStatusChangedPayload", base::field("plugin_id", &R::plugin_id),
                         base::field("status", &R::status));
}

// What the UI needs to render the form of a plugin an extension contributes.
struct ChannelExtensionMetaView {
  std::vector<base::Json> credential_fields;
  std::vector<base::Json> config_fields;
  std::optional<std::string> description;
  std::string extension_name;
  std::optional<std::string> icon;
};
constexpr auto json_record(base::Tag<ChannelExtensionMetaView>) {
  using R = ChannelExtensionMetaView;
  return base::record<R>(
      "ChannelExtensionMetaView",
      base::with_default("credentialFields", &R::credential_fields, base::kOmitIfEmpty),
      base::with_default("configFields", &R::config_fields, base::kOmitIfEmpty),
      base::optional("description", &R::description),
      base::field("extensionName", &R::extension_name), base::optional("icon", &R::icon));
}

// One entry of GET /api/channel/plugins.
struct ChannelPluginStatusView {
  std::string plugin_id;
  std::string type;
  std::string name;
  bool enabled = false;
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  bool connected = false;
  bool has_token = false;
  std::optional<std::string> bot_username;
  std::uint64_t active_users = 0;
  std::optional<bool> is_extension;
  std::optional<ChannelExtensionMetaView> extension_meta;
  std::optional<std::string> last_error;
};
constexpr auto json_record(base::Tag<ChannelPluginStatusView>) {
  using R = ChannelPluginStatusView;
  return base::record<R>(
      "ChannelPluginStatusView", base::field("plugin_id", &R::plugin_id),
      base::field("type", &R::type), base::field("name", &R::name),
      base::field("enabled", &R::enabled), base::optional("status", &R::status),
      base::optional("last_connected", &R::last_connected),
      base::optional("created_at", &R::created_at), base::optional("updated_at", &R::updated_at),
      base::field("connected", &R::connected), base::field("has_token", &R::has_token),
      base::optional("bot_username", &R::bot_username),
      base::field("active_users", &R::active_users),
      base::optional("is_extension", &R::is_extension),
      base::optional("extension_meta", &R::extension_meta),
      base::optional("last_error", &R::last_error));
}

// The outcome of a management operation (and of the pairing, user and
// session routes, which never carry `error`).
struct BridgeResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;

  static BridgeResponse ok(std::string message) {
    return BridgeResponse{true, std::move(message), std::nullopt};
  }
  static BridgeResponse failed(std::string error) {
    return BridgeResponse{false, std::nullopt, std::move(error)};
  }
};
constexpr auto json_record(base::Tag<BridgeResponse>) {
  using R = BridgeResponse;
  return base::record<R>("BridgeResponse", base::field("success", &R::success),
                         base::optional("message", &R::message),
                         base::optional("error", &R::error));
}

struct TestPluginResponse {
  bool success = false;
  std::optional<std::string> bot_username;
  std::optional<std::string> error;
};
constexpr auto json_record(base::Tag<TestPluginResponse>) {
  using R = TestPluginResponse;
  return base::record<R>("TestPluginResponse", base::field("success", &R::success),
                         base::optional("bot_username", &R::bot_username),
                         base::optional("error", &R::error));
}

struct PairingRequestResponse {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
};
constexpr auto json_record(base::Tag<PairingRequestResponse>) {
  using R = PairingRequestResponse;
  return base::record<R>("PairingRequestResponse", base::field("code", &R::code),
                         base::field("platform_user_id", &R::platform_user_id),
                         base::field("platform_type", &R::platform_type),
                         base::optional("display_name", &R::display_name),
                         base::field("requested_at", &R::requested_at),
                         base::field("expires_at", &R::expires_at));
}

struct ChannelUserResponse {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t authorized_at = 0;
  std::optional<std::int64_t> last_active;
};
constexpr auto json_record(base::Tag<ChannelUserResponse>) {
  using R = ChannelUserResponse;
  return base::record<R>("ChannelUserResponse", base::field("id", &R::id),
                         base::field("platform_user_id", &R::platform_user_id),
                         base::field("platform_type", &R::platform_type),
                         base::optional("display_name", &R::display_name),
                         base::field("authorized_at", &R::authorized_at),
                         base::optional("last_active", &R::last_active, base::kNullIfAbsent));
}

struct ChannelSessionResponse {
  std::string id;
  std::string user_id;
  std::string agent_type;
  std::optional<std::string> conversation_id;
  std::optional<std::string> workspace;
  std::optional<std::string> chat_id;
  std::int64_t created_at = 0;
  std::int64_t last_activity = 0;
};
constexpr auto json_record(base::Tag<ChannelSessionResponse>) {
  using R = ChannelSessionResponse;
  return base::record<R>(
      "ChannelSessionResponse", base::field("id", &R::id), base::field("user_id", &R::user_id),
      base::field("agent_type", &R::agent_type),
      base::optional("conversation_id", &R::conversation_id),
      base::optional("workspace", &R::workspace), base::optional("chat_id", &R::chat_id),
      base::field("created_at", &R::created_at), base::field("last_activity", &R::last_activity));
}

// Payload of "channel.pairing-requested".
struct PairingRequestedPayload {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t expires_at = 0;
};
constexpr auto json_record(base::Tag<PairingRequestedPayload>) {
  using R = PairingRequestedPayload;
  return base::record<R>("PairingRequestedPayload", base::field("code", &R::code),
                         base::field("platform_user_id", &R::platform_user_id),
                         base::field("platform_type", &R::platform_type),
                         base::optional("display_name", &R::display_name),
                         base::field("expires_at", &R::expires_at));
}

// Payload of "channel.user-authorized".
struct UserAuthorizedPayload {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
};
constexpr auto json_record(base::Tag<UserAuthorizedPayload>) {
  using R = UserAuthorizedPayload;
  return base::record<R>("UserAuthorizedPayload", base::field("id", &R::id),
                         base::field("platform_user_id", &R::platform_user_id),
                         base::field("platform_type", &R::platform_type),
                         base::optional("display_name", &R::display_name));
}

}  // namespace quroui::api_types
