#include "quroui_ai_agent/factory/qurors_provider.h"

#include "base/http.h"
#include "base/json.h"
#include "base/record.h"
#include "quroui_api_types/provider.h"
#include "quroui_common/secret_text.h"

namespace quroui::ai_agent {
namespace qurors_provider_impl {

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// `url` names OpenAI's official host: "https://" or "http://" (any case),
// the host, then the end or a "/".
bool is_official_openai_url(std::string_view url) {
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (url.size() < scheme.size() + kOfficialOpenAiHost.size()) continue;
    if (!base::http::iequals(url.substr(0, scheme.size()), scheme)) continue;
    const std::string_view rest = url.substr(scheme.size());
    if (!base::http::iequals(rest.substr(0, kOfficialOpenAiHost.size()), kOfficialOpenAiHost))
      continue;
    const std::string_view after = rest.substr(kOfficialOpenAiHost.size());
    if (after.empty() || after.front() == '/') return true;
  }
  return false;
}

}  // namespace qurors_provider_impl

std::string map_qurors_provider(std::string_view platform, std::string_view model,
                                const std::optional<std::string>& model_protocols) {
  if (platform == "anthropic") return "anthropic";
  if (platform == "gemini-vertex-ai") return "vertex";
  if (platform == "bedrock") return "bedrock";
  if (platform == "new-api" && model_protocols) {
    auto parsed = base::parse_json(*model_protocols);
    if (parsed && parsed->value.is_object()) {
      const std::string* protocol = base::string_member(parsed->value, model);
      if (protocol != nullptr && *protocol == "anthropic") return "anthropic";
    }
  }
  return "openai";
}

std::pair<std::optional<std::string>, QurorsCompatOverrides> resolve_qurors_url_and_compat(
    std::string_view platform, std::string_view base_url, std::string_view provider_kind,
    bool is_full_url) {
  namespace impl = qurors_provider_impl;
  QurorsCompatOverrides compat;
  if (is_full_url) {
    // The stored URL is the complete endpoint: nothing is trimmed from it
    // or appended to it but its trailing slashes. An empty URL stays empty
    // rather than falling back to the engine's default.
    const std::string_view url = impl::trim_trailing_slashes(base_url);
    compat.api_path = std::string();
    return {std::string(url), std::move(compat)};
  }
  if (platform == "gemini") {
    // Gemini's OpenAI-compatible surface.
    std::string url(impl::trim_trailing_slashes(base_url));
    url += "/v1beta/openai";
    compat.api_path = "/chat/completions";
    return {std::move(url), std::move(compat)};
  }
  std::string_view url = impl::trim_trailing_slashes(base_url);
  // The engine appends its own "/v1/..." path.
  if (url.ends_with("/v1")) url.remove_suffix(3);
  std::optional<std::string> resolved;
  if (!url.empty()) resolved = std::string(url);
  if (provider_kind == "openai" && impl::is_official_openai_url(base_url)) {
    compat.max_tokens_field = "max_completion_tokens";
  }
  return {std::move(resolved), std::move(compat)};
}

std::optional<quro::config::BedrockConfig> resolve_bedrock_config(
    const std::optional<std::string>& bedrock_config, std::span<const std::uint8_t> key) {
  if (!bedrock_config) return std::nullopt;
  // Only the column's shape matters here: a text that does not read as the
  // record gives no Bedrock settings at all.
  auto stored = base::read_json<api_types::BedrockConfig>(*bedrock_config);
  if (!stored) return std::nullopt;
  quro::config::BedrockConfig config;
  config.region = std::move(stored->region);
  config.access_key_id = std::move(stored->access_key_id);
  if (stored->secret_access_key) {
    auto secret = common::unseal_secret(*stored->secret_access_key, key);
    if (secret) config.secret_access_key = std::move(*secret);
  }
  config.profile = std::move(stored->profile);
  return config;
}

}  // namespace quroui::ai_agent
