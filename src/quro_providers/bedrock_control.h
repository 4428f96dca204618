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

namespace quro::providers::bedrock {

// "https://bedrock.{region}.amazonaws.com".
std::string bedrock_control_default_endpoint(std::string_view region);

// "/foundation-models/" and the model id as one percent-encoded path
// segment (bedrock_model_segment: ":" goes out as "%3A", and the signer
// signs that as "%253A", as botocore does).
std::string foundation_model_path(std::string_view model_id);

// Why a control-plane call failed.
struct BedrockControlError {
  enum class Kind {
    Request,   // not sent: an invalid region, no credentials, a signing failure
    Timeout,   // the time limit ran out: "operation timed out: {}"
    Dispatch,  // no answer: connection, TLS, protocol: "dispatch failure: {}"
    Service,   // a status outside 2xx: "{type}: {message} (HTTP {status})"
    Response,  // a 2xx answer that does not read: "unreadable answer: {}"
  };
  Kind kind = Kind::Request;
  // Service: the HTTP status.
  int status = 0;
  // Service: the error's type as the service names it ("AccessDeniedException"),
  // empty when the answer names none.
  std::string error_type;
  // The service's message, the client's or the reader's text.
  std::string message;

  // The text above; a Service error without type or message reads
  // "HTTP 403 Forbidden", with only one of them it leaves the other out.
  std::string display() const;
  friend bool operator==(const BedrockControlError&, const BedrockControlError&) = default;
};

// The error of a refused call as AWS's JSON protocols tell it: the type from
// the "x-amzn-ErrorType" header, else from a string "__type" or "code" of
// the body (a "namespace#" prefix and a ":…" suffix dropped; a type that is
// not a plain name is left out); the message from a string "message" or
// "Message" of the body (a body that is not JSON gives none). The message
// is cut to 1024 bytes on a character boundary.
BedrockControlError bedrock_service_error(int status, const std::optional<std::string>& type_header,
                                          std::string_view body);

// The `inferenceProfileId` of each of `inferenceProfileSummaries`, in
// order; absent or null summaries are an empty list. Fails with the
// reader's text (a summary without an id, a value of the wrong type, not
// JSON).
std::expected<std::vector<std::string>, std::string> read_inference_profile_ids(
    std::string_view body);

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
