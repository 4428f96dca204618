#include "quro_mcp/redirects.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/logging.h"

namespace quro::mcp {

namespace {

constexpr std::string_view kRedirectLog = "quro_mcp::transport::redirects";

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool is_credential_field(std::string_view name) {
  // The fields the transports add themselves; everything else came from a
  // configuration and may well be a key.
  static constexpr std::array<std::string_view, 5> kProtocolFields = {
      "Accept", "Content-Type", "Mcp-Session-Id", "Mcp-Protocol-Version", "Last-Event-ID"};
  return std::none_of(kProtocolFields.begin(), kProtocolFields.end(),
                      [&](std::string_view field) { return same_name(field, name); });
}

std::optional<std::expected<base::http::ClientRequest, std::string>> redirected_request(
    const base::http::ClientRequest& request, int status, std::string_view location) {
  using Outcome = std::expected<base::http::ClientRequest, std::string>;
  if (!is_redirect_status(status)) return std::nullopt;
  if (location.empty()) {
    return Outcome(std::unexpected(fmt::format("HTTP {} without a Location", status)));
  }
  auto base = boost::urls::parse_absolute_uri(request.url);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) {
    return Outcome(std::unexpected(fmt::format("HTTP {} with an unreadable Location", status)));
  }
  boost::urls::url target;
  if (auto resolved = boost::urls::resolve(*base, *reference, target); !resolved) {
    return Outcome(std::unexpected(fmt::format("HTTP {} with an unreadable Location", status)));
  }
  target.remove_fragment();
  const std::string next_url(target.buffer());
  const auto from = base::http::url_origin(request.url);
  const auto to = base::http::url_origin(next_url);
  if (!to) {
    return Outcome(
        std::unexpected(fmt::format("HTTP {} to a URL that is not http or https", status)));
  }
  const bool credentials = std::any_of(request.headers.begin(), request.headers.end(),
                                       [](const auto& field) {
                                         return is_credential_field(field.first);
                                       });
  if (credentials && from != to) {
    return Outcome(std::unexpected(
        fmt::format("Redirect from {} to {} not followed: the request carries credentials, "
                    "which go only to the server they were configured for",
                    from.value_or("?"), *to)));
  }
  base::http::ClientRequest next = request;
  next.url = next_url;
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body.reset();
    next.form.reset();
    std::erase_if(next.headers,
                  [](const auto& field) { return same_name(field.first, "Content-Type"); });
  }
  return Outcome(std::move(next));
}

base::Task<std::expected<RedirectedResponse, base::http::ClientError>> send_following_redirects(
    const base::http::Client& client, base::http::ClientRequest request,
    std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  for (int hop = 0;; ++hop) {
    base::http::ClientRequest sending = request;
    if (deadline) {
      sending.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                              Clock::now());
    }
    auto sent = co_await client.send(std::move(sending));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto next = redirected_request(request, sent->status(),
                                   sent->header("location").value_or(std::string()));
    if (!next) co_return RedirectedResponse{std::move(*sent), std::move(request.url)};
    if (!*next) {
      co_return std::unexpected(
          base::http::ClientError{base::http::ClientError::Kind::Other, std::move(next->error())});
    }
    if (hop == kMaxRedirects) {
      co_return std::unexpected(base::http::ClientError{
          base::http::ClientError::Kind::Other,
          fmt::format("Too many redirects: more than {}", kMaxRedirects)});
    }
    base::log::debug(kRedirectLog, "following a redirect",
                     {{"status", std::to_string(sent->status())},
                      {"origin", base::http::url_origin((*next)->url).value_or("")}});
    request = std::move(**next);
  }
}

}  // namespace quro::mcp
