#include "quroui_system/model_fetch.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "quroui_db/repository/provider_repository.h"
#include "quroui_system/provider.h"
#include "quroui_system/url_fixer.h"

namespace quroui::system {

using api_types::FetchModelsAnonymousRequest;
using api_types::FetchModelsResponse;

namespace {

bool model_fetch_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

}  // namespace

SystemResult<void> validate_anonymous_request(const FetchModelsAnonymousRequest& request) {
  if (model_fetch_blank(request.platform)) {
    return std::unexpected(SystemError::BadRequest("platform is required"));
  }
  if (model_fetch_blank(request.base_url)) {
    return std::unexpected(SystemError::BadRequest("baseUrl is required"));
  }
  // Bedrock is reached through its AWS settings, not a key.
  if (request.platform != "bedrock" && model_fetch_blank(request.api_key)) {
    return std::unexpected(SystemError::BadRequest("apiKey is required"));
  }
  return {};
}

bool base_url_repairable(std::string_view platform) {
  for (std::string_view own :
       {"claude", "gemini", "bedrock", "minimax", "anthropic", "vertex-ai", "dashscope-coding"}) {
    if (platform == own) return false;
  }
  return true;
}

auto ModelFetchService::fetch_models_anonymous(FetchModelsAnonymousRequest request) const
    -> Result<FetchModelsResponse> {
  if (auto valid = validate_anonymous_request(request); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  FetchConfig config{.platform = std::move(request.platform),
                     .base_url = std::move(request.base_url),
                     .api_key = std::move(request.api_key),
                     .bedrock_config = std::move(request.bedrock_config)};
  co_return co_await fetch_with_config(std::move(config), request.try_fix);
}

auto ModelFetchService::fetch_models(std::string id, bool try_fix) const
    -> Result<FetchModelsResponse> {
  auto config = co_await load_provider_config(std::move(id));
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return co_await fetch_with_config(std::move(*config), try_fix);
}

auto ModelFetchService::load_provider_config(std::string id) const -> Result<FetchConfig> {
  auto finding = repository_->find_by_id(id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(SystemError::from_db(found.error()));
  if (!*found)
    co_return std::unexpected(SystemError::NotFound(fmt::format("Provider {} not found", id)));
  db::models::Provider& row = **found;
  auto api_key = common::decrypt_string(row.api_key_encrypted, key_);
  if (!api_key) co_return std::unexpected(SystemError::from_crypto(api_key.error()));
  // A Bedrock provider may be stored without a key (its settings are what
  // reach AWS), and its listing never uses one.
  if (row.platform != "bedrock" && model_fetch_blank(*api_key)) {
    co_return std::unexpected(SystemError::BadRequest("API key is empty"));
  }
  auto bedrock = read_stored_bedrock_config(row.bedrock_config, key_);
  if (!bedrock) co_return std::unexpected(std::move(bedrock.error()));
  co_return FetchConfig{.platform = std::move(row.platform),
                        .base_url = std::move(row.base_url),
                        .api_key = std::move(*api_key),
                        .bedrock_config = std::move(*bedrock)};
}

auto ModelFetchService::fetch_with_config(FetchConfig config, bool try_fix) const
    -> Result<FetchModelsResponse> {
  auto first = co_await fetch_for_platform(config);
  if (first) co_return FetchModelsResponse{.models = std::move(*first)};
  if (try_fix && base_url_repairable(config.platform)) {
    auto fixed = co_await try_fix_url(upstream_, config.base_url, config.api_key);
    if (fixed) {
      co_return FetchModelsResponse{.models = std::move(fixed->models),
                                    .fixed_base_url = std::move(fixed->base_url)};
    }
  }
  co_return std::unexpected(std::move(first.error()));
}

auto ModelFetchService::fetch_for_platform(FetchConfig config) const
    -> Result<std::vector<ModelInfo>> {
  const std::string& platform = config.platform;
  if (platform == "claude" || platform == "anthropic") {
    co_return co_await fetch_anthropic_models(upstream_, std::move(config.base_url),
                                              std::move(config.api_key));
  }
  if (platform == "gemini") {
    co_return co_await fetch_gemini_models(upstream_, std::move(config.base_url),
                                           std::move(config.api_key));
  }
  if (platform == "vertex-ai") co_return vertex_ai_models();
  if (platform == "minimax") co_return minimax_models();
  if (platform == "bedrock") {
    if (!bedrock_lister_) {
      co_return std::unexpected(SystemError::Internal("Bedrock model listing is not available"));
    }
    co_return co_await bedrock_lister_(std::move(config.bedrock_config));
  }
  if (platform == "new-api") {
    co_return co_await fetch_openai_compatible(upstream_, ensure_v1_path(config.base_url),
                                               std::move(config.api_key));
  }
  if (platform == "dashscope-coding") {
    co_return co_await check_dashscope_key(upstream_, std::move(config.base_url),
                                           std::move(config.api_key));
  }
  co_return co_await fetch_openai_compatible(upstream_, std::move(config.base_url),
                                             std::move(config.api_key));
}

}  // namespace quroui::system
