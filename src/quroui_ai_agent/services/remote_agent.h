// Remote agents: agents reached over a WebSocket URL instead of a local
// command, one row of `remote_agents` each. RemoteAgentService keeps these
// records (create, list, read, update, delete), checks their URLs, stores
// their credentials encrypted, gives openclaw agents an Ed25519 device key
// pair, and answers rows with every secret hidden or masked. It also tests a
// URL before an agent is saved and performs the handshake of a saved agent,
// which records the outcome in the agent's status.
//
// Built once at start-up and shared by the router state; it keeps no state
// between requests (every operation goes through the repository), so
// concurrent requests meet only in the database.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/error.h"
#include "quroui_api_types/remote_agent.h"
#include "quroui_common/crypto.h"
#include "quroui_common/enums.h"
#include "quroui_common/secret_text.h"
#include "quroui_db/models/remote_agent.h"

namespace quroui::db {
class IRemoteAgentRepository;
}

namespace quroui::ai_agent {

// The time limits of the two kinds of connection attempt.
struct RemoteAgentLimits {
  std::chrono::milliseconds test_connection{10'000};
  std::chrono::milliseconds handshake{15'000};
};

// A new device identity: "dev_<uuid v7>" and the Base64 public key and
// Base64 secret seed, each already encrypted with the service key.
struct DeviceKeypair {
  std::string device_id;
  std::string encrypted_public_key;
  std::string encrypted_private_key;
};

class RemoteAgentService {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, AgentError>>;

  RemoteAgentService(std::shared_ptr<db::IRemoteAgentRepository> repository,
                     std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key,
                     RemoteAgentLimits limits = {});

  // Every agent, oldest first, without token, device id or keys.
  Result<std::vector<api_types::RemoteAgentListItem>> list() const;
  // NotFound "Remote agent '{id}' not found".
  Result<api_types::RemoteAgentResponse> get(std::string id) const;
  // Validates (validate_create_request), encrypts a given token whatever
  // the auth type, makes a device key pair for openclaw, inserts the row.
  Result<api_types::RemoteAgentResponse> create(api_types::CreateRemoteAgentRequest request) const;
  // Fields left out keep their value; a null token, avatar or description
  // clears it. Neither the name nor the URL is validated, and the device
  // columns are never touched. NotFound for an unknown id.
  Result<api_types::RemoteAgentResponse> update(std::string id,
                                                api_types::UpdateRemoteAgentRequest request) const;
  // NotFound for an unknown id.
  Result<void> remove(std::string id) const;

  // Opens and drops a WebSocket to `url` (validate_ws_url first; nothing is
  // contacted when it fails) and stores nothing. BadGateway "WebSocket
  // connection failed: {}" or Timeout "Connection timed out after {n}
  // seconds" (10 by default).
  Result<void> test_connection(std::string url) const;
  // The same against a saved openclaw agent's URL, then records the outcome:
  // status "connected" with the time as `last_connected_at`, or "error"
  // keeping the previous time. BadRequest "Handshake is only supported for
  // OpenClaw protocol" or the URL check (both before anything is written),
  // BadGateway "Handshake connection failed: {}", Timeout "Handshake timed
  // out after {n} seconds" (15 by default). A failed status write is logged
  // as a warning and does not change the answer.
  Result<api_types::HandshakeResponse> handshake(std::string id) const;

  // The detail view: the token masked (mask_secret; "***" with a warning
  // when it cannot be decrypted), the public key decrypted ("***" when it
  // cannot be), never the secret key or the device token.
  api_types::RemoteAgentResponse row_to_response(const db::models::RemoteAgentRow& row) const;
  // The list view; decrypts nothing.
  static api_types::RemoteAgentListItem row_to_list_item(const db::models::RemoteAgentRow& row);

 private:
  const std::shared_ptr<db::IRemoteAgentRepository> repository_;
  const std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key_;
  const RemoteAgentLimits limits_;
};

// Accepts a text that begins with "ws://" or "wss://" (case-sensitive;
// nothing after the scheme is checked); else BadRequest "URL must use ws://
// or wss:// protocol".
std::expected<void, AgentError> validate_ws_url(std::string_view url);

// First failure wins: a blank name (white space trimmed) "name must not be
// empty", a blank URL "url must not be empty", then validate_ws_url of the
// URL as sent.
std::expected<void, AgentError> validate_create_request(
    const api_types::CreateRemoteAgentRequest& request);

// An Ed25519 key pair from 32 bytes of the operating system's random source
// (the seed is the secret key), with a new "dev" id. Internal "RNG failure:
// {}" or the encryption's error text.
std::expected<DeviceKeypair, AgentError> generate_device_keypair(
    std::span<const std::uint8_t> encryption_key);

// The masking of common/secret_text.h, under the name this service's
// callers use.
using common::mask_secret;

// Stored texts to values: exactly the wire texts; anything else falls back
// to acp, none and unknown.
common::RemoteAgentProtocol parse_protocol(std::string_view text);
common::RemoteAgentAuthType parse_auth_type(std::string_view text);
common::RemoteAgentStatus parse_status(std::string_view text);

}  // namespace quroui::ai_agent
