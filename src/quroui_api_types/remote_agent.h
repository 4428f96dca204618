// Remote agents: agents reached over a WebSocket URL instead of a local
// process. The bodies with which the UI creates, edits and tests one, and the
// two views the backend answers with: a list item without secrets or device
// data, and a detail view for editing (never the device's private key or
// device token).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_common/enums.h"

namespace quroui::api_types {

// POST /api/remote-agents.
struct CreateRemoteAgentRequest {
  std::string name;
  common::RemoteAgentProtocol protocol = common::RemoteAgentProtocol::Acp;
  std::string url;
  common::RemoteAgentAuthType auth_type = common::RemoteAgentAuthType::None;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
};
constexpr auto json_record(base::Tag<CreateRemoteAgentRequest>) {
  using R = CreateRemoteAgentRequest;
  return base::record<R>(
      "CreateRemoteAgentRequest", base::field("name", &R::name),
      base::field("protocol", &R::protocol), base::field("url", &R::url),
      base::field("auth_type", &R::auth_type), base::optional("auth_token", &R::auth_token),
      base::with_default("allow_insecure", &R::allow_insecure),
      base::optional("avatar", &R::avatar), base::optional("description", &R::description));
}

// PUT /api/remote-agents/{id}. A field not given (or null) leaves the stored
// value unchanged, except the three clearable fields, where null clears it.
struct UpdateRemoteAgentRequest {
  std::optional<std::string> name;
  std::optional<common::RemoteAgentProtocol> protocol;
  std::optional<std::string> url;
  std::optional<common::RemoteAgentAuthType> auth_type;
  base::Patch<std::string> auth_token;
  std::optional<bool> allow_insecure;
  base::Patch<std::string> avatar;
  base::Patch<std::string> description;
};
constexpr auto json_record(base::Tag<UpdateRemoteAgentRequest>) {
  using R = UpdateRemoteAgentRequest;
  return base::record<R>(
      "UpdateRemoteAgentRequest", base::optional("name", &R::name),
      base::optional("protocol", &R::protocol), base::optional("url", &R::url),
      base::optional("auth_type", &R::auth_type), base::tristate("auth_token", &R::auth_token),
      base::optional("allow_insecure", &R::allow_insecure), base::tristate("avatar", &R::avatar),
      base::tristate("description", &R::description));
}

// POST /api/remote-agents/test-connection: a test before or without saving.
struct TestRemoteAgentConnectionRequest {
  std::string url;
  std::optional<common::RemoteAgentAuthType> auth_type;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;
};
constexpr auto json_record(base::Tag<TestRemoteAgentConnectionRequest>) {
  using R = TestRemoteAgentConnectionRequest;
  return base::record<R>("TestRemoteAgentConnectionRequest", base::field("url", &R::url),
                         base::optional("auth_type", &R::auth_type),
                         base::optional("auth_token", &R::auth_token),
                         base::with_default("allow_insecure", &R::allow_insecure));
}

// One element of GET /api/remote-agents; carries no secret and no device data.
struct RemoteAgentListItem {
  std::string id;
  std::string name;
  common::RemoteAgentProtocol protocol = common::RemoteAgentProtocol::Acp;
  std::string url;
  common::RemoteAgentAuthType auth_type = common::RemoteAgentAuthType::None;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  common::RemoteAgentStatus status = common::RemoteAgentStatus::Unknown;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
constexpr auto json_record(base::Tag<RemoteAgentListItem>) {
  using R = RemoteAgentListItem;
  return base::record<R>(
      "RemoteAgentListItem", base::field("id", &R::id), base::field("name", &R::name),
      base::field("protocol", &R::protocol), base::field("url", &R::url),
      base::field("auth_type", &R::auth_type), base::field("allow_insecure", &R::allow_insecure),
      base::optional("avatar", &R::avatar), base::optional("description", &R::description),
      base::field("status", &R::status), base::optional("last_connected_at", &R::last_connected_at),
      base::field("created_at", &R::created_at), base::field("updated_at", &R::updated_at));
}

// The detail view of POST, GET and PUT /api/remote-agents[/{id}], used for
// editing.
struct RemoteAgentResponse {
  std::string id;
  std::string name;
  common::RemoteAgentProtocol protocol = common::RemoteAgentProtocol::Acp;
  std::string url;
  common::RemoteAgentAuthType auth_type = common::RemoteAgentAuthType::None;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_key;
  common::RemoteAgentStatus status = common::RemoteAgentStatus::Unknown;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
constexpr auto json_record(base::Tag<RemoteAgentResponse>) {
  using R = RemoteAgentResponse;
  return base::record<R>(
      "RemoteAgentResponse", base::field("id", &R::id), base::field("name", &R::name),
      base::field("protocol", &R::protocol), base::field("url", &R::url),
      base::field("auth_type", &R::auth_type), base::optional("auth_token", &R::auth_token),
      base::field("allow_insecure", &R::allow_insecure), base::optional("avatar", &R::avatar),
      base::optional("description", &R::description), base::optional("device_id", &R::device_id),
      base::optional("device_public_key", &R::device_public_key), base::field("status", &R::status),
      base::optional("last_connected_at", &R::last_connected_at),
      base::field("created_at", &R::created_at), base::field("updated_at", &R::updated_at));
}

// POST /api/remote-agents/{id}/handshake; `status` is "ok" after a successful
// handshake.
struct HandshakeResponse {
  std::string status;
};
constexpr auto json_record(base::Tag<HandshakeResponse>) {
  using R = HandshakeResponse;
  return base::record<R>("HandshakeResponse", base::field("status", &R::status));
}

}  // namespace quroui::api_types
