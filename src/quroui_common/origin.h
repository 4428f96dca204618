// The one rule for which Host names this machine answers to and which
// browser pages may talk to it. Local mode has no login, so these two checks
// are what stands between the user's browser and the API: the Host must be
// a loopback name (a DNS-rebinding page reaches us under its own name), and a
// web page must be a loopback page or a configured one (any other page could
// otherwise read and change everything).
//
// Both functions are strict: anything a browser would not send (whitespace,
// userinfo, paths, out-of-range ports, a stray colon) is not loopback and not
// allowed. Neither allocates.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quroui::common {

// True when the Host header value names a loopback host, with an optional
// port (1 to 5 digits, at most 65535):
//   - "localhost" and any "<label>.localhost" (labels of letters, digits,
//     '-' and '_'), with at most one trailing dot, case-insensitive;
//   - a dotted-quad IPv4 address in 127.0.0.0/8 (no short or octal forms);
//   - a bracketed IPv6 address that is ::1 or IPv4-mapped 127.0.0.0/8
//     ("[::ffff:127.0.0.1]"); no zone identifiers.
// False for an empty value: a client that has no Host omits the header, and
// callers decide about an absent header themselves.
bool is_loopback_host(std::string_view host_header);

// True when a request with this Host header (nullopt when absent) may be
// served in local mode: absent, empty, or a loopback host. A client whose
// target has no authority sends an empty Host; no browser does, and with no
// name there is nothing to rebind.
bool is_allowed_host(std::optional<std::string_view> host_header);

// True when a browser Origin may talk to us. An allow-list:
//   - absent (nullopt): not a cross-origin browser request;
//   - one of `configured_origins`, compared case-insensitively as a whole
//     (the only way "null", an extension's or any other origin gets in);
//   - the desktop host's own schemes, "app://" and "tauri://", whatever
//     follows them (printable ASCII), and exactly "file://", which a host's
//     file: page sends where its shell does not send "null";
//   - an http(s) origin (scheme case-insensitive) whose authority is exactly
//     a loopback host as above: no path, query, fragment or userinfo.
// Everything else is refused: the empty string; "null", which any page
// sends from a sandboxed iframe, a data: URL or a sandboxed answer of ours;
// the browser-extension schemes; and every other scheme ("isolated-app://",
// "vscode-webview://", "javascript://"...), since a browser may give one to
// content that is not the desktop host's.
bool is_allowed_origin(std::optional<std::string_view> origin,
                       std::span<const std::string> configured_origins);

// True when `origin` can stand in the configured list: "null", or a scheme
// followed by "://" and printable ASCII without spaces ("https://ui.example",
// "chrome-extension://<id>", "file://"). A pattern such as "*" is not an
// origin: the list is compared whole, so it would never match anything.
bool is_configurable_origin(std::string_view origin);

}  // namespace quroui::common
