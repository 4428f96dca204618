// Protocol detection: the body of POST /api/providers/detect-protocol (a
// base URL and one or more API keys, before the user saves a provider) and
// its answer (the protocol the endpoint speaks, how sure the detection is,
// the models it saw, a repaired base URL, a suggestion for the user and, on
// request, the validity of every key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_common/enums.h"

namespace quroui::api_types {

// The request. `api_key` holds one key or several, separated by commas or
// line feeds. `timeout` (milliseconds) bounds every outgoing request of the
// detection; absent (or null) means 10000. Null `preferred_protocol` is the
// same as absent.
struct DetectProtocolRequest {
  std::string base_url;
  std::string api_key;
  std::optional<std::uint64_t> timeout;
  bool test_all_keys = false;
  std::optional<common::ProtocolType> preferred_protocol;
};
constexpr auto json_record(base::Tag<DetectProtocolRequest>) {
  using R = DetectProtocolRequest;
  return base::record<R>("DetectProtocolRequest", base::field("base_url", &R::base_url),
                         base::field("api_key", &R::api_key),
                         base::optional("timeout", &R::timeout),
                         base::with_default("test_all_keys", &R::test_all_keys),
                         base::optional("preferred_protocol", &R::preferred_protocol));
}

// What the detection advises the user to do.
enum class SuggestionType { None, CheckKey, SwitchPlatform };
constexpr auto json_enum(base::Tag<SuggestionType>) {
  using E = SuggestionType;
  return base::enumeration<E>(
      "SuggestionType",
      {{E::None, "none"}, {E::CheckKey, "check_key"}, {E::SwitchPlatform, "switch_platform"}});
}

// The advice: an English sentence for the user and the key under which the
// screen finds its own translation.
struct DetectionSuggestion {
  SuggestionType type = SuggestionType::None;
  std::string message;
  std::optional<std::string> i18n_key;

  friend bool operator==(const DetectionSuggestion&, const DetectionSuggestion&) = default;
};
constexpr auto json_record(base::Tag<DetectionSuggestion>) {
  using R = DetectionSuggestion;
  return base::record<R>("DetectionSuggestion", base::field("type", &R::type),
                         base::field("message", &R::message),
                         base::optional("i18n_key", &R::i18n_key));
}

// The test of one key: its position in the key list, the key in masked
// form only, and, for an invalid key, the failure text.
struct KeyTestResult {
  std::uint64_t index = 0;
  std::string masked_key;
  bool valid = false;
  std::optional<std::uint64_t> latency;  // whole milliseconds
  std::optional<std::string> error;

  friend bool operator==(const KeyTestResult&, const KeyTestResult&) = default;
};
constexpr auto json_record(base::Tag<KeyTestResult>) {
  using R = KeyTestResult;
  return base::record<R>("KeyTestResult", base::field("index", &R::index),
                         base::field("masked_key", &R::masked_key), base::field("valid", &R::valid),
                         base::optional("latency", &R::latency),
                         base::optional("error", &R::error));
}

// The summary of a several-key test; `details` is sorted by index.
struct MultiKeyResult {
  std::uint64_t total = 0;
  std::uint64_t valid = 0;
  std::uint64_t invalid = 0;
  std::vector<KeyTestResult> details;

  friend bool operator==(const MultiKeyResult&, const MultiKeyResult&) = default;
};
constexpr auto json_record(base::Tag<MultiKeyResult>) {
  using R = MultiKeyResult;
  return base::record<R>("MultiKeyResult", base::field("total", &R::total),
                         base::field("valid", &R::valid), base::field("invalid", &R::invalid),
                         base::field("details", &R::details));
}

// The answer; the optional members are left out when they hold nothing.
struct ProtocolDetectionResponse {
  common::ProtocolType protocol = common::ProtocolType::Unknown;
  std::uint8_t confidence = 0;  // 0 to 100
  std::optional<std::string> fixed_base_url;
  std::optional<std::vector<std::string>> models;
  std::optional<DetectionSuggestion> suggestion;
  std::optional<MultiKeyResult> multi_key_result;

  friend bool operator==(const ProtocolDetectionResponse&,
                         const ProtocolDetectionResponse&) = default;
};
constexpr auto json_record(base::Tag<ProtocolDetectionResponse>) {
  using R = ProtocolDetectionResponse;
  return base::record<R>("ProtocolDetectionResponse", base::field("protocol", &R::protocol),
                         base::field("confidence", &R::confidence),
                         base::optional("fixed_base_url", &R::fixed_base_url),
                         base::optional("models", &R::models),
                         base::optional("suggestion", &R::suggestion),
                         base::optional("multi_key_result", &R::multi_key_result));
}

}  // namespace quroui::api_types
