// Where a request's credentials and its client address come from.
//
// A header value is usable only when every byte is a tab or printable ASCII;
// of several headers with one name only the first is read. client_address
// alone reads every X-Forwarded-For field and judges each entry by itself.
// None of these functions fails: missing or unusable input gives nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace quroui::auth {

inline constexpr std::string_view kSessionCookieName = "quroui-session";

// The first header named `name`, when usable as text.
std::optional<std::string_view> usable_header(const base::http::Headers& headers,
                                              std::string_view name);

// "Authorization: Bearer <token>" (exactly that case, one space, a
// non-empty rest, not trimmed).
std::optional<std::string> extract_bearer_token(const base::http::Headers& headers);

// The first non-empty value of the cookie `name` (names compared exactly,
// names and values trimmed; a value may contain "=").
std::optional<std::string> extract_cookie_value(const base::http::Headers& headers,
                                                std::string_view name);

// Every non-empty value of the cookie `name`, in the order sent (the rules
// of extract_cookie_value). A browser sends every cookie whose path and
// domain match, the most specific path first, so a page of a sibling host
// or port can put a cookie of the same name in front of ours: each one
// counts.
std::vector<std::string> extract_cookie_values(const base::http::Headers& headers,
                                               std::string_view name);

// The bearer token, else the session cookie.
std::optional<std::string> extract_token_from_headers(const base::http::Headers& headers);

// The tokens a request offers, to be tried in order: the bearer token alone
// when there is one (a failing bearer token is not followed by the
// cookies), else every session cookie value.
std::vector<std::string> extract_tokens_from_headers(const base::http::Headers& headers);

// The bearer token, else the session cookie, else the first entry of
// "sec-websocket-protocol" (trimmed, when not empty).
std::optional<std::string> extract_token_from_ws_headers(const base::http::Headers& headers);

// As extract_tokens_from_headers; when that finds none, the first entry of
// "sec-websocket-protocol".
std::vector<std::string> extract_tokens_from_ws_headers(const base::http::Headers& headers);

// The address the request claims: the first "x-forwarded-for" entry, else
// "x-real-ip", else "unknown". Taken on trust, so nothing is keyed by it;
// see client_address.
std::string extract_client_ip_from_headers(const base::http::Headers& headers);

// The form client_address compares socket peers in: the canonical text of
// an IPv4 or IPv6 address, an IPv4-mapped IPv6 one as its IPv4 form (as the
// server writes the peers of a dual-stack socket). Otherwise the reason it
// is not an address a peer can have.
std::expected<std::string, std::string> trusted_proxy_address(std::string_view text);

// The address rate limits are keyed by: the socket peer's, unless the peer
// is one of `trusted_proxies` (in trusted_proxy_address form), the reverse
// proxies the operator named. Each proxy appends the address it saw to
// "x-forwarded-for" (after whatever the client sent), so behind a named one
// the entries are read one by one from the right, across every field (the
// last field's last entry first), skipping those that are named proxies: the
// first other address is the client, in the peers' form. An entry that is
// not an address (a name, a port, bytes outside ASCII), where the walk
// reaches it, and a list of named proxies only, give the last named proxy
// reached (the peer itself when it is the first entry read): never an entry
// further left, which the client wrote, nor "x-real-ip". That one counts
// only without any "x-forwarded-for": then the proxy set it. Any other
// peer, loopback included, is its own client whatever it claims: a local
// program or a page reaching us through DNS rebinding writes those headers
// at will. nullopt when the request has no usable address at all.
std::optional<std::string> client_address(const base::http::Request& req,
                                          const std::vector<std::string>& trusted_proxies);

}  // namespace quroui::auth
