// Where a request's credentials and its client address come from.
//
// A header value is usable only when every byte is a tab or printable ASCII;
// of several headers with one name only the first is read. None of these
// functions fails: missing or unusable input gives nothing.
#pragma once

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
// "x-real-ip", else "unknown". Taken on trust; see client_address.
std::string extract_client_ip_from_headers(const base::http::Headers& headers);

// The address rate limits are keyed by. Forwarding headers are believed only
// from a loopback peer (a local reverse proxy), and only when they name an
// IP address: the last "x-forwarded-for" entry, the one the proxy appended
// (a proxy adds the address it saw after whatever the client sent), else
// "x-real-ip". Otherwise, and from any other peer whatever it claims, the
// socket peer's own address counts. nullopt when the request has no usable
// address at all.
std::optional<std::string> client_address(const base::http::Request& req);

}  // namespace quroui::auth
