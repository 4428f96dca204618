// Redirects of the MCP HTTP transports, followed by hand so that the rules
// of where header fields may go are ours rather than the HTTP library's:
//   - 307 and 308 repeat the request with its method and body; 301 and 302
//     turn a POST into a GET, and 303 turns anything but HEAD into a GET
//     (the body and its Content-Type dropped), as HTTP says;
//   - at most kMaxRedirects hops, then the send fails;
//   - only http and https targets; the Location is read as a URL reference
//     against the URL that answered;
//   - a redirect to another origin is never followed for a request that
//     carries credentials: an Authorization field or any field the user
//     configured (only the transport's own protocol fields are known not to
//     be secrets). The send then fails naming both origins, so the fields
//     never reach a server they were not written for.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/task.h"

namespace quro::mcp {

inline constexpr int kMaxRedirects = 10;

// The answer at the end of the redirects, with the URL that gave it.
struct RedirectedResponse {
  base::http::Response response;
  std::string url;
};

// Whether a header field of a request may hold a credential.
bool is_credential_field(std::string_view name);

// The next request of a redirect answer `status` with `location`, or the
// reason it is not followed. None when the status is no redirect.
std::optional<std::expected<base::http::ClientRequest, std::string>> redirected_request(
    const base::http::ClientRequest& request, int status, std::string_view location);

// Sends `request` on `client`, which must not follow redirects itself, and
// follows the redirects it gets. `limit` bounds the whole walk (each hop
// gets what is left of it); none leaves each hop the client's own bound.
base::Task<std::expected<RedirectedResponse, base::http::ClientError>> send_following_redirects(
    const base::http::Client& client, base::http::ClientRequest request,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace quro::mcp
