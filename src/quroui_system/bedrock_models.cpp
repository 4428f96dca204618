#include "quroui_system/bedrock_models.h"

#include <chrono>
#include <utility>

#include "quro_providers/bedrock_control.h"

namespace quroui::system {
namespace {

using api_types::BedrockAuthMethod;
using quro::providers::AwsCredentials;

constexpr std::string_view kClaudePrefix = "anthropic.claude";
constexpr std::chrono::seconds kBedrockListTimeout{30};

bool bedrock_label_char(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// Taken by value: the caller's configuration may be gone by the time the
// call resumes.
base::Task<SystemResult<std::vector<std::string>>> bedrock_list_models(
    std::optional<api_types::BedrockConfig> config, BedrockControlTarget target) {
  if (!config) co_return std::unexpected(SystemError::BadRequest("Bedrock requires bedrockConfig"));
  AwsCredentials credentials;
  if (config->auth_method == BedrockAuthMethod::Profile) {
    credentials.source = AwsCredentials::Profile{config->profile.value_or("default")};
  } else {
    if (!config->access_key_id) {
      co_return std::unexpected(SystemError::BadRequest("accessKeyId is required"));
    }
    if (!config->secret_access_key) {
      co_return std::unexpected(SystemError::BadRequest("secretAccessKey is required"));
    }
    credentials.source = AwsCredentials::StaticKeys{
        std::move(*config->access_key_id), std::move(*config->secret_access_key), std::nullopt};
  }
  const auto client = bedrock_control_client(target, std::move(config->region),
                                             std::move(credentials), kBedrockListTimeout);
  auto ids = co_await client.list_inference_profile_ids();
  if (!ids) {
    co_return std::unexpected(
        SystemError::BadGateway("Bedrock API error: " + ids.error().display()));
  }
  std::erase_if(*ids, [](const std::string& id) { return !is_claude_inference_profile(id); });
  co_return std::move(*ids);
}

}  // namespace

bool is_claude_inference_profile(std::string_view id) {
  if (id.starts_with(kClaudePrefix)) return true;
  const auto dot = id.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view label = id.substr(0, dot);
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!bedrock_label_char(c)) return false;
  }
  return id.substr(dot + 1).starts_with(kClaudePrefix);
}

base::Task<SystemResult<std::vector<std::string>>> list_bedrock_claude_models(
    const std::optional<api_types::BedrockConfig>& config, BedrockControlTarget target) {
  return bedrock_list_models(config, std::move(target));
}

base::Task<SystemResult<std::vector<api_types::ModelInfo>>> list_bedrock_models_for_discovery(
    std::optional<api_types::BedrockConfig> config) {
  auto ids = co_await list_bedrock_claude_models(config);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  std::vector<api_types::ModelInfo> models;
  models.reserve(ids->size());
  for (std::string& id : *ids) models.push_back(api_types::ModelInfo::bare(std::move(id)));
  co_return models;
}

}  // namespace quroui::system
