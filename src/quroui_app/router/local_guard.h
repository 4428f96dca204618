// Local mode has no login, so it checks what a browser cannot forge, for
// every route and method, reads included (otherwise any page could read
// every answer):
//   - the peer must be a loopback address: the rules below are only
//     headers, which any program on the network could send;
//   - the Host must name this machine's loopback (against DNS rebinding);
//   - an Origin must be on the allow-list of quroui_common/origin.h (the
//     desktop host's schemes, loopback pages, the configured origins);
//   - a request a browser sends on somebody else's behalf is refused even
//     without an Origin: one that carries fetch metadata ("Sec-Fetch-Site")
//     passes only with an Origin (which the rule above has allowed), from
//     our own origin, or as a navigation the user made; the read-only image
//     routes (logo assets, extension assets, avatars) stay loadable by any
//     page, since a host page loads them as images. Requests without fetch
//     metadata (curl, the host's own HTTP client) are judged by the first
//     two rules alone: local mode trusts any local process, and nothing a
//     browser sends for a page or an extension.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace quroui::app::router {

// Why local mode refuses this request (a peer or a Host that is not
// loopback, an Origin the rule does not allow, or a browser request for
// another site or an extension), or nullopt when it may be served. Reads the matched route
// (`req.route`), so it runs inside the router.
std::optional<std::string_view> local_refusal(const base::http::Request& req,
                                              std::span<const std::string> configured_origins);

// True when the browser's fetch metadata of `req` (absent, or its
// Sec-Fetch-Site and Sec-Fetch-Mode) lets it be served, given that any
// Origin it carries has already been allowed.
bool fetch_metadata_allows(const base::http::Request& req);

// The checks as middleware; a refusal is 403 "Forbidden.", its reason
// logged at warn.
base::http::Middleware local_request_guard(std::vector<std::string> configured_origins = {});

// Remote mode has a login, but a browser sends the session cookie (SameSite
// Lax) with the requests of every page of the same site: another port of
// the host or a sibling name, whose <img> could start a WeChat login or
// whose WebSocket could read every event. So there, too, a browser request
// is served only for the server's own pages: an Origin must be the
// request's own (`own_scheme` and its Host) or a configured one, and the
// fetch-metadata rule above holds. The Host is not checked: remote mode
// answers to the names it is reached by. nullopt when it may be served.
std::optional<std::string_view> remote_refusal(const base::http::Request& req,
                                               std::string_view own_scheme,
                                               std::span<const std::string> configured_origins);

// remote_refusal as middleware; a refusal is 403 "Forbidden.", its reason
// logged at warn.
base::http::Middleware remote_request_guard(std::string own_scheme,
                                            std::vector<std::string> configured_origins = {});

}  // namespace quroui::app::router
