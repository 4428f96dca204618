#include "quroui_ai_agent/factory/qurors_engine_config.h"

#include <fmt/format.h>

#include <utility>

#include "base/blocking.h"
#include "quroui_common/crypto.h"
#include "quroui_db/repository/provider_repository.h"

namespace quroui::ai_agent {

base::Task<std::expected<db::models::Provider, AgentError>> find_qurors_provider(
    std::shared_ptr<db::IProviderRepository> repository, std::string id) {
  if (!repository) {
    co_return std::unexpected(
        AgentError::internal("Failed to load provider config: no provider repository"));
  }
  auto finding = repository->find_by_id(id);
  auto found = co_await std::move(finding);
  if (!found) {
    co_return std::unexpected(AgentError::internal(
        fmt::format("Failed to load provider config: {}", found.error().message())));
  }
  if (!*found) {
    co_return std::unexpected(AgentError::bad_request(fmt::format("Provider '{}' not found", id)));
  }
  co_return std::move(**found);
}

std::expected<QurorsProviderSettings, AgentError> resolve_qurors_provider_settings(
    const db::models::Provider& row, std::string_view model, std::span<const std::uint8_t> key) {
  auto api_key = common::decrypt_string(row.api_key_encrypted, key);
  if (!api_key) return std::unexpected(AgentError::internal(api_key.error().message()));
  QurorsProviderSettings settings;
  settings.provider_kind = map_qurors_provider(row.platform, model, row.model_protocols);
  settings.api_key = std::move(*api_key);
  auto [base_url, compat] = resolve_qurors_url_and_compat(row.platform, row.base_url,
                                                          settings.provider_kind, row.is_full_url);
  settings.base_url = std::move(base_url);
  settings.compat = std::move(compat);
  if (row.platform == "bedrock") settings.bedrock = resolve_bedrock_config(row.bedrock_config, key);
  return settings;
}

base::Task<std::expected<quro::config::Config, AgentError>> resolve_qurors_config(
    quro::config::CliArgs cli, std::optional<quro::config::BedrockConfig> bedrock,
    QurorsCompatOverrides compat) {
  auto resolve = [cli = std::move(cli)] { return quro::config::Config::resolve(cli); };
  auto resolving = base::run_blocking_for(std::move(resolve));
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    co_return std::unexpected(
        AgentError::internal(fmt::format("Config resolve failed: {}", resolved.error().message())));
  }
  quro::config::Config config = std::move(*resolved);
  config.bedrock = std::move(bedrock);
  if (compat.max_tokens_field) config.compat.max_tokens_field = std::move(compat.max_tokens_field);
  if (compat.api_path) config.compat.api_path = std::move(compat.api_path);
  co_return config;
}

}  // namespace quroui::ai_agent
