// The Bedrock connection test: whether a region, a set of credentials and
// the account's access to Bedrock work together, checked before the
// settings are saved as a provider, by asking the control plane to describe
// one fixed Claude model.
//
//   ConnectionTestService service;   // the endpoint settings of this process
//   auto passed = co_await service.test_bedrock_connection(config);
//   if (!passed) ... passed.error() ...   // BadRequest or UnprocessableEntity
//
// Nothing is kept between tests: each builds its own client from the
// configuration and drops it. Nothing is stored, whatever the outcome.
#pragma once

#include <chrono>
#include <string_view>

#include "base/task.h"
#include "quroui_api_types/provider.h"
#include "quroui_system/bedrock_control_target.h"
#include "quroui_system/error.h"

namespace quroui::system {

// The model the test asks GetFoundationModel for.
inline constexpr std::string_view kBedrockTestModel = "anthropic.claude-sonnet-4-5-20250929-v1:0";
// The whole call, connection and answer, ends within this.
inline constexpr std::chrono::seconds kBedrockTestTimeout{10};

// BadRequest at the first rule `config` breaks, in this order:
//   `region` empty                            "region is required"
//   "profile", `profile` absent or empty      "profile is required for profile auth method"
//   "accessKey", `access_key_id` absent or empty
//                                   "accessKeyId is required for accessKey auth method"
//   "accessKey", `secret_access_key` absent or empty
//                                   "secretAccessKey is required for accessKey auth method"
// Values are not trimmed: a blank is not empty. The other method's fields
// are not looked at.
SystemResult<void> validate_bedrock_config(const api_types::BedrockConfig& config);

class ConnectionTestService {
 public:
  explicit ConnectionTestService(
      BedrockControlTarget target = BedrockControlTarget::from_environment())
      : target_(std::move(target)) {}

  // Validates, then asks for kBedrockTestModel with the profile's
  // credentials (the shared AWS files) or the two keys (no session token).
  // Success logs "Bedrock connection test passed" (info). Any failure of the
  // call (refused credentials, no model access, an unknown region, the
  // network, the time limit) logs "Bedrock connection test failed" (warn,
  // field `error`) and is UnprocessableEntity "Bedrock credentials invalid:
  // {}" with the client's text, which names no key, secret or signature.
  base::Task<SystemResult<void>> test_bedrock_connection(api_types::BedrockConfig config) const;

 private:
  BedrockControlTarget target_;
};

}  // namespace quroui::system
