#include "quroui_system/bedrock_probe/service.h"

#include <utility>

#include "base/logging.h"
#include "quro_providers/bedrock_control.h"

namespace quroui::system {
namespace {

using api_types::BedrockAuthMethod;
using quro::providers::AwsCredentials;

constexpr std::string_view kProbeTarget = "quroui_system::bedrock_probe::service";

bool probe_missing(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

SystemResult<void> validate_bedrock_config(const api_types::BedrockConfig& config) {
  if (config.region.empty()) return std::unexpected(SystemError::BadRequest("region is required"));
  if (config.auth_method == BedrockAuthMethod::Profile) {
    if (probe_missing(config.profile)) {
      return std::unexpected(
          SystemError::BadRequest("profile is required for profile auth method"));
    }
    return {};
  }
  if (probe_missing(config.access_key_id)) {
    return std::unexpected(
        SystemError::BadRequest("accessKeyId is required for accessKey auth method"));
  }
  if (probe_missing(config.secret_access_key)) {
    return std::unexpected(
        SystemError::BadRequest("secretAccessKey is required for accessKey auth method"));
  }
  return {};
}

base::Task<SystemResult<void>> ConnectionTestService::test_bedrock_connection(
    api_types::BedrockConfig config) const {
  if (auto valid = validate_bedrock_config(config); !valid) co_return valid;
  const BedrockControlTarget target = target_;
  AwsCredentials credentials;
  if (config.auth_method == BedrockAuthMethod::Profile) {
    credentials.source = AwsCredentials::Profile{std::move(*config.profile)};
  } else {
    credentials.source = AwsCredentials::StaticKeys{
        std::move(*config.access_key_id), std::move(*config.secret_access_key), std::nullopt};
  }
  const auto client = bedrock_control_client(target, std::move(config.region),
                                             std::move(credentials), kBedrockTestTimeout);
  auto found = co_await client.get_foundation_model(std::string(kBedrockTestModel));
  if (!found) {
    const std::string error = found.error().display();
    base::log::warn(kProbeTarget, "Bedrock connection test failed", {{"error", error}});
    co_return std::unexpected(
        SystemError::UnprocessableEntity("Bedrock credentials invalid: " + error));
  }
  base::log::info(kProbeTarget, "Bedrock connection test passed");
  co_return SystemResult<void>{};
}

}  // namespace quroui::system
