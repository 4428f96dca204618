// The provider catalogue: validation of the create and update bodies, and
// the list, create, update and delete of the rows of `providers` behind
// GET/POST /api/providers and PUT/DELETE /api/providers/{id}.
//
// Secrets at rest: the API key is stored as encrypt_string of the key
// exactly as received (untrimmed); the Bedrock secret access key is stored
// sealed ("enc:" + the same encryption) inside the otherwise unchanged JSON
// of BedrockConfig in the `bedrock_config` column. A stored Bedrock secret
// without the prefix is an older clear value: it reads as it is and is
// sealed the next time the column is written.
//
// Secrets in answers: a service built with `secrets_readable` (the desktop
// host's local mode) answers both in clear. Otherwise (remote mode, where
// the answer crosses the network to a browser) both are answered as
// mask_api_key(secret), and an update that sends back exactly the mask of
// the stored secret keeps the stored secret instead of storing the mask.
//
// Every operation is one repository call (an update in masking mode that
// carries a secret reads the row first, to compare masks). Nothing is
// written when validation, encryption or serialisation fails. Thread-safe:
// the service holds no mutable state.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_api_types/provider.h"
#include "quroui_common/crypto.h"
#include "quroui_db/models/provider.h"
#include "quroui_system/error.h"

namespace quroui::db {
class IProviderRepository;
}

namespace quroui::system {

// BadRequest "baseUrl is required" when the trimmed value is empty, else
// "baseUrl must start with http:// or https://" unless the untrimmed value
// begins with one of them exactly (case-sensitive): a leading space fails,
// a trailing one passes.
SystemResult<void> validate_base_url(std::string_view base_url);

// The create rules in order, stopping at the first failure (BadRequest):
//  1. a given id, trimmed: "id must not be empty", "id must be at most 128
//     characters" (bytes), "id may only contain alphanumerics, '-', or '_'"
//     (ASCII letters and digits);
//  2. "platform is required", 3. "name is required" (trimmed);
//  4. platform exactly "bedrock": "bedrockConfig is required for bedrock
//     platform", then the base-URL check only for a non-blank base URL, and
//     no key check;
//  5. any other platform: the base-URL check, then "apiKey is required".
SystemResult<void> validate_create_request(const api_types::CreateProviderRequest& request);

// The update rules in order: a given platform or name that trims to empty
// ("platform cannot be empty", "name cannot be empty"), then the base-URL
// check for a given base URL that is not blank. Neither the key nor the
// Bedrock rule is checked.
SystemResult<void> validate_update_request(const api_types::UpdateProviderRequest& request);

// The stored JSON text of a value. The record writer cannot fail (text that
// is not UTF-8 is written with U+FFFD), so there is no error to carry.
template <class T>
std::string serialize_json(const T& value) {
  return base::write_json(value);
}
// The same for an optional value: absent stays absent.
template <class T>
std::optional<std::string> serialize_opt(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return serialize_json(*value);
}

// A stored JSON column read as T; Internal "Failed to parse {column} JSON:
// {reader error}" when it does not read.
template <class T>
SystemResult<T> deserialize_json(std::string_view text, std::string_view column) {
  auto value = base::read_json<T>(text);
  if (!value) {
    return std::unexpected(SystemError::Internal(
        fmt::format("Failed to parse {} JSON: {}", column, value.error().message)));
  }
  return std::move(*value);
}
// The same for a column that may be NULL (absent stays absent).
template <class T>
SystemResult<std::optional<T>> deserialize_opt(const std::optional<std::string>& text,
                                               std::string_view column) {
  if (!text) return std::optional<T>();
  auto value = deserialize_json<T>(*text, column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// The `bedrock_config` column of a stored row as the record, its secret in
// clear (absent stays absent): Internal "Failed to parse bedrock_config
// JSON: …" when it does not read, a CryptoError's conversion when the
// sealed secret does not unseal. A secret without the seal's prefix is an
// older clear value and reads as it is.
SystemResult<std::optional<api_types::BedrockConfig>> read_stored_bedrock_config(
    const std::optional<std::string>& column,
    const std::array<std::uint8_t, common::kEncryptionKeyLength>& key);

class ProviderService {
 public:
  template <class T>
  using Result = base::Task<SystemResult<T>>;
  using Key = std::array<std::uint8_t, common::kEncryptionKeyLength>;

  ProviderService(std::shared_ptr<db::IProviderRepository> repository, Key key,
                  bool secrets_readable);

  // Every provider in creation order; the first row that does not convert
  // fails the whole list with its error.
  Result<std::vector<api_types::ProviderResponse>> list() const;
  // Conflict "Provider with id '{}' already exists" for a taken id.
  Result<api_types::ProviderResponse> create(api_types::CreateProviderRequest request) const;
  // Replaces exactly the given fields and moves updated_at (also when
  // nothing is given). NotFound "Provider '{id}' not found". The id is used
  // as received.
  Result<api_types::ProviderResponse> update(std::string id,
                                             api_types::UpdateProviderRequest request) const;
  // NotFound "Provider '{id}' not found".
  Result<void> remove(std::string id) const;

  // A stored row as the API answers it, in this order: the key decrypted
  // (a CryptoError's conversion), models, capabilities, the three maps and
  // the Bedrock settings read (Internal "Failed to parse {column} JSON:
  // …"), the Bedrock secret unsealed (a CryptoError's conversion); then
  // both secrets masked unless they are readable.
  SystemResult<api_types::ProviderResponse> row_to_response(db::models::Provider row) const;

  bool secrets_readable() const { return secrets_readable_; }

 private:
  // The given update's secrets with the masks of the stored ones replaced:
  // the key left out, the Bedrock secret put back in clear.
  Result<void> keep_masked_secrets(const std::string& id,
                                   api_types::UpdateProviderRequest& request) const;

  std::shared_ptr<db::IProviderRepository> repository_;
  Key key_;
  bool secrets_readable_;
};

}  // namespace quroui::system
