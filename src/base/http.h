// The HTTP layer as feature code sees it: requests, handlers, middleware and
// the router. Nothing here depends on the server library; the server
// (base/http_server.h) turns wire requests into `Request` values and
// `HttpResponse` values back into wire answers.
//
// Routing model:
//   - Paths are patterns of segments: literals, `{name}` (one segment) and a
//     final `{*name}` (the rest of the path, at least one character).
//     A literal segment wins over a parameter at the same position, and a
//     parameter over a catch-all; matching backtracks when a preferred branch
//     leads nowhere.
//   - A path that matches with another method answers 405 with an `allow`
//     header; no match answers an empty 404. A GET route also answers HEAD.
//   - `route_layer` wraps the routes registered so far: it runs only for
//     requests that matched one of them (path and method).
//   - `layer` wraps the routes registered so far and the router's own
//     404/405 answers. Each new layer sits outside the previous ones.
//   - `merge` adds another router's routes (with the layers they already
//     carry) to this one; a path and method registered twice is a
//     programming error and aborts.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/http_response.h"
#include "base/query_string.h"
#include "base/task.h"

namespace base::http {

// Header fields in arrival order; names compare ASCII case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of `name`, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void remove(std::string_view name);
  void set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Peer {
  // Textual IP address (an IPv4-mapped one in its IPv4 form), empty when
  // unknown.
  std::string address;
  std::uint16_t port = 0;
  bool loopback = false;
};

// `text` in the form a Peer's `address` takes, for comparing an address
// someone configured with the peers: nothing when it is no IP address.
std::optional<std::string> peer_address_text(std::string_view text);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent
  std::string path;    // target up to "?", still percent-encoded
  std::string query;   // after "?", still encoded; empty when none
  unsigned version = 11;
  Headers headers;
  std::string body;
  // Reading the body stopped at the route's limit; `body` holds what was
  // read before that.
  bool body_over_limit = false;
  Peer peer;

  // Filled by the router on a match.
  std::string route;  // the matched pattern, e.g. "/api/conversations/{id}"
  std::vector<std::pair<std::string, std::string>> params;  // decoded

  // The decoded value of path parameter `name`, or empty.
  std::string_view param(std::string_view name) const;

  // Per-request values that middleware hands to handlers (the current user,
  // for example), one per type.
  template <class T>
  void set_extension(T value) {
    extensions_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  const T* extension() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

using Handler = std::function<Task<HttpResponse>(Request&)>;

// A route handler that calls `handler(state, request)` with its own copy of
// `state`, for handlers written as free functions over a router state.
template <class State, class StateHandler>
Handler bind_state(State state, StateHandler handler) {
  return [state = std::move(state), handler](Request& req) { return handler(state, req); };
}
using Next = std::function<Task<HttpResponse>(Request&)>;
using Middleware = std::function<Task<HttpResponse>(Request&, const Next&)>;

inline constexpr std::size_t kDefaultBodyLimit = 10 * 1024 * 1024;

struct RouteOptions {
  // Replaces the server's default body limit on this route.
  std::optional<std::size_t> body_limit;
  // While the handler runs, the server watches the connection; when the
  // client closes it (or it breaks), the handler's task is cancelled and no
  // answer is written. For long handlers whose work is pointless once
  // nobody waits (a child process, a login flow). A client that only
  // half-closes its side before reading the answer counts as gone.
  bool cancel_on_disconnect = false;
};

// Reads the query string of `req` into record R, or the plain-text 400.
template <JsonRecord R>
std::expected<R, HttpResponse> query(const Request& req) {
  auto r = read_query<R>(req.query);
  if (!r) return std::unexpected(query_rejection(r.error()));
  return std::move(*r);
}

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                RouteOptions options = {});
  Router& get(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return route("GET", pattern, std::move(h), o);
  }
  Router& post(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return route("POST", pattern, std::move(h), o);
  }
  Router& put(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return route("PUT", pattern, std::move(h), o);
  }
  Router& patch(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return route("PATCH", pattern, std::move(h), o);
  }
  Router& del(std::string_view pattern, Handler h, RouteOptions o = {}) {
    return route("DELETE", pattern, std::move(h), o);
  }

  Router& merge(Router other);
  Router& route_layer(Middleware middleware);
  Router& layer(Middleware middleware);

  // Routes a request through the layers to its handler (or the 404/405
  // answer). A matched route whose path parameter does not decode (see
  // decode_path_segment) is answered the plain-text 400 of
  // path_segment_error_text instead of its handler, through the same layers
  // as the route, so that their headers and answer rewriting apply to it.
  Task<HttpResponse> handle(Request& req) const;

  // The body limit of the route that `method` and `path` reach, or nullopt
  // for the server default (also when nothing matches).
  std::optional<std::size_t> body_limit(std::string_view method, std::string_view path) const;

  // Whether the route that `method` and `path` reach asked to be cancelled
  // when its client leaves (false when nothing matches).
  bool cancel_on_disconnect(std::string_view method, std::string_view path) const;

  // Whether a route of this router answers `method` on `path`.
  bool serves(std::string_view method, std::string_view path) const {
    return options_of(method, path) != nullptr;
  }

  struct Route {
    std::string method;
    std::string pattern;  // as registered, e.g. "/api/items/{id}"
    friend bool operator==(const Route&, const Route&) = default;
  };
  // Every route, merged ones included, ordered by pattern and then method:
  // what a test walks to check a rule that every route must keep (the
  // login of remote mode).
  std::vector<Route> routes() const;

 private:
  const RouteOptions* options_of(std::string_view method, std::string_view path) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why a path segment was refused.
enum class PathSegmentError {
  MalformedEscape,  // a "%" not followed by two hex digits
  NulByte,          // decodes to a NUL byte, which no file name or id holds
  InvalidUtf8,      // decodes to bytes that are not UTF-8
};

// Percent-decodes a path segment ("+" stays "+"), or says why it is refused.
std::expected<std::string, PathSegmentError> decode_path_segment(std::string_view segment);

// The plain text of the router's 400 for a path parameter refused for
// `error`, e.g. "Invalid URL: path parameter is not valid UTF-8".
std::string_view path_segment_error_text(PathSegmentError error);

}  // namespace base::http
