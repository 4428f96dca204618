#include "quro_providers/bedrock_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/json.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quro_providers/aws_request.h"
#include "quro_providers/bedrock.h"

namespace quro::providers::bedrock {
namespace {

constexpr std::string_view kControlService = "bedrock";
// A page of profiles is a few kilobytes; an error a few hundred bytes.
constexpr std::size_t kControlAnswerLimit = 4 * 1024 * 1024;
constexpr std::size_t kControlErrorBodyLimit = 64 * 1024;
constexpr std::size_t kControlMessageLimit = 1024;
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

// The first `limit` bytes of `text`, never cutting a character.
std::string control_cut(std::string_view text, std::size_t limit) {
  std::string whole = base::utf8_lossy(text);
  if (whole.size() <= limit) return whole;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
  whole.resize(end);
  return whole;
}

BedrockControlError control_send_error(const base::http::ClientError& error) {
  const auto kind = error.kind == base::http::ClientError::Kind::Timeout
                        ? BedrockControlError::Kind::Timeout
                        : BedrockControlError::Kind::Dispatch;
  return BedrockControlError{kind, 0, {}, error.message};
}

// The whole body, at most `limit` bytes of it.
base::Task<std::expected<std::string, BedrockControlError>> control_read_body(
    base::http::Response& response, std::size_t limit) {
  std::string body;
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(control_send_error(chunk.error()));
    if (!*chunk) co_return body;
    if (body.size() + (*chunk)->size() > limit) {
      co_return std::unexpected(
          BedrockControlError{BedrockControlError::Kind::Response,
                              0,
                              {},
                              fmt::format("the answer is longer than {} bytes", limit)});
    }
    body += **chunk;
  }
}

}  // namespace

std::string bedrock_control_default_endpoint(std::string_view region) {
  return fmt::format("https://bedrock.{}.amazonaws.com", region);
}

std::string foundation_model_path(std::string_view model_id) {
  return "/foundation-models/" + bedrock_model_segment(model_id);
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
                                          std::string_view body) {
  BedrockControlError error{BedrockControlError::Kind::Service, status, {}, {}};
  if (type_header) error.error_type = control_error_type(*type_header);
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->value.is_object()) return error;
  const base::Json& value = parsed->value;
  if (error.error_type.empty()) {
    for (std::string_view key : {"__type", "code"}) {
      if (const std::string* type = base::string_member(value, key)) {
        error.error_type = control_error_type(*type);
        break;
      }
    }
  }
  for (std::string_view key : {"message", "Message"}) {
    if (const std::string* message = base::string_member(value, key)) {
      error.message = control_cut(*message, kControlMessageLimit);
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

BedrockControlClient::BedrockControlClient(BedrockControlOptions options)
    : options_(std::move(options)), client_([this] {
        base::http::ClientOptions http;
        http.request_timeout = options_.timeout;
        http.connect_timeout = options_.timeout;
        http.ca_file = options_.ca_file;
        // Signed headers must never travel to another host.
        http.follow_redirects = false;
        return base::http::Client(std::move(http));
      }()) {
  if (!options_.endpoint) options_.endpoint = bedrock_control_default_endpoint(options_.region);
  while (options_.endpoint->ends_with('/')) options_.endpoint->pop_back();
}

base::Task<std::expected<BedrockControlClient::Answer, BedrockControlError>>
BedrockControlClient::get(std::string path) const {
  const BedrockControlOptions options = options_;
  const base::http::Client client = client_;
  AwsRequest request{"GET", *options.endpoint + path, {}, std::nullopt};
  auto signed_request = co_await sign_aws_request(std::move(request), options.credentials,
                                                  options.region, std::string(kControlService));
  if (!signed_request) {
    co_return std::unexpected(BedrockControlError{
        BedrockControlError::Kind::Request, 0, {}, signed_request.error().message()});
  }
  Answer answer{{}, std::move(signed_request->secrets)};
  base::http::ClientRequest http_request = std::move(signed_request->request);
  auto response = co_await client.send(std::move(http_request));
  if (!response) co_return std::unexpected(control_send_error(response.error()));
  const int status = response->status();
  if (status >= 200 && status <= 299) {
    answer.response = std::move(*response);
    co_return answer;
  }
  auto body = co_await control_read_body(*response, kControlErrorBodyLimit);
  BedrockControlError error =
      bedrock_service_error(status, response->header("x-amzn-ErrorType"), body ? *body : "");
  error.error_type = redact_aws_secrets(std::move(error.error_type), answer.secrets);
  error.message = redact_aws_secrets(std::move(error.message), answer.secrets);
  co_return std::unexpected(std::move(error));
}

base::Task<std::expected<std::vector<std::string>, BedrockControlError>>
BedrockControlClient::list_inference_profile_ids() const {
  auto answer = co_await get("/inference-profiles");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto body = co_await control_read_body(answer->response, kControlAnswerLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto ids = read_inference_profile_ids(*body);
  if (!ids) {
    co_return std::unexpected(
        BedrockControlError{BedrockControlError::Kind::Response,
                            0,
                            {},
                            control_cut(redact_aws_secrets(std::move(ids.error()), answer->secrets),
                                        kControlMessageLimit)});
  }
  co_return std::move(*ids);
}

base::Task<std::expected<void, BedrockControlError>> BedrockControlClient::get_foundation_model(
    std::string model_id) const {
  auto answer = co_await get(foundation_model_path(model_id));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, BedrockControlError>{};
}

}  // namespace quro::providers::bedrock
