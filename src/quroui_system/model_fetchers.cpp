#include "quroui_system/model_fetchers.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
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

// The page of a 2xx answer's body, read as `answer`.
FetchTask<ModelPage> fetchers_read_page(Response& response, ModelAnswer answer,
                                        std::string_view key) {
  auto body = co_await fetchers_read_body(response);
  if (!body) co_return std::unexpected(unreadable_answer(answer, without_key(body.error(), key)));
  auto page = read_model_page(answer, *body);
  if (!page) {
    co_return std::unexpected(SystemError::BadGateway(without_key(page.error().message(), key)));
  }
  co_return page;
}

// Appends to `models` those of `page` whose id is not listed yet (in
// `listed`); how many were new. A list names each model once, whatever a
// vendor repeats within a page or on a page it serves again.
std::size_t append_unlisted(std::vector<ModelInfo>& models, std::unordered_set<std::string>& listed,
                            std::vector<ModelInfo> page) {
  std::size_t added = 0;
  for (auto& model : page) {
    if (!listed.insert(model.id).second) continue;
    models.push_back(std::move(model));
    ++added;
  }
  return added;
}

// The models of a 2xx answer's body, read as `answer`.
FetchTask<std::vector<ModelInfo>> fetchers_read_models(Response& response, ModelAnswer answer,
                                                       std::string_view key) {
  auto page = co_await fetchers_read_page(response, answer, key);
  if (!page) co_return std::unexpected(std::move(page.error()));
  std::vector<ModelInfo> models;
  std::unordered_set<std::string> listed;
  append_unlisted(models, listed, std::move(page->models));
  co_return models;
}

// A list whose vendor pages it and has a fixed fallback: the first page's
// request cannot be sent or is refused, the fallback (with a warning);
// later pages follow the vendor's cursor. A later page that cannot be had
// keeps what the earlier ones listed (with a warning), since the vendor's
// own list beats the fixed one.
struct FallbackListing {
  ModelAnswer answer;
  std::string_view unreachable;  // the warning of a send failure
  std::string_view refused;      // the warning of a status outside 200-299
  std::string_view page_lost;    // the warning of a later page that failed
  std::vector<ModelInfo> (*fallback)();
};

// The request of the page that starts at `cursor` (nullopt: the first).
using PageRequest = std::function<ClientRequest(const std::optional<std::string>& cursor)>;

FetchTask<std::vector<ModelInfo>> fetchers_with_fallback(ModelListClient client,
                                                         PageRequest page_request,
                                                         FallbackListing listing,
                                                         std::string api_key) {
  std::vector<ModelInfo> models;
  std::unordered_set<std::string> listed;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMaxModelPages; ++page) {
    auto sent = co_await fetchers_send(client, page_request(cursor));
    if (!sent) {
      const std::string error = without_key(sent.error().message, api_key);
      if (page > 0) {
        base::log::warn(kFetchersTarget, listing.page_lost, {{"page", page}, {"error", error}});
        co_return models;
      }
      base::log::warn(kFetchersTarget, listing.unreachable, {{"error", error}});
      co_return listing.fallback();
    }
    if (!fetchers_success(sent->status())) {
      const std::string status = base::http::status_display(sent->status());
      if (page > 0) {
        base::log::warn(kFetchersTarget, listing.page_lost, {{"page", page}, {"status", status}});
        co_return models;
      }
      base::log::warn(kFetchersTarget, listing.refused, {{"status", status}});
      co_return listing.fallback();
    }
    auto read = co_await fetchers_read_page(*sent, listing.answer, api_key);
    if (!read) co_return std::unexpected(std::move(read.error()));
    const std::size_t added = append_unlisted(models, listed, std::move(read->models));
    // A cursor that does not move, or a vendor that ignores it and serves
    // a page again, would list the same page for ever.
    if (!read->next || read->next == cursor || added == 0) co_return models;
    cursor = std::move(read->next);
  }
  base::log::warn(kFetchersTarget, "model list has more pages than are read",
                  {{"pages", kMaxModelPages}, {"models", models.size()}});
  co_return models;
}

std::string fetchers_encoded(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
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
  PageRequest page_request = [url = fmt::format("{}/v1/models", trimmed_base(base_url)),
                              api_key](const std::optional<std::string>& cursor) {
    return ClientRequest{
        .url = cursor ? fmt::format("{}?after_id={}", url, fetchers_encoded(*cursor)) : url,
        .headers = {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}}};
  };
  const FallbackListing listing{
      ModelAnswer::Anthropic, "Anthropic models API unreachable, using fallback list",
      "Anthropic models API failed, using fallback list",
      "Anthropic models API page failed, keeping the pages read", &anthropic_fallback_models};
  co_return co_await fetchers_with_fallback(std::move(client), std::move(page_request), listing,
                                            std::move(api_key));
}

FetchTask<std::vector<ModelInfo>> fetch_gemini_models(ModelListClient client, std::string base_url,
                                                      std::string api_key) {
  // Encoded, so that no character of the key or the token can end the query
  // or start another parameter.
  PageRequest page_request =
      [url = fmt::format("{}/v1beta/models?key={}", trimmed_base(base_url),
                         fetchers_encoded(api_key))](const std::optional<std::string>& cursor) {
        return ClientRequest{
            .url = cursor ? fmt::format("{}&pageToken={}", url, fetchers_encoded(*cursor)) : url};
      };
  const FallbackListing listing{
      ModelAnswer::Gemini, "Gemini models API unreachable, using fallback list",
      "Gemini models API failed, using fallback list",
      "Gemini models API page failed, keeping the pages read", &gemini_fallback_models};
  co_return co_await fetchers_with_fallback(std::move(client), std::move(page_request), listing,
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
