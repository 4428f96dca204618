// Anthropic models on Google Vertex AI: the Anthropic Messages body (with
// "anthropic_version" instead of "model") posted to the model's
// ":streamRawPredict" endpoint of the configured project and region, with an
// OAuth 2.0 bearer token, and the answer's server-sent events parsed as for
// the Anthropic provider.
//
//   VertexProvider vertex("my-project", "us-east5", std::nullopt, false, compat);
//   auto events = co_await vertex.stream(request);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"
#include "quro_providers/google_token.h"
#include "quro_providers/provider.h"
#include "quro_providers/retry.h"
#include "quroui_api_types/provider_config.h"

namespace quro::providers {

// The host name that follows "<region>-" in the default endpoint.
inline constexpr std::string_view kVertexHostSuffix = "aiplatform.googleapis.com";
// The "anthropic_version" of every Vertex body.
inline constexpr std::string_view kVertexAnthropicVersion = "vertex-2023-10-16";

class VertexProvider final : public LlmProvider {
 public:
  // `credentials_file`: a service-account key file, else the application
  // default credentials. `endpoint` replaces "https://<region>-<host>" (the
  // path keeps the project and region); `oauth_token_url` replaces the
  // Google OAuth token endpoint of the refresh grant. Cannot fail and does
  // no input or output.
  VertexProvider(std::string project_id, std::string region,
                 std::optional<std::string> credentials_file, bool prompt_caching,
                 quroui::api_types::ProviderCompat compat,
                 std::optional<std::string> endpoint = std::nullopt,
                 std::optional<std::string> oauth_token_url = std::nullopt, HttpLimits limits = {});

  base::Task<std::expected<EventReceiver, ProviderError>> stream(
      const LlmRequest& request) const override;

  // The access token of the next request: the cached one while it has more
  // than 60 s left, else a fresh one.
  base::Task<std::expected<std::string, ProviderError>> get_access_token() const;

  // The streaming endpoint of `model`.
  std::string url_for(std::string_view model) const;
  // The request body: the shared Anthropic keys, "stream" and
  // "anthropic_version"; no "model".
  base::Json body_for(const LlmRequest& request) const;

  const std::string& project_id() const { return project_id_; }
  const std::string& region() const { return region_; }
  bool prompt_caching() const { return prompt_caching_; }
  const VertexCredentialSource& credentials() const { return tokens_.credentials(); }

 private:
  std::string project_id_;
  std::string region_;
  quroui::api_types::ProviderCompat compat_;
  bool prompt_caching_;
  std::optional<std::string> endpoint_;
  base::http::Client client_;
  GoogleAccessTokens tokens_;
};

}  // namespace quro::providers
