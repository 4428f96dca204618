// The provider catalogue's readers of outside text: the JSON columns of a
// stored provider row (written by the service, by older versions or by
// anything else that opens the file) as the list answers them, and the
// validation of create and update bodies. The input is up to six texts
// separated by NUL bytes (which no JSON text holds): models, capabilities,
// model_protocols, model_enabled, model_health, bedrock_config; an empty
// text is a NULL column (models and capabilities are never NULL). The
// whole input is also read as a create and as an update body.
//
// Properties: a row converts or fails with Internal (a column that does
// not read) or BadRequest (a Bedrock secret that does not unseal), never
// anything else; an answer writes JSON that parses; the masking service
// answers exactly what the reading one does but with both secrets masked,
// and never the clear API key; a create body that validates has a usable
// id (1 to 128 bytes of ASCII letters, digits, '-' or '_' once trimmed),
// and a Bedrock settings record when its platform is "bedrock", and a base
// URL with an http(s) scheme wherever one was required.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_common/secret_text.h"
#include "quroui_system/provider.h"

namespace {

namespace api = quroui::api_types;
namespace common = quroui::common;
namespace sys = quroui::system;

constexpr std::string_view kClearKey = "sk-fuzz-provider-key-2048";

const sys::ProviderService::Key& key() {
  static const auto k = common::derive_encryption_key("fuzz-provider-rows");
  return k;
}

const std::string& encrypted_key() {
  static const std::string text = common::encrypt_string(kClearKey, key()).value();
  return text;
}

bool is_http_url(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

void check_row(std::string_view input) {
  const auto fields = fuzz::split_fields<6>(input, '\0');
  quroui::db::models::Provider row;
  row.id = "p";
  row.platform = "bedrock";
  row.api_key_encrypted = encrypted_key();
  row.models = std::string(fields[0]);
  row.capabilities = std::string(fields[1]);
  row.model_protocols = fuzz::optional_column(fields[2]);
  row.model_enabled = fuzz::optional_column(fields[3]);
  row.model_health = fuzz::optional_column(fields[4]);
  row.bedrock_config = fuzz::optional_column(fields[5]);

  const sys::ProviderService reading(nullptr, key(), true);
  const sys::ProviderService masking(nullptr, key(), false);
  auto clear = reading.row_to_response(row);
  auto masked = masking.row_to_response(row);
  fuzz::require(clear.has_value() == masked.has_value(), "both modes read the same rows");
  if (!clear) {
    const auto kind = clear.error().kind();
    fuzz::require(
        kind == sys::SystemError::Kind::Internal || kind == sys::SystemError::Kind::BadRequest,
        "a row that does not read is Internal or a crypto BadRequest");
    fuzz::require(clear.error() == masked.error(), "both modes fail alike");
    return;
  }
  fuzz::require(base::parse_json(base::write_json(*clear)).has_value(),
                "an answer writes readable JSON");
  fuzz::require(clear->api_key == kClearKey, "the reading service answers the key");
  fuzz::require(masked->api_key == common::mask_api_key(kClearKey) && masked->api_key != kClearKey,
                "the masking service answers the key's mask");
  api::ProviderResponse expected = *clear;
  expected.api_key = masked->api_key;
  if (expected.bedrock_config && expected.bedrock_config->secret_access_key) {
    auto& secret = *expected.bedrock_config->secret_access_key;
    secret = common::mask_api_key(secret);
  }
  fuzz::require(*masked == expected, "masking changes only the two secrets");
}

void check_validation(std::string_view input) {
  auto parsed = base::parse_json(input);
  if (!parsed) return;
  if (auto create = base::read_parsed<api::CreateProviderRequest>(*parsed)) {
    if (sys::validate_create_request(*create)) {
      if (create->id) {
        const std::string_view id = base::trim_unicode(*create->id);
        fuzz::require(!id.empty() && id.size() <= 128, "an accepted id has 1 to 128 bytes");
        for (char c : id) {
          const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '_';
          fuzz::require(allowed, "an accepted id holds only letters, digits, '-' and '_'");
        }
      }
      const bool bedrock = create->platform == "bedrock";
      fuzz::require(!bedrock || create->bedrock_config.has_value(),
                    "an accepted Bedrock provider has its settings");
      if (!bedrock || !base::trim_unicode(create->base_url).empty()) {
        fuzz::require(is_http_url(create->base_url), "an accepted base URL is http(s)");
      }
      fuzz::require(bedrock || !base::trim_unicode(create->api_key).empty(),
                    "an accepted provider other than Bedrock has a key");
    }
  }
  if (auto update = base::read_parsed<api::UpdateProviderRequest>(*parsed)) {
    if (sys::validate_update_request(*update) && update->base_url &&
        !base::trim_unicode(*update->base_url).empty()) {
      fuzz::require(is_http_url(*update->base_url), "an accepted new base URL is http(s)");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_row(input);
  check_validation(input);
  return 0;
}
