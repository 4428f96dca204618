#include "quroui_system/provider.h"

#include <span>

#include "base/utf8.h"
#include "quroui_common/secret_text.h"
#include "quroui_db/repository/provider_repository.h"

namespace quroui::system {

using api_types::BedrockConfig;
using api_types::CreateProviderRequest;
using api_types::ProviderResponse;
using api_types::UpdateProviderRequest;

namespace {

constexpr std::size_t kMaxIdBytes = 128;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

SystemResult<void> validate_id(std::string_view id) {
  const std::string_view trimmed = base::trim_unicode(id);
  if (trimmed.empty()) return std::unexpected(SystemError::BadRequest("id must not be empty"));
  if (trimmed.size() > kMaxIdBytes) {
    return std::unexpected(SystemError::BadRequest("id must be at most 128 characters"));
  }
  for (char c : trimmed) {
    if (!is_id_char(c)) {
      return std::unexpected(
          SystemError::BadRequest("id may only contain alphanumerics, '-', or '_'"));
    }
  }
  return {};
}

SystemResult<std::string> encrypt_key(std::string_view api_key, std::span<const std::uint8_t> key) {
  auto stored = common::encrypt_string(api_key, key);
  if (!stored) return std::unexpected(SystemError::from_crypto(stored.error()));
  return std::move(*stored);
}

// The column text of the Bedrock settings: the record's JSON with the
// secret sealed (absent settings stay absent).
SystemResult<std::optional<std::string>> stored_bedrock_config(std::optional<BedrockConfig> config,
                                                               std::span<const std::uint8_t> key) {
  if (config && config->secret_access_key) {
    auto sealed = common::seal_secret(*config->secret_access_key, key);
    if (!sealed) return std::unexpected(SystemError::from_crypto(sealed.error()));
    config->secret_access_key = std::move(*sealed);
  }
  return serialize_opt(config);
}

// The clear Bedrock secret of a stored column, when there is one that reads
// and unseals.
std::optional<std::string> stored_bedrock_secret(const std::optional<std::string>& column,
                                                 std::span<const std::uint8_t> key) {
  if (!column) return std::nullopt;
  auto config = base::read_json<BedrockConfig>(*column);
  if (!config || !config->secret_access_key) return std::nullopt;
  auto clear = common::unseal_secret(*config->secret_access_key, key);
  if (!clear) return std::nullopt;
  return std::move(*clear);
}

}  // namespace

SystemResult<void> validate_base_url(std::string_view base_url) {
  if (is_blank(base_url)) return std::unexpected(SystemError::BadRequest("baseUrl is required"));
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    return std::unexpected(SystemError::BadRequest("baseUrl must start with http:// or https://"));
  }
  return {};
}

SystemResult<void> validate_create_request(const CreateProviderRequest& request) {
  if (request.id) {
    if (auto valid = validate_id(*request.id); !valid) return valid;
  }
  if (is_blank(request.platform)) {
    return std::unexpected(SystemError::BadRequest("platform is required"));
  }
  if (is_blank(request.name)) return std::unexpected(SystemError::BadRequest("name is required"));
  if (request.platform == "bedrock") {
    if (!request.bedrock_config) {
      return std::unexpected(
          SystemError::BadRequest("bedrockConfig is required for bedrock platform"));
    }
    // Bedrock is reached through the AWS settings: a base URL is optional
    // and there is no API key to check.
    if (!is_blank(request.base_url)) return validate_base_url(request.base_url);
    return {};
  }
  if (auto valid = validate_base_url(request.base_url); !valid) return valid;
  if (is_blank(request.api_key))
    return std::unexpected(SystemError::BadRequest("apiKey is required"));
  return {};
}

SystemResult<void> validate_update_request(const UpdateProviderRequest& request) {
  if (request.platform && is_blank(*request.platform)) {
    return std::unexpected(SystemError::BadRequest("platform cannot be empty"));
  }
  if (request.name && is_blank(*request.name)) {
    return std::unexpected(SystemError::BadRequest("name cannot be empty"));
  }
  if (request.base_url && !is_blank(*request.base_url)) return validate_base_url(*request.base_url);
  return {};
}

SystemResult<std::optional<BedrockConfig>> read_stored_bedrock_config(
    const std::optional<std::string>& column,
    const std::array<std::uint8_t, common::kEncryptionKeyLength>& key) {
  auto bedrock = deserialize_opt<BedrockConfig>(column, "bedrock_config");
  if (!bedrock) return std::unexpected(std::move(bedrock.error()));
  if (*bedrock && (*bedrock)->secret_access_key) {
    auto clear = common::unseal_secret(*(*bedrock)->secret_access_key, key);
    if (!clear) return std::unexpected(SystemError::from_crypto(clear.error()));
    (*bedrock)->secret_access_key = std::move(*clear);
  }
  return bedrock;
}

ProviderService::ProviderService(std::shared_ptr<db::IProviderRepository> repository, Key key,
                                 bool secrets_readable)
    : repository_(std::move(repository)), key_(key), secrets_readable_(secrets_readable) {}

auto ProviderService::list() const -> Result<std::vector<ProviderResponse>> {
  auto listing = repository_->list();
  auto rows = co_await std::move(listing);
  if (!rows) co_return std::unexpected(SystemError::from_db(rows.error()));
  std::vector<ProviderResponse> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto response = row_to_response(std::move(row));
    if (!response) co_return std::unexpected(std::move(response.error()));
    out.push_back(std::move(*response));
  }
  co_return out;
}

auto ProviderService::create(CreateProviderRequest request) const -> Result<ProviderResponse> {
  if (auto valid = validate_create_request(request); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto api_key = encrypt_key(request.api_key, key_);
  if (!api_key) co_return std::unexpected(std::move(api_key.error()));
  auto bedrock = stored_bedrock_config(std::move(request.bedrock_config), key_);
  if (!bedrock) co_return std::unexpected(std::move(bedrock.error()));

  db::CreateProviderParams params;
  if (request.id) params.id = std::string(base::trim_unicode(*request.id));
  params.platform = std::move(request.platform);
  params.name = std::move(request.name);
  params.base_url = std::move(request.base_url);
  params.api_key_encrypted = std::move(*api_key);
  params.models = serialize_json(request.models);
  params.capabilities = serialize_json(request.capabilities);
  params.model_protocols = serialize_opt(request.model_protocols);
  params.model_enabled = serialize_opt(request.model_enabled);
  params.model_health = serialize_opt(request.model_health);
  params.bedrock_config = std::move(*bedrock);
  params.enabled = request.enabled;
  params.is_full_url = request.is_full_url;
  params.context_limit = request.context_limit;

  auto creating = repository_->create(std::move(params));
  auto row = co_await std::move(creating);
  if (!row) co_return std::unexpected(SystemError::from_db(row.error()));
  co_return row_to_response(std::move(*row));
}

auto ProviderService::keep_masked_secrets(const std::string& id,
                                          UpdateProviderRequest& request) const -> Result<void> {
  auto finding = repository_->find_by_id(id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(SystemError::from_db(found.error()));
  // An unknown id is the update's own not-found.
  if (!*found) co_return SystemResult<void>{};
  const db::models::Provider& row = **found;
  if (request.api_key) {
    auto stored = common::decrypt_string(row.api_key_encrypted, key_);
    if (stored && *request.api_key == common::mask_api_key(*stored)) request.api_key.reset();
  }
  if (request.bedrock_config && request.bedrock_config->secret_access_key) {
    std::string& given = *request.bedrock_config->secret_access_key;
    auto stored = stored_bedrock_secret(row.bedrock_config, key_);
    if (stored && given == common::mask_api_key(*stored)) given = std::move(*stored);
  }
  co_return SystemResult<void>{};
}

auto ProviderService::update(std::string id, UpdateProviderRequest request) const
    -> Result<ProviderResponse> {
  if (auto valid = validate_update_request(request); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  const bool carries_secret =
      request.api_key || (request.bedrock_config && request.bedrock_config->secret_access_key);
  if (!secrets_readable_ && carries_secret) {
    auto keeping = keep_masked_secrets(id, request);
    auto kept = co_await std::move(keeping);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
  }

  // Only given fields become changes; no change is ever an explicit null,
  // so nothing stored is cleared.
  db::UpdateProviderParams params;
  params.platform = std::move(request.platform);
  params.name = std::move(request.name);
  params.base_url = std::move(request.base_url);
  if (request.api_key) {
    auto api_key = encrypt_key(*request.api_key, key_);
    if (!api_key) co_return std::unexpected(std::move(api_key.error()));
    params.api_key_encrypted = std::move(*api_key);
  }
  if (request.models) params.models = serialize_json(*request.models);
  if (request.capabilities) params.capabilities = serialize_json(*request.capabilities);
  if (request.model_protocols) params.model_protocols = serialize_json(*request.model_protocols);
  if (request.model_enabled) params.model_enabled = serialize_json(*request.model_enabled);
  if (request.model_health) params.model_health = serialize_json(*request.model_health);
  auto bedrock = stored_bedrock_config(std::move(request.bedrock_config), key_);
  if (!bedrock) co_return std::unexpected(std::move(bedrock.error()));
  if (*bedrock) params.bedrock_config = std::move(**bedrock);
  if (request.context_limit) params.context_limit = *request.context_limit;
  params.enabled = request.enabled;
  params.is_full_url = request.is_full_url;

  auto updating = repository_->update(std::move(id), std::move(params));
  auto row = co_await std::move(updating);
  if (!row) co_return std::unexpected(SystemError::from_db(row.error()));
  co_return row_to_response(std::move(*row));
}

auto ProviderService::remove(std::string id) const -> Result<void> {
  auto removing = repository_->remove(std::move(id));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(SystemError::from_db(removed.error()));
  co_return SystemResult<void>{};
}

SystemResult<ProviderResponse> ProviderService::row_to_response(db::models::Provider row) const {
  auto api_key = common::decrypt_string(row.api_key_encrypted, key_);
  if (!api_key) return std::unexpected(SystemError::from_crypto(api_key.error()));
  auto models = deserialize_json<std::vector<std::string>>(row.models, "models");
  if (!models) return std::unexpected(std::move(models.error()));
  auto capabilities =
      deserialize_json<std::vector<api_types::ModelCapability>>(row.capabilities, "capabilities");
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  auto protocols =
      deserialize_opt<api_types::ModelProtocols>(row.model_protocols, "model_protocols");
  if (!protocols) return std::unexpected(std::move(protocols.error()));
  auto enabled = deserialize_opt<api_types::ModelEnabled>(row.model_enabled, "model_enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto health = deserialize_opt<api_types::ModelHealth>(row.model_health, "model_health");
  if (!health) return std::unexpected(std::move(health.error()));
  auto bedrock = read_stored_bedrock_config(row.bedrock_config, key_);
  if (!bedrock) return std::unexpected(std::move(bedrock.error()));
  std::optional<std::string>* secret = *bedrock ? &(*bedrock)->secret_access_key : nullptr;
  if (!secrets_readable_) {
    *api_key = common::mask_api_key(*api_key);
    if (secret && *secret) **secret = common::mask_api_key(**secret);
  }
  return ProviderResponse{.id = std::move(row.id),
                          .platform = std::move(row.platform),
                          .name = std::move(row.name),
                          .base_url = std::move(row.base_url),
                          .api_key = std::move(*api_key),
                          .models = std::move(*models),
                          .enabled = row.enabled,
                          .capabilities = std::move(*capabilities),
                          .context_limit = row.context_limit,
                          .model_protocols = std::move(*protocols),
                          .model_enabled = std::move(*enabled),
                          .model_health = std::move(*health),
                          .bedrock_config = std::move(*bedrock),
                          .is_full_url = row.is_full_url,
                          .created_at = row.created_at,
                          .updated_at = row.updated_at};
}

}  // namespace quroui::system
