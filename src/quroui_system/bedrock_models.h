// The "bedrock" branch of model discovery: the Claude models an AWS account
// can call in a region, read from Bedrock's inference profiles.
//
//   auto models = co_await list_bedrock_claude_models(request.bedrock_config);
//   if (!models) ... models.error() ...   // BadRequest, or BadGateway "Bedrock API error: …"
//
// The provider's base URL and API key play no part. Credentials:
// "accessKey" signs with the two keys given (no session token); "profile"
// with the named AWS profile ("default" when none is named) through the
// shared AWS files (quro_providers/aws_credentials.h). One
// ListInferenceProfiles call, first page only, bounded by 30 seconds like
// every request of model discovery.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_api_types/provider.h"
#include "quroui_api_types/provider_models.h"
#include "quroui_system/bedrock_control_target.h"
#include "quroui_system/error.h"

namespace quroui::system {

// True for an inference profile of a Claude model: an id that starts with
// "anthropic.claude", or with one lower-case label and a dot before it
// (the geographic and global profiles: "us.", "eu.", "apac.", "us-gov.",
// "global."). Other families ("meta.llama…", "us.meta.llama…") and ids with
// anything else in front (two labels, capitals, digits) are not.
bool is_claude_inference_profile(std::string_view id);

// The Claude inference-profile ids, in the order the service lists them.
// Refusals before any call, in this order: no configuration, BadRequest
// "Bedrock requires bedrockConfig"; "accessKey" without `access_key_id`,
// "accessKeyId is required"; without `secret_access_key`, "secretAccessKey
// is required". A failed call (credentials, network, the service's
// refusal, an unreadable answer) is BadGateway "Bedrock API error: {}"
// with the client's text, which names no key, secret or signature.
base::Task<SystemResult<std::vector<std::string>>> list_bedrock_claude_models(
    const std::optional<api_types::BedrockConfig>& config,
    BedrockControlTarget target = BedrockControlTarget::from_environment());

// The same list as model discovery answers it: one bare model entry per id,
// in the order the service listed them. The "bedrock" branch of
// ModelFetchService, plugged in by the application assembly.
base::Task<SystemResult<std::vector<api_types::ModelInfo>>> list_bedrock_models_for_discovery(
    std::optional<api_types::BedrockConfig> config);

}  // namespace quroui::system
