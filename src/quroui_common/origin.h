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

#include <expected>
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
//   - "[::1]", exactly: no IPv4-mapped form ("[::ffff:7f00:1]"), no other
//     spelling of ::1, no zone identifier.
// These are the spellings a browser marks as potentially trustworthy, so
// that a cross-site request to one carries fetch metadata; to any other
// spelling of this machine a browser sends no "Sec-Fetch-Site", and the
// request would look like a local process's.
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

// Remote mode's rule for a browser Origin: there every request needs a
// login, but a browser sends the session cookie from any page of the same
// site (another port of the host, a sibling name), so a page is trusted
// only when it is the server's own. True when `origin` is absent (not a
// cross-origin browser request), one of `configured_origins` (compared as
// in is_allowed_origin), or the request's own origin: `scheme` "://" and
// the Host header, both in the form a browser writes (see
// normalize_configured_origin). False without a Host to compare with.
bool is_allowed_remote_origin(std::optional<std::string_view> origin,
                              std::optional<std::string_view> host_header, std::string_view scheme,
                              std::span<const std::string> configured_origins);

// The form of a configured origin that a browser's Origin header can equal,
// or why `text` cannot be one. "null" stays as it is; otherwise the text is
// a scheme, "://" and an authority: the scheme and host are lowered, a lone
// trailing "/" is dropped ("https://ui.example/" gives "https://ui.example"),
// and so are a port's leading zeros and the default port of http (80) and
// https (443), which a browser never writes. A path, query, fragment, user
// name, blank, bad port or a pattern such as "*" is refused: the list is
// compared whole, so such an entry would never match anything.
std::expected<std::string, std::string> normalize_configured_origin(std::string_view text);

}  // namespace quroui::common
