// Anthropic models on AWS Bedrock: the Anthropic Messages body with
// Bedrock's differences, signed with SigV4, posted to the regional runtime's
// streaming invocation; the answer arrives as AWS event-stream frames whose
// JSON payload carries one Anthropic streaming event, base64-encoded, each.
//
//   BedrockProvider provider("us-east-1", credentials_from_config(table),
//                            /*prompt_caching=*/false, compat);
//   auto events = co_await provider.stream(request);
//
// Bedrock is never re-sent: a body that breaks off is one Error event. A
// body that ends before the answer does (no message_delta, no error from
// the service) is such a break. Credentials are resolved anew for every
// request (aws_credentials.h); no key, token or signature is ever logged or
// put into an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"
#include "quro_providers/anthropic_shared.h"
#include "quro_providers/aws_credentials.h"
#include "quro_providers/provider.h"
#include "quro_providers/retry.h"
#include "quroui_api_types/provider_config.h"

namespace quro::providers::bedrock {

using quroui::api_types::ProviderCompat;

// The regional runtime endpoint: "https://bedrock-runtime.{region}.amazonaws.com".
std::string bedrock_default_endpoint(std::string_view region);

// The model id as one path segment: every byte but A-Z a-z 0-9 "-" "_" "."
// "~" percent-encoded (":" as "%3A", "/" and "?" too), and the dots of a
// segment made only of dots, so that no id can change the request's target.
std::string bedrock_model_segment(std::string_view model);

// The request body: the shared Anthropic keys plus "anthropic_version"; no
// "model" and no "stream"; tool schemas sanitised when the compat switch
// `sanitize_schema` is on.
base::Json bedrock_body(const LlmRequest& request, const ProviderCompat& compat,
                        bool prompt_caching);

// The message of the Api error for a refused request: the body text, " [type]"
// from a string "__type" (else "type") member of a JSON body, and for 400,
// 403, 404, 503 and 529 a line break, "Hint: " and what to check.
std::string bedrock_error_message(int status, std::string_view body);

// One look at the front of an event-stream buffer. Both checksums are
// verified. A prelude that fails its checksum, a frame shorter than its
// 16 fixed bytes, or one longer than the format allows leaves no frame
// boundary to go on from: Broken. A frame whose headers overrun it or whose
// message checksum fails is Malformed and skipped by its length.
struct AwsEventFrame {
  enum class Kind { Incomplete, Malformed, Frame, Broken };
  Kind kind = Kind::Incomplete;
  std::size_t length = 0;  // Malformed and Frame: the bytes it occupies
  std::string payload;     // Frame
  std::string reason;      // Broken
};
AwsEventFrame parse_aws_event(std::string_view buffer);

// CRC-32 (IEEE 802.3, as zlib computes it) of `data`, continuing `crc`.
std::uint32_t aws_crc32(std::string_view data, std::uint32_t crc = 0);

// The frames of one response turned into events, chunk by chunk, with no
// input or output of its own (the reader sends what it gives).
class AwsEventStreamDecoder {
 public:
  // Appends `chunk` and gives the events of every frame it completes, in
  // order. After a Broken frame it gives nothing more.
  std::vector<LlmEvent> feed(std::string_view chunk);
  // The frames broke the stream: the error to report.
  const std::optional<ProviderError>& failure() const { return failure_; }
  // At the end of the body: the closing Done (when usage was counted and
  // the answer came to its end or the service reported an error), or the
  // error of a body that ended before the answer did.
  std::expected<std::vector<LlmEvent>, ProviderError> finish() const;

 private:
  void take_frame_payload(std::string_view payload, std::vector<LlmEvent>& out);

  std::string buffer_;
  anthropic_shared::StreamState state_;
  bool answer_ended_ = false;   // a message_delta gave its Done
  bool service_error_ = false;  // an error event or an exception frame
  std::optional<ProviderError> failure_;
};

// Reads the body of a 2xx answer to its end, sending events; Retryable or
// Fatal (by whether content went out) with a Connection error when the body
// fails, breaks the framing or ends before the answer.
base::Task<StreamOutcome> process_aws_event_stream(base::http::Response& response,
                                                   EventSender& events);

class BedrockProvider final : public LlmProvider {
 public:
  // `endpoint` replaces the vendor host (scheme, host and port, no path),
  // for tests.
  BedrockProvider(std::string region, AwsCredentials credentials, bool prompt_caching,
                  ProviderCompat compat, std::optional<std::string> endpoint = std::nullopt,
                  HttpLimits limits = {});

  base::Task<std::expected<EventReceiver, ProviderError>> stream(
      const LlmRequest& request) const override;

 private:
  std::string region_;
  ProviderCompat compat_;
  AwsCredentials credentials_;
  base::http::Client client_;
  bool prompt_caching_;
  std::string endpoint_;
};

}  // namespace quro::providers::bedrock

namespace quro::providers {
using bedrock::BedrockProvider;
}  // namespace quro::providers
