// The body of POST /api/bedrock/test-connection: the AWS Bedrock settings
// to try before they are saved. Other keys are ignored; without
// `bedrock_config` the body does not read.
#pragma once

#include "base/record.h"
#include "quroui_api_types/provider.h"

namespace quroui::api_types {

struct TestBedrockConnectionRequest {
  BedrockConfig bedrock_config;

  friend bool operator==(const TestBedrockConnectionRequest&,
                         const TestBedrockConnectionRequest&) = default;
};
constexpr auto json_record(base::Tag<TestBedrockConnectionRequest>) {
  using R = TestBedrockConnectionRequest;
  return base::record<R>("TestBedrockConnectionRequest",
                         base::field("bedrock_config", &R::bedrock_config));
}

}  // namespace quroui::api_types
