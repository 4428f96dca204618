// How a stored model provider becomes the engine's provider settings: the
// engine provider kind of a platform, the base URL repair with the provider
// quirk switches it implies, and the Bedrock settings. Shared by the
// engine agent build and the provider health check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quro_config/config_file.h"

namespace quroui::ai_agent {

// OpenAI's official API host; an "openai" kind pointed at it sends its
// output token limit as "max_completion_tokens".
inline constexpr std::string_view kOfficialOpenAiHost = "api.openai.com";

// Provider quirk switches forced on the resolved engine configuration;
// absent ones leave the resolved values.
struct QurorsCompatOverrides {
  // The request field that carries the output token limit.
  std::optional<std::string> max_tokens_field;
  // Path appended to the base URL for chat requests; "" sends to the base
  // URL itself.
  std::optional<std::string> api_path;

  friend bool operator==(const QurorsCompatOverrides&, const QurorsCompatOverrides&) = default;
};

// The engine provider kind ("anthropic", "vertex", "bedrock" or "openai")
// of `platform` (compared exactly) for `model`; `model_protocols` is the
// provider row's JSON object of model → protocol, consulted for "new-api".
std::string map_qurors_provider(std::string_view platform, std::string_view model,
                                const std::optional<std::string>& model_protocols);

// The base URL to give the engine (none: the engine's default) and the
// quirk switches, from the row's platform, base URL and full-URL flag and
// the provider kind.
std::pair<std::optional<std::string>, QurorsCompatOverrides> resolve_qurors_url_and_compat(
    std::string_view platform, std::string_view base_url, std::string_view provider_kind,
    bool is_full_url);

// The engine's Bedrock settings from the provider row's `bedrock_config`
// JSON text (api_types::BedrockConfig); none when absent or unreadable. The
// secret access key is stored sealed and is unsealed with `key` (an older
// clear value is taken as it is); one that does not unseal is left out, so
// the engine falls back to its other credential sources. No session token;
// the auth method is not passed on.
std::optional<quro::config::BedrockConfig> resolve_bedrock_config(
    const std::optional<std::string>& bedrock_config, std::span<const std::uint8_t> key);

}  // namespace quroui::ai_agent
