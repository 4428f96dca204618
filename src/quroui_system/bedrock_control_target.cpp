#include "quroui_system/bedrock_control_target.h"

#include <cstdlib>
#include <utility>

#include "base/utf8.h"

namespace quroui::system {
namespace {

std::optional<std::string> bedrock_target_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

BedrockControlTarget BedrockControlTarget::from_environment() {
  return {bedrock_target_env("QUROUI_BEDROCK_CONTROL_ENDPOINT"),
          bedrock_target_env("QUROUI_BEDROCK_CONTROL_CA_FILE")};
}

quro::providers::bedrock::BedrockControlClient bedrock_control_client(
    const BedrockControlTarget& target, std::string region,
    quro::providers::AwsCredentials credentials, std::chrono::milliseconds timeout) {
  return quro::providers::bedrock::BedrockControlClient({.region = std::move(region),
                                                         .credentials = std::move(credentials),
                                                         .endpoint = target.endpoint,
                                                         .ca_file = target.ca_file,
                                                         .timeout = timeout});
}

}  // namespace quroui::system
