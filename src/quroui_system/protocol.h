// Protocol detection: which API protocol (OpenAI-compatible, Anthropic or
// Gemini) a provider endpoint speaks, found by asking for its model list
// with the user's key before the provider is saved. Nothing is stored.
//
//   ProtocolDetectionService service(state.shared_client);
//   auto detected = co_await service.detect_protocol(std::move(request));
//   // detected->protocol, confidence, models, fixed_base_url, suggestion
//
// The protocols are probed one after another, in an order guessed from the
// URL, the key's form and the user's preference, and probing stops at the
// first model list that answers. A refused key (401 or 403) still tells the
// protocol; a failed probe only moves on. Once the request is valid every
// outcome is a detection, never an error. No key reaches a log line or an
// error text: the texts of failed requests have the key masked, and a URL
// that carries a key in its query is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http_client.h"
#include "base/task.h"
#include "quroui_api_types/protocol_detection.h"
#include "quroui_common/enums.h"
#include "quroui_system/error.h"

namespace quroui::system {

using common::ProtocolType;

// The time limit of every request of a detection when the request names
// none.
inline constexpr std::chrono::milliseconds kDefaultDetectionTimeout{10000};
// At most this many keys of a several-key test are tested at once.
inline constexpr std::size_t kKeyTestConcurrency = 5;

// "OpenAI", "Anthropic", "Gemini", "Unknown": the names in the suggestions.
std::string_view protocol_display_name(ProtocolType protocol);

// The keys of an `api_key` text: cut at every "," and line feed, each piece
// trimmed of white space, empty pieces dropped, order kept. The first is the
// key the probes use; a key's index in a key test is its position here.
std::vector<std::string> split_api_keys(std::string_view api_key);

// BadRequest "baseUrl is required" when `base_url` is blank, then
// "apiKey is required" when `api_key` is blank or holds no key at all (only
// separators and blanks).
SystemResult<void> validate_request(const api_types::DetectProtocolRequest& request);

// The protocol a base URL names, by plain substring tests on its lower-cased
// text: "anthropic", then the Gemini API host, then "openai"; none otherwise.
std::optional<ProtocolType> infer_from_url(std::string_view base_url);

// The protocol a key's form names: Anthropic keys begin "sk-ant-", Google
// API keys "AIza"; none otherwise.
std::optional<ProtocolType> infer_from_key(std::string_view key);

// The order in which to probe: the preferred, URL and key protocols, each
// when set, not "unknown" and not yet listed, then whichever of "openai",
// "anthropic" and "gemini" (in this order) is still missing. Always the
// three protocols once each.
std::vector<ProtocolType> build_test_order(std::optional<ProtocolType> preferred,
                                           std::optional<ProtocolType> from_url,
                                           std::optional<ProtocolType> from_key);

// The suggestion of a successful detection: "none" "Detected {} protocol"
// (settings.protocolDetected) unless a preferred protocol other than
// "unknown" differs from the detected one, then "switch_platform" "Detected
// {} protocol, but preferred was {}" (settings.protocolMismatch).
api_types::DetectionSuggestion success_suggestion(ProtocolType detected,
                                                  std::optional<ProtocolType> preferred);

// The suggestion when nothing usable was detected or the key was refused:
// "check_key" "Could not detect protocol. Please check your API key and
// URL." (settings.protocolDetectionFailed).
api_types::DetectionSuggestion check_key_suggestion();

// The outcome of probing one protocol.
struct ProbeSuccess {
  std::vector<std::string> models;
  std::optional<std::string> fixed_base_url;
  std::uint8_t confidence = 0;
};
// The endpoint speaks the protocol but refused the key (401 or 403).
struct ProbeKeyRejected {
  std::optional<std::string> fixed_base_url;
};
struct ProbeFailed {
  std::string message;  // the key masked wherever it appeared
};
using ProbeOutcome = std::variant<ProbeSuccess, ProbeKeyRejected, ProbeFailed>;

class ProtocolDetectionService {
 public:
  // Every request goes through `client`, each with the detection's own time
  // limit.
  explicit ProtocolDetectionService(base::http::Client client);

  // Validates the request, probes the protocols in their order with the
  // first key and answers the first success; without one, the first refusal
  // with confidence 50; without that, "unknown" with confidence 0. Each
  // request is bounded by `timeout` (10 s when absent; zero fails every
  // request at once). With `test_all_keys` and at least two keys, every key
  // is then tested against the answered protocol (not for "unknown").
  base::Task<SystemResult<api_types::ProtocolDetectionResponse>> detect_protocol(
      api_types::DetectProtocolRequest request) const;

  // Probes `protocol` at `base` (trailing "/" already removed):
  //   openai     GET {base}/models, then {base}/v1/models (confidence 90,
  //              or 80 with the repaired URL {base}/v1), Bearer key;
  //              a 2xx answer that does not read ends the probe at once
  //   anthropic  GET {base}/v1/models, x-api-key (confidence 95)
  //   gemini     GET {base}/v1beta/models?key=… (confidence 90), the
  //              "models/" prefix taken off the names
  //   unknown    Failed "Cannot probe unknown", nothing sent.
  base::Task<ProbeOutcome> probe_protocol(ProtocolType protocol, std::string_view base,
                                          std::string_view key,
                                          std::chrono::milliseconds timeout) const;

  // Tests every key with one model-list request of `protocol` at `base`,
  // at most kKeyTestConcurrency at once: any 2xx is valid, anything else
  // invalid with the error's display text ("Bad gateway: Status: 401
  // Unauthorized"). Details come sorted by index with masked keys and the
  // milliseconds each test took.
  base::Task<api_types::MultiKeyResult> test_all_keys(std::string_view base,
                                                      const std::vector<std::string>& keys,
                                                      ProtocolType protocol,
                                                      std::chrono::milliseconds timeout) const;

 private:
  base::Task<SystemResult<void>> test_single_key(ProtocolType protocol, std::string_view base,
                                                 std::string_view key,
                                                 std::chrono::milliseconds timeout) const;
  base::Task<api_types::KeyTestResult> test_key_at(std::size_t index, std::string_view base,
                                                   std::string_view key, ProtocolType protocol,
                                                   std::chrono::milliseconds timeout) const;

  base::http::Client client_;
};

}  // namespace quroui::system
