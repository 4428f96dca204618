#include "quro_providers/openai.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/logging.h"
#include "base/queue.h"
#include "quro_providers/retry.h"

namespace quro::providers {
namespace {

constexpr std::string_view kOpenAiProviderTarget = "quro_providers::openai";

// Why `value` cannot be sent as a header value (a control byte other than
// horizontal tab would end or split the header line), or nullopt when it
// can.
std::optional<std::string> openai_header_value_problem(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::string("failed to parse header value");
  }
  return std::nullopt;
}

}  // namespace

OpenAIProvider::OpenAIProvider(std::string api_key, std::string base_url, ProviderCompat compat,
                               HttpLimits limits)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      compat_(std::move(compat)),
      client_(make_provider_client(limits)) {}

base::Task<std::expected<EventReceiver, ProviderError>> OpenAIProvider::stream(
    const LlmRequest& request) const {
  // Everything taken from `request` is copied before the first wait.
  PreparedRequest prepared;
  prepared.url = openai_request::request_url(base_url_, compat_);
  prepared.body = openai_request::request_body(request, compat_);
  std::string authorization = "Bearer " + api_key_;
  if (auto problem = openai_header_value_problem(authorization)) {
    co_return std::unexpected(
        ProviderError::connection("Invalid authorization header: " + *problem));
  }
  prepared.headers = {{"authorization", std::move(authorization)},
                      {"content-type", "application/json"}};
  if (base::log::enabled(base::log::Level::Debug, kOpenAiProviderTarget)) {
    base::log::debug(
        kOpenAiProviderTarget, "outgoing request",
        {{"body", prepared.body.dump(2, ' ', false, base::Json::error_handler_t::replace)}});
  }
  const bool auto_tool_id = compat_.auto_tool_id.value_or(false);

  base::http::Client client = client_;
  ConnectOperation send_first = [client, prepared]() { return post_for_stream(client, prepared); };
  auto first = co_await with_initial_connect_retry(std::move(send_first));
  if (!first) co_return std::unexpected(std::move(first.error()));

  auto ends = base::bounded_queue<LlmEvent>(kEventChannelCapacity);
  BodyProcessor process = [auto_tool_id](base::http::Response& response, EventSender& events) {
    return openai_stream::process_sse_stream(response, events, auto_tool_id);
  };
  base::Task<void> reader =
      read_with_mid_stream_retry(std::move(client), std::move(prepared), std::move(*first),
                                 std::move(ends.sender), std::move(process));
  co_await start_detached(std::move(reader));
  co_return std::move(ends.receiver);
}

}  // namespace quro::providers
