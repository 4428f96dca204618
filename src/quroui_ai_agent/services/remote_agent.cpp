#include "quroui_ai_agent/services/remote_agent.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_ai_agent/services/remote_connect.h"
#include "quroui_common/base64.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/remote_agent_repository.h"

namespace quroui::ai_agent {
namespace remote_agent_detail {

constexpr std::string_view kRemoteTarget = "quroui_ai_agent::services::remote";
constexpr std::size_t kSeedLength = 32;

AgentError db_err(const db::DbError& error) { return AgentError::internal(error.message()); }

// Update and delete report a missing row through the repository's own text.
AgentError db_err_or_not_found(const db::DbError& error) {
  if (error.kind() == db::DbError::Kind::NotFound)
    return AgentError::not_found(error.payload_text());
  return db_err(error);
}

std::string not_found_text(std::string_view id) {
  return fmt::format("Remote agent '{}' not found", id);
}

std::expected<std::string, AgentError> encrypt(std::string_view secret,
                                               std::span<const std::uint8_t> key) {
  auto stored = common::encrypt_string(secret, key);
  if (!stored) return std::unexpected(AgentError::internal(stored.error().message()));
  return std::move(*stored);
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Whole seconds, as the timeout messages name the limit.
long long seconds_of(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

// The fields both views share, the enumerations read with their fallback.
template <class View>
void copy_public_fields(const db::models::RemoteAgentRow& row, View& out);

template <class E>
std::string wire_text(E value) {
  return std::string(base::wire_name(value));
}

}  // namespace remote_agent_detail

std::expected<void, AgentError> validate_ws_url(std::string_view url) {
  if (url.starts_with("ws://") || url.starts_with("wss://")) return {};
  return std::unexpected(AgentError::bad_request("URL must use ws:// or wss:// protocol"));
}

std::expected<void, AgentError> validate_create_request(
    const api_types::CreateRemoteAgentRequest& request) {
  if (base::trim_unicode(request.name).empty()) {
    return std::unexpected(AgentError::bad_request("name must not be empty"));
  }
  if (base::trim_unicode(request.url).empty()) {
    return std::unexpected(AgentError::bad_request("url must not be empty"));
  }
  return validate_ws_url(request.url);
}

std::expected<DeviceKeypair, AgentError> generate_device_keypair(
    std::span<const std::uint8_t> encryption_key) {
  std::array<std::uint8_t, remote_agent_detail::kSeedLength> seed{};
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return std::unexpected(
        AgentError::internal("RNG failure: " + remote_agent_detail::openssl_error_text()));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      &EVP_PKEY_free);
  std::array<std::uint8_t, 32> public_key{};
  std::size_t public_length = public_key.size();
  const bool derived =
      key && EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_length) == 1;
  std::string seed_text = common::base64_encode(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!derived || public_length != public_key.size()) {
    OPENSSL_cleanse(seed_text.data(), seed_text.size());
    return std::unexpected(AgentError::internal("Ed25519 key derivation failed: " +
                                                remote_agent_detail::openssl_error_text()));
  }
  auto encrypted_public =
      remote_agent_detail::encrypt(common::base64_encode(public_key), encryption_key);
  auto encrypted_private = remote_agent_detail::encrypt(seed_text, encryption_key);
  OPENSSL_cleanse(seed_text.data(), seed_text.size());
  if (!encrypted_public) return std::unexpected(std::move(encrypted_public.error()));
  if (!encrypted_private) return std::unexpected(std::move(encrypted_private.error()));
  return DeviceKeypair{common::generate_prefixed_id("dev"), std::move(*encrypted_public),
                       std::move(*encrypted_private)};
}

common::RemoteAgentProtocol parse_protocol(std::string_view text) {
  return base::from_wire_name<common::RemoteAgentProtocol>(text).value_or(
      common::RemoteAgentProtocol::Acp);
}

common::RemoteAgentAuthType parse_auth_type(std::string_view text) {
  return base::from_wire_name<common::RemoteAgentAuthType>(text).value_or(
      common::RemoteAgentAuthType::None);
}

common::RemoteAgentStatus parse_status(std::string_view text) {
  return base::from_wire_name<common::RemoteAgentStatus>(text).value_or(
      common::RemoteAgentStatus::Unknown);
}

template <class View>
void remote_agent_detail::copy_public_fields(const db::models::RemoteAgentRow& row, View& out) {
  out.id = row.id;
  out.name = row.name;
  out.protocol = parse_protocol(row.protocol);
  out.url = row.url;
  out.auth_type = parse_auth_type(row.auth_type);
  out.allow_insecure = row.allow_insecure;
  out.avatar = row.avatar;
  out.description = row.description;
  out.status = parse_status(row.status);
  out.last_connected_at = row.last_connected_at;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
}

RemoteAgentService::RemoteAgentService(
    std::shared_ptr<db::IRemoteAgentRepository> repository,
    std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key, RemoteAgentLimits limits)
    : repository_(std::move(repository)), encryption_key_(encryption_key), limits_(limits) {}

api_types::RemoteAgentResponse RemoteAgentService::row_to_response(
    const db::models::RemoteAgentRow& row) const {
  api_types::RemoteAgentResponse out;
  remote_agent_detail::copy_public_fields(row, out);
  if (row.auth_token) {
    auto token = common::decrypt_string(*row.auth_token, encryption_key_);
    if (token) {
      out.auth_token = mask_secret(*token);
      OPENSSL_cleanse(token->data(), token->size());
    } else {
      out.auth_token = "***";
      base::log::warn(remote_agent_detail::kRemoteTarget,
                      fmt::format("Failed to decrypt auth_token for agent {}: {}", row.id,
                                  token.error().message()));
    }
  }
  out.device_id = row.device_id;
  if (row.device_public_key) {
    auto key = common::decrypt_string(*row.device_public_key, encryption_key_);
    out.device_public_key = key ? std::move(*key) : std::string("***");
  }
  return out;
}

api_types::RemoteAgentListItem RemoteAgentService::row_to_list_item(
    const db::models::RemoteAgentRow& row) {
  api_types::RemoteAgentListItem out;
  remote_agent_detail::copy_public_fields(row, out);
  return out;
}

RemoteAgentService::Result<std::vector<api_types::RemoteAgentListItem>> RemoteAgentService::list()
    const {
  auto rows = co_await repository_->list();
  if (!rows) co_return std::unexpected(remote_agent_detail::db_err(rows.error()));
  std::vector<api_types::RemoteAgentListItem> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) items.push_back(row_to_list_item(row));
  co_return items;
}

RemoteAgentService::Result<api_types::RemoteAgentResponse> RemoteAgentService::get(
    std::string id) const {
  auto row = co_await repository_->find_by_id(id);
  if (!row) co_return std::unexpected(remote_agent_detail::db_err(row.error()));
  if (!*row)
    co_return std::unexpected(AgentError::not_found(remote_agent_detail::not_found_text(id)));
  co_return row_to_response(**row);
}

RemoteAgentService::Result<api_types::RemoteAgentResponse> RemoteAgentService::create(
    api_types::CreateRemoteAgentRequest request) const {
  if (auto valid = validate_create_request(request); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  db::CreateRemoteAgentParams params;
  if (request.auth_token) {
    auto stored = remote_agent_detail::encrypt(*request.auth_token, encryption_key_);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    params.auth_token = std::move(*stored);
  }
  if (request.protocol == common::RemoteAgentProtocol::Openclaw) {
    auto device = generate_device_keypair(encryption_key_);
    if (!device) co_return std::unexpected(std::move(device.error()));
    params.device_id = std::move(device->device_id);
    params.device_public_key = std::move(device->encrypted_public_key);
    params.device_private_key = std::move(device->encrypted_private_key);
  }
  params.name = std::move(request.name);
  params.protocol = remote_agent_detail::wire_text(request.protocol);
  params.url = std::move(request.url);
  params.auth_type = remote_agent_detail::wire_text(request.auth_type);
  params.allow_insecure = request.allow_insecure;
  params.avatar = std::move(request.avatar);
  params.description = std::move(request.description);
  auto row = co_await repository_->create(std::move(params));
  if (!row) co_return std::unexpected(remote_agent_detail::db_err(row.error()));
  co_return row_to_response(*row);
}

RemoteAgentService::Result<api_types::RemoteAgentResponse> RemoteAgentService::update(
    std::string id, api_types::UpdateRemoteAgentRequest request) const {
  db::UpdateRemoteAgentParams params;
  if (request.auth_token.has_value()) {
    auto stored = remote_agent_detail::encrypt(request.auth_token.value(), encryption_key_);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    params.auth_token = std::move(*stored);
  } else if (request.auth_token.is_null()) {
    params.auth_token = base::Patch<std::string>::null();
  }
  params.name = std::move(request.name);
  if (request.protocol) params.protocol = remote_agent_detail::wire_text(*request.protocol);
  params.url = std::move(request.url);
  if (request.auth_type) params.auth_type = remote_agent_detail::wire_text(*request.auth_type);
  params.avatar = std::move(request.avatar);
  params.description = std::move(request.description);
  params.allow_insecure = request.allow_insecure;
  auto row = co_await repository_->update(std::move(id), std::move(params));
  if (!row) co_return std::unexpected(remote_agent_detail::db_err_or_not_found(row.error()));
  co_return row_to_response(*row);
}

RemoteAgentService::Result<void> RemoteAgentService::remove(std::string id) const {
  auto removed = co_await repository_->remove(std::move(id));
  if (!removed)
    co_return std::unexpected(remote_agent_detail::db_err_or_not_found(removed.error()));
  co_return std::expected<void, AgentError>{};
}

RemoteAgentService::Result<void> RemoteAgentService::test_connection(std::string url) const {
  if (auto valid = validate_ws_url(url); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto attempt = connect_websocket(std::move(url), WsConnectOptions{limits_.test_connection});
  auto opened = co_await std::move(attempt);
  if (opened) co_return std::expected<void, AgentError>{};
  switch (opened.error().kind) {
    case WsConnectError::Kind::TimedOut:
      co_return std::unexpected(AgentError::timeout(
          fmt::format("Connection timed out after {} seconds",
                      remote_agent_detail::seconds_of(limits_.test_connection))));
    case WsConnectError::Kind::Internal:
      co_return std::unexpected(AgentError::internal("Join error: " + opened.error().message));
    case WsConnectError::Kind::Failed:
      break;
  }
  co_return std::unexpected(
      AgentError::bad_gateway("WebSocket connection failed: " + opened.error().message));
}

RemoteAgentService::Result<api_types::HandshakeResponse> RemoteAgentService::handshake(
    std::string id) const {
  auto found = co_await repository_->find_by_id(id);
  if (!found) co_return std::unexpected(remote_agent_detail::db_err(found.error()));
  if (!*found)
    co_return std::unexpected(AgentError::not_found(remote_agent_detail::not_found_text(id)));
  const auto& row = **found;
  if (parse_protocol(row.protocol) != common::RemoteAgentProtocol::Openclaw) {
    co_return std::unexpected(
        AgentError::bad_request("Handshake is only supported for OpenClaw protocol"));
  }
  if (auto valid = validate_ws_url(row.url); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }

  auto attempt = connect_websocket(row.url, WsConnectOptions{limits_.handshake});
  auto opened = co_await std::move(attempt);
  std::expected<api_types::HandshakeResponse, AgentError> answer =
      api_types::HandshakeResponse{"ok"};
  std::optional<std::int64_t> connected_at;
  if (opened) {
    connected_at = common::now_ms();
  } else if (opened.error().kind == WsConnectError::Kind::TimedOut) {
    answer = std::unexpected(
        AgentError::timeout(fmt::format("Handshake timed out after {} seconds",
                                        remote_agent_detail::seconds_of(limits_.handshake))));
  } else if (opened.error().kind == WsConnectError::Kind::Internal) {
    answer = std::unexpected(AgentError::internal("Join error: " + opened.error().message));
  } else {
    answer = std::unexpected(
        AgentError::bad_gateway("Handshake connection failed: " + opened.error().message));
  }

  const std::string status = remote_agent_detail::wire_text(
      connected_at ? common::RemoteAgentStatus::Connected : common::RemoteAgentStatus::Error);
  auto written = co_await repository_->update_status(id, status, connected_at);
  if (!written) {
    // The answer stands either way; the lost status must still be visible.
    base::log::warn(remote_agent_detail::kRemoteTarget,
                    "remote agent status write failed after handshake",
                    {{"agent_id", id}, {"status", status}, {"error", written.error().message()}});
  }
  co_return answer;
}

}  // namespace quroui::ai_agent
