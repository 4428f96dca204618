#include "quro_providers/bedrock.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/logging.h"
#include "base/queue.h"
#include "quro_config/compat.h"
#include "quro_providers/aws_request.h"
#include "quro_providers/retry.h"
#include "quro_providers/sigv4.h"
#include "quroui_common/secret_text.h"

namespace quro::providers::bedrock {
namespace {

constexpr std::string_view kBedrockTarget = "quro_providers::bedrock";
constexpr std::string_view kBedrockVersion = "bedrock-2023-05-31";
constexpr std::string_view kBedrockService = "bedrock";
constexpr std::uint64_t kBedrockRateLimitMs = 5000;

std::optional<std::string_view> bedrock_hint(int status, std::string_view body) {
  switch (status) {
    case 400:
      if (body.find("schema") != std::string_view::npos ||
          body.find("Schema") != std::string_view::npos) {
        return "Request schema validation failed. If using tools, try enabling "
               "sanitize_schema=true in [providers.bedrock.compat].";
      }
      return "Bad request — check model parameters and message format.";
    case 403:
      return "Check IAM permissions: the role/user needs bedrock:InvokeModelWithResponseStream. "
             "Also verify the model is enabled in the Bedrock console for your account.";
    case 404:
      return "Model not found in this region. Verify the model ID and that it's available in "
             "your configured AWS region.";
    case 503:
    case 529:
      return "Service overloaded or throttled. You may have exceeded your provisioned throughput "
             "quota. Retry after a moment or request a quota increase.";
    default:
      return std::nullopt;
  }
}

// The reader task of one answer: the frames, then an Error event for a body
// that failed.
base::Task<void> bedrock_read_answer(base::http::Response response, EventSender events) {
  StreamOutcome outcome = co_await process_aws_event_stream(response, events);
  if (outcome.error) {
    base::log::warn(kBedrockTarget, "bedrock stream failed", {{"error", outcome.error->display()}});
    LlmEvent error{types::llm_event::Error{outcome.error->display()}};
    auto ignored = co_await events.send(std::move(error));
    (void)ignored;
  }
}

}  // namespace

std::string bedrock_default_endpoint(std::string_view region) {
  return fmt::format("https://bedrock-runtime.{}.amazonaws.com", region);
}

std::string bedrock_model_segment(std::string_view model) {
  if (!model.empty() && model.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < model.size(); ++i) out += "%2E";
    return out;
  }
  return sigv4::uri_encode(model, false);
}

base::Json bedrock_body(const LlmRequest& request, const ProviderCompat& compat,
                        bool prompt_caching) {
  base::Json body = anthropic_shared::common_body(request, compat, prompt_caching);
  body.erase("stream");
  body.erase("model");
  body["anthropic_version"] = kBedrockVersion;
  if (compat.sanitize_schema.value_or(false) && body.contains("tools")) {
    for (auto& tool : body["tools"]) {
      if (tool.is_object() && tool.contains("input_schema")) {
        tool["input_schema"] = config::sanitize_json_schema(tool["input_schema"]);
      }
    }
  }
  return body;
}

std::string bedrock_error_message(int status, std::string_view body) {
  std::string message(body);
  auto read = base::parse_json(body);
  if (read && read->value.is_object()) {
    const base::Json& parsed = read->value;
    const auto type = parsed.contains("__type") ? parsed.find("__type") : parsed.find("type");
    if (type != parsed.end() && type->is_string()) {
      message += fmt::format(" [{}]", type->get<std::string>());
    }
  }
  if (auto hint = bedrock_hint(status, body)) message += fmt::format("\nHint: {}", *hint);
  return message;
}

BedrockProvider::BedrockProvider(std::string region, AwsCredentials credentials,
                                 bool prompt_caching, ProviderCompat compat,
                                 std::optional<std::string> endpoint, HttpLimits limits)
    : region_(std::move(region)),
      compat_(std::move(compat)),
      credentials_(std::move(credentials)),
      client_([&limits] {
        // Signed headers (the session token among them) must never travel
        // to another host: a redirect is an answer, not followed.
        base::http::ClientOptions options = make_provider_client(limits).options();
        options.follow_redirects = false;
        return base::http::Client(std::move(options));
      }()),
      prompt_caching_(prompt_caching),
      endpoint_(endpoint ? std::move(*endpoint) : bedrock_default_endpoint(region_)) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

base::Task<std::expected<EventReceiver, ProviderError>> BedrockProvider::stream(
    const LlmRequest& request) const {
  // Everything the call needs from `request` is taken before the first wait.
  const std::string url = fmt::format("{}/model/{}/invoke-with-response-stream", endpoint_,
                                      bedrock_model_segment(request.model));
  const base::Json body = bedrock_body(request, compat_, prompt_caching_);
  base::log::debug(kBedrockTarget, "outgoing request",
                   {{"body", body.dump(2, ' ', false, base::Json::error_handler_t::replace)}});
  const std::string body_bytes = base::dump_compact(body);
  const AwsCredentials source = credentials_;
  const std::string region = region_;
  const base::http::Client client = client_;

  AwsRequest aws_request{"POST", url, {{"content-type", "application/json"}}, body_bytes};
  auto signed_request = co_await sign_aws_request(std::move(aws_request), source, region,
                                                  std::string(kBedrockService));
  if (!signed_request) co_return std::unexpected(std::move(signed_request.error()));
  base::http::ClientRequest http_request = std::move(signed_request->request);

  auto response = co_await client.send(std::move(http_request));
  if (!response) co_return std::unexpected(ProviderError::http(std::move(response.error())));
  const int status = response->status();
  if (status < 200 || status > 299) {
    std::string text = co_await read_error_body(std::move(*response));
    if (status == 429) co_return std::unexpected(ProviderError::rate_limited(kBedrockRateLimitMs));
    co_return std::unexpected(
        refusal_error(status, quroui::common::redact_secrets(bedrock_error_message(status, text),
                                                             signed_request->secrets)));
  }
  auto [sender, receiver] = base::bounded_queue<LlmEvent>(kEventChannelCapacity);
  base::Task<void> reader = bedrock_read_answer(std::move(*response), std::move(sender));
  co_await start_detached(std::move(reader));
  co_return std::move(receiver);
}

}  // namespace quro::providers::bedrock
