#include "quro_providers/factory.h"

#include <cstdlib>
#include <memory>

#include "base/utf8.h"
#include "quro_providers/anthropic.h"
#include "quro_providers/aws_credentials.h"
#include "quro_providers/bedrock.h"
#include "quro_providers/openai.h"
#include "quro_providers/provider.h"
#include "quro_providers/vertex.h"

namespace quro::providers {
namespace {

// A variable counts when it is set and valid UTF-8, even when empty.
std::optional<std::string> factory_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string bedrock_region(const config::Config& config) {
  if (config.bedrock && config.bedrock->region) return *config.bedrock->region;
  if (auto region = factory_env("AWS_REGION")) return *region;
  if (auto region = factory_env("AWS_DEFAULT_REGION")) return *region;
  return "us-east-1";
}

VertexSettings vertex_settings(const config::Config& config) {
  const config::VertexConfig table = config.vertex.value_or(config::VertexConfig{});
  return VertexSettings{table.project_id.value_or(""), table.region.value_or("us-central1"),
                        table.credentials_file};
}

std::shared_ptr<const LlmProvider> create_provider(const config::Config& config) {
  // Every provider gets its own copy of the switches.
  const quroui::api_types::ProviderCompat compat = config.compat;
  switch (config.provider_type) {
    case config::ProviderType::Anthropic: {
      auto provider = std::make_shared<AnthropicProvider>(config.api_key, config.base_url, compat);
      provider->set_prompt_caching(config.prompt_caching);
      return provider;
    }
    case config::ProviderType::OpenAi:
      return std::make_shared<OpenAIProvider>(config.api_key, config.base_url, compat);
    case config::ProviderType::Bedrock:
      return std::make_shared<BedrockProvider>(
          bedrock_region(config),
          credentials_from_config(config.bedrock.value_or(config::BedrockConfig{})),
          config.prompt_caching, compat);
    case config::ProviderType::Vertex: {
      VertexSettings settings = vertex_settings(config);
      return std::make_shared<VertexProvider>(std::move(settings.project_id),
                                              std::move(settings.region),
                                              std::move(settings.credentials_file),
                                              config.prompt_caching, compat);
    }
  }
  return nullptr;
}

}  // namespace quro::providers
