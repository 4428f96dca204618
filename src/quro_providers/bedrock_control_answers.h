// What the Bedrock control plane answers, read: the error of a refused
// call and the first page of ListInferenceProfiles. Everything here reads
// text from the network (or from whatever endpoint the settings name): the
// error texts it keeps are valid UTF-8 and bounded in length.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro::providers::bedrock {

// The longest message of the service an error keeps, in bytes.
inline constexpr std::size_t kBedrockControlMessageLimit = 1024;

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
// not a plain name of at most 128 bytes is left out); the message from a
// string "message" or "Message" of the body (a body that is not JSON gives
// none), as bedrock_control_text makes it. Both are masked of `secrets`
// first (common::redact_secrets), so that a cut never leaves part of one.
BedrockControlError bedrock_service_error(int status, const std::optional<std::string>& type_header,
                                          std::string_view body,
                                          const std::vector<std::string>& secrets = {});

// The `inferenceProfileId` of each of `inferenceProfileSummaries`, in
// order; absent or null summaries are an empty list. Fails with the
// reader's text (a summary without an id, a value of the wrong type, not
// JSON).
std::expected<std::vector<std::string>, std::string> read_inference_profile_ids(
    std::string_view body);

// `text` as an error may carry it: ill-formed UTF-8 replaced, cut to
// kBedrockControlMessageLimit bytes, never inside a character.
std::string bedrock_control_text(std::string_view text);

}  // namespace quro::providers::bedrock
