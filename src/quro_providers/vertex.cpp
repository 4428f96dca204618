#include "quro_providers/vertex.h"

#include <fmt/format.h>

#include <utility>

#include "base/logging.h"
#include "base/queue.h"
#include "quro_providers/anthropic_shared.h"

namespace quro::providers {
namespace {

constexpr std::string_view kVertexTarget = "quro_providers::vertex";

// A path segment as given when it is one already (letters, digits and the
// characters a segment may hold); anything else, "/", "?", "#" and "%"
// included, percent-encoded, so that no configured id can change the target.
std::string vertex_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

// A region fit for the start of a host name: letters, digits, "-" and ".".
// Anything else could move the request (and its token) to another host.
bool vertex_host_label(std::string_view region) {
  for (char c : region) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The headers of one request. A token that is no valid header value (a
// control character other than tab) fails without naming the token.
std::expected<Headers, ProviderError> vertex_headers(const std::string& token) {
  for (char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return std::unexpected(
          ProviderError::connection("Header error: failed to parse header value"));
    }
  }
  return Headers{{"content-type", "application/json"}, {"authorization", "Bearer " + token}};
}

// Pretty JSON for the debug log; empty when the body cannot be printed.
std::string vertex_pretty_body(const base::Json& body) {
  try {
    return body.dump(2);
  } catch (const std::exception&) {
    return {};
  }
}

base::Task<StreamOutcome> vertex_process_body(base::http::Response& response, EventSender& events) {
  return anthropic_shared::process_sse_stream(response, events);
}

}  // namespace

VertexProvider::VertexProvider(std::string project_id, std::string region,
                               std::optional<std::string> credentials_file, bool prompt_caching,
                               quroui::api_types::ProviderCompat compat,
                               std::optional<std::string> endpoint,
                               std::optional<std::string> oauth_token_url, HttpLimits limits)
    : project_id_(std::move(project_id)),
      region_(std::move(region)),
      compat_(std::move(compat)),
      prompt_caching_(prompt_caching),
      endpoint_(std::move(endpoint)),
      client_(make_provider_client(limits)),
      tokens_(VertexCredentialSource::from_config(std::move(credentials_file)), client_,
              oauth_token_url.value_or(std::string(kGoogleOAuthTokenUrl))) {}

std::string VertexProvider::url_for(std::string_view model) const {
  std::string base =
      endpoint_ ? *endpoint_ : fmt::format("https://{}-{}", region_, kVertexHostSuffix);
  return fmt::format(
      "{}/v1/projects/{}/locations/{}/publishers/anthropic/models/{}:streamRawPredict", base,
      vertex_path_segment(project_id_), vertex_path_segment(region_), vertex_path_segment(model));
}

base::Json VertexProvider::body_for(const LlmRequest& request) const {
  base::Json body = anthropic_shared::common_body(request, compat_, prompt_caching_);
  body["anthropic_version"] = kVertexAnthropicVersion;
  body["stream"] = true;
  return body;
}

base::Task<std::expected<std::string, ProviderError>> VertexProvider::get_access_token() const {
  auto task = tokens_.get_access_token();
  co_return co_await std::move(task);
}

base::Task<std::expected<EventReceiver, ProviderError>> VertexProvider::stream(
    const LlmRequest& request) const {
  // Everything taken from the borrowed request is copied before the first
  // suspension.
  PreparedRequest prepared{url_for(request.model), {}, body_for(request)};
  base::log::debug(kVertexTarget, "outgoing request",
                   {{"body", vertex_pretty_body(prepared.body)}});

  auto token_task = get_access_token();
  auto token = co_await std::move(token_task);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto headers = vertex_headers(*token);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  prepared.headers = std::move(*headers);

  if (!endpoint_ && !vertex_host_label(region_)) {
    co_return std::unexpected(ProviderError::http(base::http::ClientError{
        base::http::ClientError::Kind::Other, "the region is not a valid host name label"}));
  }
  auto post = post_for_stream(client_, prepared);
  auto response = co_await std::move(post);
  if (!response) co_return std::unexpected(std::move(response.error()));

  auto channel = base::bounded_queue<LlmEvent>(kEventChannelCapacity);
  auto reader =
      read_with_mid_stream_retry(client_, std::move(prepared), std::move(*response),
                                 std::move(channel.sender), BodyProcessor(vertex_process_body));
  co_await start_detached(std::move(reader));
  co_return std::move(channel.receiver);
}

}  // namespace quro::providers
