#include "quro_providers/bedrock_control.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "quro_providers/aws_request.h"
#include "quro_providers/bedrock.h"
#include "quroui_common/secret_text.h"

namespace quro::providers::bedrock {
namespace {

constexpr std::string_view kControlService = "bedrock";
// A page of profiles is a few kilobytes; an error a few hundred bytes.
constexpr std::size_t kControlAnswerLimit = 4 * 1024 * 1024;
constexpr std::size_t kControlErrorBodyLimit = 64 * 1024;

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
  co_return std::unexpected(bedrock_service_error(status, response->header("x-amzn-ErrorType"),
                                                  body ? *body : "", answer.secrets));
}

base::Task<std::expected<std::vector<std::string>, BedrockControlError>>
BedrockControlClient::list_inference_profile_ids() const {
  auto answer = co_await get("/inference-profiles");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto body = co_await control_read_body(answer->response, kControlAnswerLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto ids = read_inference_profile_ids(*body);
  if (!ids) {
    // Redacted before the cut, so that no part of a secret is left.
    std::string reason = bedrock_control_text(
        quroui::common::redact_secrets(std::move(ids.error()), answer->secrets));
    co_return std::unexpected(
        BedrockControlError{BedrockControlError::Kind::Response, 0, {}, std::move(reason)});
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
