// A framework-neutral HTTP answer: what a handler, an error or a rejection
// produces before the server layer writes it out. Keeping it free of the
// server library lets every feature build answers without its headers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/websocket.h"

namespace base {

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by a handler that accepts a WebSocket upgrade: the server completes
  // the handshake (offering `headers`' sec-websocket-protocol, if any) and
  // hands the connection to it. Ignored on a request that is not an upgrade.
  http::UpgradeHandler upgrade;

  // The value of the first header named `name` (ASCII case-insensitive).
  std::string_view header(std::string_view name) const;
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// A JSON answer with the given status and body text.
HttpResponse json_response(unsigned status, std::string body);
// A plain-text answer with the given status and body text.
HttpResponse text_response(unsigned status, std::string_view body);

// The plain-text 400 that answers a query string that did not read:
// "Failed to deserialize query string: <reader's message>".
HttpResponse query_rejection(const ReadError& error);

}  // namespace base
