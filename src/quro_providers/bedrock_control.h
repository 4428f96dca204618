// The Bedrock control plane (the "bedrock" service, not the runtime): the
// two calls the settings screens make, ListInferenceProfiles and
// GetFoundationModel, over REST with JSON answers, signed like the runtime
// (aws_request.h).
//
//   BedrockControlClient client({.region = "us-east-1",
//                                .credentials = {AwsCredentials::Profile{"default"}},
//                                .timeout = std::chrono::seconds(10)});
//   auto ids = co_await client.list_inference_profile_ids();
//   if (!ids) ... ids.error().display() ...   // names no key, secret or signature
//
// One attempt per call, no retries. A redirect is not followed (the signed
// headers must never reach another host): it is answered as a refusal. The
// time limit covers the whole exchange, connection and answer included.
// Credentials are resolved anew for every call. Texts that come back from
// the service are scrubbed of the request's key id, secret, session token
// and signature before they reach an error, and cut to a bounded length.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/task.h"
#include "quro_providers/aws_credentials.h"
#include "quro_providers/bedrock_control_answers.h"

namespace quro::providers::bedrock {

// "https://bedrock.{region}.amazonaws.com".
std::string bedrock_control_default_endpoint(std::string_view region);

// "/foundation-models/" and the model id as one percent-encoded path
// segment (bedrock_model_segment: ":" goes out as "%3A", and the signer
// signs that as "%253A", as botocore does).
std::string foundation_model_path(std::string_view model_id);

struct BedrockControlOptions {
  std::string region;
  AwsCredentials credentials;
  // Scheme, host and port that stand in for bedrock_control_default_endpoint
  // (a test server, a private endpoint); trailing slashes are dropped.
  std::optional<std::string> endpoint;
  // A PEM file of trust anchors accepted besides the system's.
  std::optional<std::string> ca_file;
  // The whole exchange of one call, connection and answer included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

class BedrockControlClient {
 public:
  explicit BedrockControlClient(BedrockControlOptions options);

  // GET /inference-profiles with no parameters: the first page only.
  base::Task<std::expected<std::vector<std::string>, BedrockControlError>>
  list_inference_profile_ids() const;

  // GET /foundation-models/{id}. Success means the service described the
  // model; what it said is not read.
  base::Task<std::expected<void, BedrockControlError>> get_foundation_model(
      std::string model_id) const;

 private:
  // The answer of a signed GET of `path`, 2xx only (its body not yet read),
  // with the secrets its text must be scrubbed of.
  struct Answer {
    base::http::Response response;
    std::vector<std::string> secrets;
  };
  base::Task<std::expected<Answer, BedrockControlError>> get(std::string path) const;

  BedrockControlOptions options_;
  base::http::Client client_;
};

}  // namespace quro::providers::bedrock
