#include "quroui_system/model_fetchers.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "quroui_common/secret_text.h"

namespace quroui::system {
namespace {

using base::http::ClientError;
using base::http::ClientRequest;
using base::http::Response;

constexpr std::string_view kFetchersTarget = "quroui_system::model_fetchers";

// A provider's list is small (a thousand models is some 100 KiB); an answer
// far past that is not a list, and is not held in memory whole.
constexpr std::size_t kMaxListAnswerBytes = 16u << 20;

// `text` with every occurrence of `key` replaced by "***".
std::string without_key(std::string text, std::string_view key) {
  return common::redact_secrets(std::move(text), {std::string(key)});
}

// A header value with a control character (other than a tab) would end the
// field early and start another: such a request is not sent.
bool fetchers_header_value_ok(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// The one attempt of a request, bounded by the client's limit.
base::Task<std::expected<Response, ClientError>> fetchers_send(const ModelListClient& client,
                                                               ClientRequest request) {
  for (const auto& [name, value] : request.headers) {
    if (!fetchers_header_value_ok(value)) {
      co_return std::unexpected(ClientError{
          ClientError::Kind::Other, fmt::format("the {} header holds a control character", name)});
    }
  }
  request.timeout = client.timeout;
  co_return co_await client.client.send(std::move(request));
}

SystemError fetchers_send_failure(const ClientError& error, std::string_view key) {
  if (error.kind == ClientError::Kind::Timeout) {
    return SystemError::Timeout("Remote API request timed out");
  }
  return SystemError::BadGateway(
      fmt::format("Remote API request failed: {}", without_key(error.message, key)));
}

bool fetchers_success(int status) { return status >= 200 && status <= 299; }

// The whole body of a list answer, or why it could not be had.
base::Task<std::expected<std::string, std::string>> fetchers_read_body(Response& response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error().message));
    if (!*chunk) co_return body;
    if (body.size() + (*chunk)->size() > kMaxListAnswerBytes) {
      co_return std::unexpected(
          fmt::format("the answer is larger than {} bytes", kMaxListAnswerBytes));
    }
    body += **chunk;
  }
}

// The models of a 2xx answer's body, read as `answer`.
FetchTask<std::vector<ModelInfo>> fetchers_read_models(Response& response, ModelAnswer answer,
                                                       std::string_view key) {
  auto body = co_await fetchers_read_body(response);
  if (!body) co_return std::unexpected(unreadable_answer(answer, without_key(body.error(), key)));
  auto models = read_model_answer(answer, *body);
  if (!models) {
    co_return std::unexpected(SystemError::BadGateway(without_key(models.error().message(), key)));
  }
  co_return models;
}

// A list whose vendor has a fixed fallback: `request` sent once, the
// fallback (with a warning) when it cannot be sent or is refused.
struct FallbackListing {
  ModelAnswer answer;
  std::string_view unreachable;  // the warning of a send failure
  std::string_view refused;      // the warning of a status outside 200-299
  std::vector<ModelInfo> (*fallback)();
};

FetchTask<std::vector<ModelInfo>> fetchers_with_fallback(ModelListClient client,
                                                         ClientRequest request,
                                                         FallbackListing listing,
                                                         std::string api_key) {
  auto sent = co_await fetchers_send(client, std::move(request));
  if (!sent) {
    base::log::warn(kFetchersTarget, listing.unreachable,
                    {{"error", without_key(sent.error().message, api_key)}});
    co_return listing.fallback();
  }
  if (!fetchers_success(sent->status())) {
    base::log::warn(kFetchersTarget, listing.refused,
                    {{"status", base::http::status_display(sent->status())}});
    co_return listing.fallback();
  }
  co_return co_await fetchers_read_models(*sent, listing.answer, api_key);
}

}  // namespace

FetchTask<std::vector<ModelInfo>> fetch_openai_compatible(ModelListClient client,
                                                          std::string base_url,
                                                          std::string api_key) {
  ClientRequest request{.url = fmt::format("{}/models", trimmed_base(base_url)),
                        .headers = {{"Authorization", "Bearer " + api_key}}};
  auto sent = co_await fetchers_send(client, std::move(request));
  if (!sent) co_return std::unexpected(fetchers_send_failure(sent.error(), api_key));
  if (!fetchers_success(sent->status())) {
    co_return std::unexpected(SystemError::BadGateway(
        fmt::format("Remote API returned {}", base::http::status_display(sent->status()))));
  }
  co_return co_await fetchers_read_models(*sent, ModelAnswer::OpenAi, api_key);
}

FetchTask<std::vector<ModelInfo>> fetch_anthropic_models(ModelListClient client,
                                                         std::string base_url,
                                                         std::string api_key) {
  ClientRequest request{.url = fmt::format("{}/v1/models", trimmed_base(base_url)),
                        .headers = {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}}};
  const FallbackListing listing{
      ModelAnswer::Anthropic, "Anthropic models API unreachable, using fallback list",
      "Anthropic models API failed, using fallback list", &anthropic_fallback_models};
  co_return co_await fetchers_with_fallback(std::move(client), std::move(request), listing,
                                            std::move(api_key));
}

FetchTask<std::vector<ModelInfo>> fetch_gemini_models(ModelListClient client, std::string base_url,
                                                      std::string api_key) {
  // Encoded, so that no character of the key can end the query or start
  // another parameter.
  ClientRequest request{
      .url = fmt::format("{}/v1beta/models?key={}", trimmed_base(base_url),
                         boost::urls::encode(api_key, boost::urls::unreserved_chars))};
  const FallbackListing listing{
      ModelAnswer::Gemini, "Gemini models API unreachable, using fallback list",
      "Gemini models API failed, using fallback list", &gemini_fallback_models};
  co_return co_await fetchers_with_fallback(std::move(client), std::move(request), listing,
                                            std::move(api_key));
}

FetchTask<std::vector<ModelInfo>> check_dashscope_key(ModelListClient client, std::string base_url,
                                                      std::string api_key) {
  ClientRequest request{
      .method = "POST",
      .url = fmt::format("{}/chat/completions", trimmed_base(base_url)),
      .headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}},
      .body = R"({"model":"qwen-coder-plus","messages":[{"role":"user","content":"hi"}],)"
              R"("max_tokens":1})"};
  auto sent = co_await fetchers_send(client, std::move(request));
  if (!sent) co_return std::unexpected(fetchers_send_failure(sent.error(), api_key));
  // Only a refusal of the key counts; a server error says nothing about it.
  if (sent->status() >= 400 && sent->status() <= 499) {
    co_return std::unexpected(SystemError::BadGateway(fmt::format(
        "Dashscope API key validation failed: {}", base::http::status_display(sent->status()))));
  }
  co_return dashscope_coding_models();
}

}  // namespace quroui::system
