// Rows of the chat-channel tables: `assistant_plugins`, `assistant_users`,
// `assistant_sessions`, `assistant_pairing_codes`,
// `assistant_waiting_messages`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// A configured chat-platform bot; `config` holds its credentials only in
// the stored-secret form.
struct ChannelPluginRow {
  std::string id;
  std::string type;
  std::string name;
  bool enabled = false;
  std::string config;
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const ChannelPluginRow&, const ChannelPluginRow&) = default;
};
constexpr auto sql_row(base::Tag<ChannelPluginRow>) {
  using R = ChannelPluginRow;
  return row<R>(column("id", &R::id), column("type", &R::type), column("name", &R::name),
                column("enabled", &R::enabled), column("config", &R::config),
                column("status", &R::status), column("last_connected", &R::last_connected),
                column("created_at", &R::created_at), column("updated_at", &R::updated_at));
}

// A chat-platform user allowed to talk to the agents.
struct AssistantUserRow {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t authorized_at = 0;
  std::optional<std::int64_t> last_active;
  std::optional<std::string> session_id;

  friend bool operator==(const AssistantUserRow&, const AssistantUserRow&) = default;
};
constexpr auto sql_row(base::Tag<AssistantUserRow>) {
  using R = AssistantUserRow;
  return row<R>(column("id", &R::id), column("platform_user_id", &R::platform_user_id),
                column("platform_type", &R::platform_type),
                column("display_name", &R::display_name),
                column("authorized_at", &R::authorized_at), column("last_active", &R::last_active),
                column("session_id", &R::session_id));
}

// One chat of such a user and the conversation it is carried to.
struct AssistantSessionRow {
  std::string id;
  std::string user_id;
  std::string agent_type;
  std::optional<std::string> conversation_id;
  std::optional<std::string> workspace;
  std::optional<std::string> chat_id;
  std::int64_t created_at = 0;
  std::int64_t last_activity = 0;

  friend bool operator==(const AssistantSessionRow&, const AssistantSessionRow&) = default;
};
constexpr auto sql_row(base::Tag<AssistantSessionRow>) {
  using R = AssistantSessionRow;
  return row<R>(column("id", &R::id), column("user_id", &R::user_id),
                column("agent_type", &R::agent_type),
                column("conversation_id", &R::conversation_id), column("workspace", &R::workspace),
                column("chat_id", &R::chat_id), column("created_at", &R::created_at),
                column("last_activity", &R::last_activity));
}

// A code with which an unknown chat user asks to be admitted.
struct PairingCodeRow {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
  std::string status;

  friend bool operator==(const PairingCodeRow&, const PairingCodeRow&) = default;
};
constexpr auto sql_row(base::Tag<PairingCodeRow>) {
  using R = PairingCodeRow;
  return row<R>(column("code", &R::code), column("platform_user_id", &R::platform_user_id),
                column("platform_type", &R::platform_type),
                column("display_name", &R::display_name), column("requested_at", &R::requested_at),
                column("expires_at", &R::expires_at), column("status", &R::status));
}

// A chat message taken while the agent was still answering, waiting for
// the chat's next turn; `user_id` and `chat_id` name the chat as a session
// does, `platform` is the wire name of the plugin that answers it.
struct WaitingMessageRow {
  std::int64_t id = 0;
  std::string platform;
  std::string user_id;
  std::string chat_id;
  std::string text;
  std::int64_t created_at = 0;

  friend bool operator==(const WaitingMessageRow&, const WaitingMessageRow&) = default;
};
constexpr auto sql_row(base::Tag<WaitingMessageRow>) {
  using R = WaitingMessageRow;
  return row<R>(column("id", &R::id), column("platform", &R::platform),
                column("user_id", &R::user_id), column("chat_id", &R::chat_id),
                column("text", &R::text), column("created_at", &R::created_at));
}

// A message a chat plugin took (`assistant_incoming_messages`): `body` is
// the message as handed over, none once `handled_at` is set.
struct IncomingMessageRow {
  std::int64_t id = 0;
  std::string platform;
  std::string chat_id;
  std::optional<std::string> delivery_key;
  std::optional<std::string> body;
  std::int64_t received_at = 0;
  std::optional<std::int64_t> handled_at;

  friend bool operator==(const IncomingMessageRow&, const IncomingMessageRow&) = default;
};
constexpr auto sql_row(base::Tag<IncomingMessageRow>) {
  using R = IncomingMessageRow;
  return row<R>(column("id", &R::id), column("platform", &R::platform),
                column("chat_id", &R::chat_id), column("delivery_key", &R::delivery_key),
                column("body", &R::body), column("received_at", &R::received_at),
                column("handled_at", &R::handled_at));
}

// A chat reply being shown in message `message_id` of `chat_id` on the
// plugin `plugin_id`, whose end has not been delivered yet.
struct OpenReplyRow {
  std::string plugin_id;
  std::string chat_id;
  std::string message_id;
  std::int64_t opened_at = 0;

  friend bool operator==(const OpenReplyRow&, const OpenReplyRow&) = default;
};
constexpr auto sql_row(base::Tag<OpenReplyRow>) {
  using R = OpenReplyRow;
  return row<R>(column("plugin_id", &R::plugin_id), column("chat_id", &R::chat_id),
                column("message_id", &R::message_id), column("opened_at", &R::opened_at));
}

}  // namespace quroui::db::models
