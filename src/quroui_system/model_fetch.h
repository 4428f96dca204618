// Model discovery for the provider catalogue: the models an endpoint (or a
// stored provider) offers, asked of the provider's own API, or a fixed list
// for the platforms without a usable list endpoint. Behind
// POST /api/providers/fetch-models (settings not stored yet) and
// POST /api/providers/{id}/models (a stored provider). Nothing is stored:
// a repaired base URL is only answered.
//
// Platform dispatch, by exact comparison (" gemini" is not "gemini"):
//   "claude", "anthropic"  the Anthropic list (fallback list when unreachable)
//   "gemini"               the Gemini list (fallback list when unreachable)
//   "vertex-ai", "minimax" a fixed list, no request
//   "bedrock"              the Bedrock lister (see set_bedrock_lister)
//   "new-api"              the OpenAI-style list under ensure_v1_path(base)
//   "dashscope-coding"     the DashScope key check, then a fixed list
//   anything else          the OpenAI-style list under the base
// With `try_fix`, a failed first attempt of the last two kinds goes through
// the base-URL repair (url_fixer.h); when that fails too the first
// attempt's error is answered.
//
// Thread-safe once built: the service holds no mutable state (set the
// Bedrock lister before sharing it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/task.h"
#include "quroui_api_types/provider.h"
#include "quroui_api_types/provider_models.h"
#include "quroui_common/crypto.h"
#include "quroui_system/error.h"
#include "quroui_system/model_fetchers.h"

namespace quroui::db {
class IProviderRepository;
}

namespace quroui::system {

// The settings of one discovery, untrimmed (trailing "/" characters of the
// base URL are dropped only when URLs are built).
struct FetchConfig {
  std::string platform;
  std::string base_url;
  std::string api_key;
  // Used only by "bedrock".
  std::optional<api_types::BedrockConfig> bedrock_config;

  friend bool operator==(const FetchConfig&, const FetchConfig&) = default;
};

// The checks of POST /api/providers/fetch-models, in order, each BadRequest:
// "platform is required", "baseUrl is required", then (unless the platform
// is exactly "bedrock") "apiKey is required"; blank means empty once
// trimmed.
SystemResult<void> validate_anonymous_request(
    const api_types::FetchModelsAnonymousRequest& request);

// True for the platforms a failed discovery may repair the base URL of:
// those served by an OpenAI-style list ("new-api" and every platform
// without a branch of its own).
bool base_url_repairable(std::string_view platform);

class ModelFetchService {
 public:
  template <class T>
  using Result = base::Task<SystemResult<T>>;
  using Key = std::array<std::uint8_t, common::kEncryptionKeyLength>;
  // Lists a Bedrock account's models from its settings (absent when the
  // caller gave none), with its own AWS client. The application assembly
  // plugs in the real lister.
  using BedrockModelLister = std::function<base::Task<SystemResult<std::vector<ModelInfo>>>(
      std::optional<api_types::BedrockConfig>)>;

  // `repository` and `key` are the provider service's own; `client` the
  // system routes' shared client; `request_timeout` bounds each outbound
  // request (the application uses kModelFetchTimeout).
  ModelFetchService(std::shared_ptr<db::IProviderRepository> repository, base::http::Client client,
                    Key key, std::chrono::milliseconds request_timeout = kModelFetchTimeout)
      : repository_(std::move(repository)),
        upstream_{std::move(client), request_timeout},
        key_(key) {}

  // Without one, "bedrock" answers Internal "Bedrock model listing is not
  // available".
  void set_bedrock_lister(BedrockModelLister lister) { bedrock_lister_ = std::move(lister); }

  // POST /api/providers/fetch-models: validate_anonymous_request, then
  // fetch_with_config on the request's settings as given.
  Result<api_types::FetchModelsResponse> fetch_models_anonymous(
      api_types::FetchModelsAnonymousRequest request) const;

  // POST /api/providers/{id}/models: load_provider_config, then
  // fetch_with_config. Every check of the stored provider runs before any
  // request leaves.
  Result<api_types::FetchModelsResponse> fetch_models(std::string id, bool try_fix) const;

  // The stored provider `id` (used as received) as discovery settings:
  // NotFound "Provider {id} not found"; the key decrypted (a CryptoError's
  // conversion); BadRequest "API key is empty" for a blank key, except on
  // the platform "bedrock", whose listing uses no key; the Bedrock settings
  // read (Internal "Failed to parse bedrock_config JSON: …") with their
  // secret unsealed.
  Result<FetchConfig> load_provider_config(std::string id) const;

  // One discovery: fetch_for_platform, and with `try_fix` the repair for a
  // repairable platform whose first attempt failed. `fixed_base_url` is set
  // only when the repair found the models.
  Result<api_types::FetchModelsResponse> fetch_with_config(FetchConfig config, bool try_fix) const;

  // The platform's branch (see the table above), a single attempt.
  Result<std::vector<ModelInfo>> fetch_for_platform(FetchConfig config) const;

  const std::shared_ptr<db::IProviderRepository>& repository() const { return repository_; }
  const base::http::Client& client() const { return upstream_.client; }
  const Key& key() const { return key_; }

 private:
  std::shared_ptr<db::IProviderRepository> repository_;
  ModelListClient upstream_;
  Key key_;
  BedrockModelLister bedrock_lister_;
};

}  // namespace quroui::system
