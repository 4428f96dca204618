// One request to an AWS service, signed: credentials resolved for it
// (aws_credentials.h), SigV4 over its method, URL, headers and body
// (sigv4.h), and the signer's headers laid over the caller's.
//
//   AwsRequest request{.method = "GET", .url = url};
//   auto signed_request = co_await sign_aws_request(std::move(request), source,
//                                                   "us-east-1", "bedrock");
//   if (!signed_request) ... signed_request.error().display() ...   // names no secret
//   auto response = co_await client.send(std::move(signed_request->request));
//
// The Bedrock runtime provider and the Bedrock control-plane client sign
// through here, so there is one signer and one set of header checks.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/task.h"
#include "quro_providers/aws_credentials.h"
#include "quro_providers/provider.h"

namespace quro::providers::bedrock {

struct AwsRequest {
  std::string method;
  // An absolute https URL; its host is what the signature covers.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent (and hashed) when present; absent signs the empty payload.
  std::optional<std::string> body;
};

struct SignedAwsRequest {
  base::http::ClientRequest request;
  // The values this request carries that no log line or error text may
  // show: the secret key, the session token, the signature. Answers of the
  // service are scrubbed of them (common::redact_secrets).
  std::vector<std::string> secrets;
};

// AWS region names are letters, digits and dashes; anything else could
// change the host a regional endpoint is formed into.
bool aws_region_ok(std::string_view region);

// Fails with Connection and a text naming no secret: an invalid region
// ("SigV4 params error: invalid region \"…\""), no credentials (the chain's
// error), a signing failure, or a signed header the HTTP layer could not
// carry. Credentials are resolved only once the region passed.
base::Task<std::expected<SignedAwsRequest, ProviderError>> sign_aws_request(AwsRequest request,
                                                                            AwsCredentials source,
                                                                            std::string region,
                                                                            std::string service);

}  // namespace quro::providers::bedrock
