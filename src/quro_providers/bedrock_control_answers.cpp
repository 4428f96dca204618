#include "quro_providers/bedrock_control_answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quro_providers/aws_request.h"
#include "quroui_common/secret_text.h"

namespace quro::providers::bedrock {
namespace {

constexpr std::size_t kControlTypeLimit = 128;

struct InferenceProfileSummary {
  std::string inference_profile_id;
};
constexpr auto json_record(base::Tag<InferenceProfileSummary>) {
  using R = InferenceProfileSummary;
  return base::record<R>("InferenceProfileSummary",
                         base::field("inferenceProfileId", &R::inference_profile_id));
}

struct ListInferenceProfilesAnswer {
  std::optional<std::vector<InferenceProfileSummary>> inference_profile_summaries;
};
constexpr auto json_record(base::Tag<ListInferenceProfilesAnswer>) {
  using R = ListInferenceProfilesAnswer;
  return base::record<R>(
      "ListInferenceProfilesResponse",
      base::optional("inferenceProfileSummaries", &R::inference_profile_summaries));
}

// An error type is a shape name ("ValidationException"); anything else
// (markup, a sentence) is not a type and is left out rather than shown.
std::string control_error_type(std::string_view raw) {
  if (const auto hash = raw.rfind('#'); hash != std::string_view::npos) raw = raw.substr(hash + 1);
  if (const auto colon = raw.find(':'); colon != std::string_view::npos) raw = raw.substr(0, colon);
  const bool plain = !raw.empty() && raw.size() <= kControlTypeLimit &&
                     std::all_of(raw.begin(), raw.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                     });
  return plain ? std::string(raw) : std::string();
}

}  // namespace

std::string bedrock_control_text(std::string_view text) {
  std::string whole = base::utf8_lossy(text);
  if (whole.size() <= kBedrockControlMessageLimit) return whole;
  std::size_t end = kBedrockControlMessageLimit;
  while (end > 0 && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
  whole.resize(end);
  return whole;
}

std::string BedrockControlError::display() const {
  switch (kind) {
    case Kind::Request:
      return message;
    case Kind::Timeout:
      return "operation timed out: " + message;
    case Kind::Dispatch:
      return "dispatch failure: " + message;
    case Kind::Response:
      return "unreadable answer: " + message;
    case Kind::Service:
      break;
  }
  if (error_type.empty() && message.empty()) {
    return "HTTP " + base::http::status_display(status);
  }
  std::string out = error_type;
  if (!out.empty() && !message.empty()) out += ": ";
  out += message;
  return fmt::format("{} (HTTP {})", out, status);
}

BedrockControlError bedrock_service_error(int status, const std::optional<std::string>& type_header,
                                          std::string_view body,
                                          const std::vector<std::string>& secrets) {
  BedrockControlError error{BedrockControlError::Kind::Service, status, {}, {}};
  if (type_header)
    error.error_type = control_error_type(quroui::common::redact_secrets(*type_header, secrets));
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->value.is_object()) return error;
  const base::Json& value = parsed->value;
  if (error.error_type.empty()) {
    for (std::string_view key : {"__type", "code"}) {
      if (const std::string* type = base::string_member(value, key)) {
        error.error_type = control_error_type(quroui::common::redact_secrets(*type, secrets));
        break;
      }
    }
  }
  for (std::string_view key : {"message", "Message"}) {
    if (const std::string* message = base::string_member(value, key)) {
      error.message = bedrock_control_text(quroui::common::redact_secrets(*message, secrets));
      break;
    }
  }
  return error;
}

std::expected<std::vector<std::string>, std::string> read_inference_profile_ids(
    std::string_view body) {
  auto parsed = base::parse_json(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  auto answer = base::read_value<ListInferenceProfilesAnswer>(parsed->value);
  if (!answer) {
    const auto& error = answer.error();
    return std::unexpected(error.path.empty() ? error.message
                                              : fmt::format("{} at {}", error.message, error.path));
  }
  std::vector<std::string> ids;
  if (answer->inference_profile_summaries) {
    ids.reserve(answer->inference_profile_summaries->size());
    for (auto& summary : *answer->inference_profile_summaries) {
      ids.push_back(std::move(summary.inference_profile_id));
    }
  }
  return ids;
}

}  // namespace quro::providers::bedrock
