#include "quro_providers/anthropic.h"

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/queue.h"
#include "quro_providers/anthropic_shared.h"

namespace quro::providers {
namespace {

constexpr std::string_view kAnthropicLogTarget = "quro_providers::anthropic";

// Control characters cannot travel in a header value; a tab can.
bool anthropic_header_value_ok(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// Runs after `stream` has copied everything out of the borrowed request.
base::Task<std::expected<EventReceiver, ProviderError>> anthropic_send(
    base::http::Client client, std::expected<Headers, ProviderError> headers, std::string url,
    base::Json body) {
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  PreparedRequest request{std::move(url), std::move(*headers), std::move(body)};
  auto post = post_for_stream(client, request);
  auto response = co_await std::move(post);
  if (!response) co_return std::unexpected(std::move(response.error()));

  auto ends = base::bounded_queue<LlmEvent>(kEventChannelCapacity);
  BodyProcessor process = &anthropic_shared::process_sse_stream;
  base::Task<void> reader =
      read_with_mid_stream_retry(std::move(client), std::move(request), std::move(*response),
                                 std::move(ends.sender), std::move(process));
  co_await start_detached(std::move(reader));
  co_return std::move(ends.receiver);
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url,
                                     quroui::api_types::ProviderCompat compat, HttpLimits limits)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      compat_(std::move(compat)),
      client_(make_provider_client(limits)) {}

std::expected<Headers, ProviderError> AnthropicProvider::build_headers() const {
  if (!anthropic_header_value_ok(api_key_)) {
    return std::unexpected(
        ProviderError::connection("Invalid x-api-key header: failed to parse header value"));
  }
  Headers headers = {{"x-api-key", api_key_},
                     {"anthropic-version", "2023-06-01"},
                     {"content-type", "application/json"}};
  if (prompt_caching_) headers.emplace_back("anthropic-beta", "prompt-caching-2024-07-31");
  return headers;
}

base::Json AnthropicProvider::build_body(const LlmRequest& request) const {
  base::Json body = anthropic_shared::common_body(request, compat_, prompt_caching_);
  body["model"] = request.model;
  body["stream"] = true;
  return body;
}

base::Task<std::expected<EventReceiver, ProviderError>> AnthropicProvider::stream(
    const LlmRequest& request) const {
  base::Json body = build_body(request);
  if (base::log::enabled(base::log::Level::Debug, kAnthropicLogTarget)) {
    base::log::debug(kAnthropicLogTarget, "outgoing request",
                     {{"body", body.dump(2, ' ', false, base::Json::error_handler_t::replace)}});
  }
  return anthropic_send(client_, build_headers(), base_url_ + "/v1/messages", std::move(body));
}

}  // namespace quro::providers
