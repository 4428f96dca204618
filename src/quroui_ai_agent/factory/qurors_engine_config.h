// What the engine agent build and the provider health check both derive
// from a stored model provider: the row itself, the engine's provider
// settings for one model, and the resolved engine configuration with the
// provider's quirk switches and Bedrock settings forced on it.
//
//   auto row = co_await find_qurors_provider(repository, provider_id);
//   auto settings = resolve_qurors_provider_settings(*row, model, key);
//   auto config = co_await resolve_qurors_config(cli, settings->bedrock, settings->compat);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quro_config/config.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/factory/qurors_provider.h"
#include "quroui_db/models/provider.h"

namespace quroui::db {
class IProviderRepository;
}

namespace quroui::ai_agent {

// The engine's view of one stored provider for one model.
struct QurorsProviderSettings {
  std::string provider_kind;            // "anthropic", "openai", "bedrock" or "vertex"
  std::string api_key;                  // decrypted; never logged
  std::optional<std::string> base_url;  // none: the engine's default
  QurorsCompatOverrides compat;
  std::optional<quro::config::BedrockConfig> bedrock;  // platform "bedrock" only
};

// The provider row `id`. Internal "Failed to load provider config: …" when
// the repository fails (or there is none), BadRequest "Provider '<id>' not
// found" when there is no such row.
base::Task<std::expected<db::models::Provider, AgentError>> find_qurors_provider(
    std::shared_ptr<db::IProviderRepository> repository, std::string id);

// The settings of `row` for `model`: its key decrypted with `key` (Internal
// with the decryption error's text on failure), the provider kind, the
// base URL and quirk switches, and the Bedrock settings for the platform
// "bedrock" (their sealed secret unsealed with the same key).
std::expected<QurorsProviderSettings, AgentError> resolve_qurors_provider_settings(
    const db::models::Provider& row, std::string_view model, std::span<const std::uint8_t> key);

// Config::resolve over `cli`, on the blocking pool (it reads the
// configuration files), then the Bedrock settings replaced by `bedrock`
// and the quirk switches that `compat` sets applied. Internal "Config
// resolve failed: …" on failure.
base::Task<std::expected<quro::config::Config, AgentError>> resolve_qurors_config(
    quro::config::CliArgs cli, std::optional<quro::config::BedrockConfig> bedrock,
    QurorsCompatOverrides compat);

}  // namespace quroui::ai_agent
