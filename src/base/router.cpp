#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "base/http.h"
#include "base/utf8.h"

namespace base::http {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Splits "/a/b" into {"a","b"}; "/" gives no segment; a trailing "/" gives a
// final empty segment, so "/a/" and "/a" are different paths.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "router: %s\n", message.c_str());
  std::abort();
}

Task<HttpResponse> ready(HttpResponse r) { co_return r; }

HttpResponse empty_response(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// The methods a matched path allows, handed to the 405 answer.
struct AllowedMethods {
  std::string value;
};

// Why a matched route's path parameter was refused, handed to its refusal.
struct PathRefusal {
  PathSegmentError error;
};

// The innermost handler of every route's refusal chain.
Task<HttpResponse> refuse_path_parameter(Request& req) {
  const PathRefusal* refusal = req.extension<PathRefusal>();
  return ready(text_response(
      400, path_segment_error_text(refusal ? refusal->error : PathSegmentError::InvalidUtf8)));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::expected<std::string, PathSegmentError> decode_path_segment(std::string_view segment) {
  for (auto at = segment.find('%'); at != std::string_view::npos; at = segment.find('%', at + 1)) {
    if (at + 2 >= segment.size() || !is_hex_digit(segment[at + 1]) ||
        !is_hex_digit(segment[at + 2])) {
      return std::unexpected(PathSegmentError::MalformedEscape);
    }
  }
  std::string out = percent_decode_bytes(segment, false);
  if (out.find('\0') != std::string::npos) return std::unexpected(PathSegmentError::NulByte);
  if (!is_valid_utf8(out)) return std::unexpected(PathSegmentError::InvalidUtf8);
  return out;
}

std::string_view path_segment_error_text(PathSegmentError error) {
  switch (error) {
    case PathSegmentError::MalformedEscape:
      return "Invalid URL: path parameter holds a malformed percent-escape";
    case PathSegmentError::NulByte:
      return "Invalid URL: path parameter holds a NUL byte";
    case PathSegmentError::InvalidUtf8:
      break;
  }
  return "Invalid URL: path parameter is not valid UTF-8";
}

struct Router::Impl {
  struct Endpoint {
    Handler handler;
    // The 400 for a path parameter that does not decode, wrapped in the
    // same layers as `handler`: the refusal is an answer of this route.
    Handler refusal;
    RouteOptions options;
    std::string pattern;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> catch_all;
    std::string catch_all_name;
    std::map<std::string, Endpoint, std::less<>> methods;
  };

  Node root;
  Handler not_found = [](Request&) { return ready(empty_response(404)); };
  Handler method_not_allowed = [](Request& req) {
    HttpResponse r = empty_response(405);
    if (const auto* allowed = req.extension<AllowedMethods>()) {
      r.headers.emplace_back("allow", allowed->value);
    }
    return ready(std::move(r));
  };

  Node* insert(std::string_view pattern) {
    Node* node = &root;
    auto segments = split_path(pattern);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      std::string_view seg = segments[i];
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        std::string_view name = seg.substr(1, seg.size() - 2);
        if (!name.empty() && name.front() == '*') {
          if (i + 1 != segments.size())
            fatal("catch-all must end the pattern: " + std::string(pattern));
          name.remove_prefix(1);
          if (!node->catch_all) {
            node->catch_all = std::make_unique<Node>();
            node->catch_all_name = name;
          } else if (node->catch_all_name != name) {
            fatal("conflicting catch-all names in " + std::string(pattern));
          }
          node = node->catch_all.get();
        } else {
          if (!node->param) {
            node->param = std::make_unique<Node>();
            node->param_name = name;
          } else if (node->param_name != name) {
            fatal("conflicting parameter names in " + std::string(pattern));
          }
          node = node->param.get();
        }
      } else {
        auto it = node->literals.find(seg);
        if (it == node->literals.end()) {
          it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
        }
        node = it->second.get();
      }
    }
    return node;
  }

  struct Capture {
    const std::string* name;
    std::string_view raw;
  };

  // Finds the node the path reaches, preferring literals over parameters over
  // a catch-all, backtracking when a branch ends without any route.
  const Node* match(const Node* node, const std::vector<std::string_view>& segs, std::size_t i,
                    std::string_view path, std::vector<Capture>& caps) const {
    if (i == segs.size()) return node->methods.empty() ? nullptr : node;
    std::string_view seg = segs[i];
    if (auto it = node->literals.find(seg); it != node->literals.end()) {
      if (const Node* n = match(it->second.get(), segs, i + 1, path, caps)) return n;
    }
    if (node->param && !seg.empty()) {
      caps.push_back(Capture{&node->param_name, seg});
      if (const Node* n = match(node->param.get(), segs, i + 1, path, caps)) return n;
      caps.pop_back();
    }
    if (node->catch_all && !node->catch_all->methods.empty()) {
      // The rest of the path from this segment on, as sent.
      std::size_t offset = static_cast<std::size_t>(seg.data() - path.data());
      std::string_view rest = path.substr(offset);
      if (!rest.empty()) {
        caps.push_back(Capture{&node->catch_all_name, rest});
        return node->catch_all.get();
      }
    }
    return nullptr;
  }

  template <class F>
  void for_each_endpoint(Node& node, const F& f) {
    for (auto& [method, ep] : node.methods) f(method, ep);
    for (auto& [k, child] : node.literals) for_each_endpoint(*child, f);
    if (node.param) for_each_endpoint(*node.param, f);
    if (node.catch_all) for_each_endpoint(*node.catch_all, f);
  }

  const Endpoint* find(const Node* node, std::string_view method) const {
    auto it = node->methods.find(method);
    if (it != node->methods.end()) return &it->second;
    if (method == "HEAD") {
      it = node->methods.find(std::string_view("GET"));
      if (it != node->methods.end()) return &it->second;
    }
    return nullptr;
  }
};

namespace {

Handler wrap(const Middleware& mw, Handler inner) {
  return [mw, inner = std::move(inner)](Request& req) { return mw(req, inner); };
}

}  // namespace

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler,
                      RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/')
    fatal("pattern must start with /: " + std::string(pattern));
  Impl::Node* node = impl_->insert(pattern);
  if (node->methods.contains(method)) {
    fatal("route registered twice: " + std::string(method) + " " + std::string(pattern));
  }
  node->methods.emplace(
      std::string(method),
      Impl::Endpoint{std::move(handler), refuse_path_parameter, options, std::string(pattern)});
  return *this;
}

Router& Router::merge(Router other) {
  other.impl_->for_each_endpoint(other.impl_->root,
                                 [&](const std::string& method, Impl::Endpoint& ep) {
                                   Impl::Node* node = impl_->insert(ep.pattern);
                                   if (node->methods.contains(method))
                                     fatal("route registered twice: " + method + " " + ep.pattern);
                                   node->methods.emplace(method, std::move(ep));
                                 });
  return *this;
}

Router& Router::route_layer(Middleware middleware) {
  impl_->for_each_endpoint(impl_->root, [&](const std::string&, Impl::Endpoint& ep) {
    ep.handler = wrap(middleware, std::move(ep.handler));
    ep.refusal = wrap(middleware, std::move(ep.refusal));
  });
  return *this;
}

Router& Router::layer(Middleware middleware) {
  route_layer(middleware);
  impl_->not_found = wrap(middleware, std::move(impl_->not_found));
  impl_->method_not_allowed = wrap(middleware, std::move(impl_->method_not_allowed));
  return *this;
}

Task<HttpResponse> Router::handle(Request& req) const {
  auto segs = split_path(req.path);
  std::vector<Impl::Capture> caps;
  const Impl::Node* node = impl_->match(&impl_->root, segs, 0, req.path, caps);
  if (node == nullptr) return impl_->not_found(req);
  const Impl::Endpoint* ep = impl_->find(node, req.method);
  if (ep == nullptr) {
    std::string allowed;
    for (const auto& [method, e] : node->methods) {
      if (!allowed.empty()) allowed += ',';
      allowed += method;
      if (method == "GET" && !node->methods.contains(std::string_view("HEAD"))) allowed += ",HEAD";
    }
    req.set_extension(AllowedMethods{std::move(allowed)});
    return impl_->method_not_allowed(req);
  }
  req.route = ep->pattern;
  req.params.clear();
  for (const auto& cap : caps) {
    auto value = decode_path_segment(cap.raw);
    if (!value) {
      // No layer may act on a part of the parameters.
      req.params.clear();
      req.set_extension(PathRefusal{value.error()});
      return ep->refusal(req);
    }
    req.params.emplace_back(*cap.name, std::move(*value));
  }
  return ep->handler(req);
}

std::vector<Router::Route> Router::routes() const {
  std::vector<Route> out;
  std::vector<const Impl::Node*> pending{&impl_->root};
  while (!pending.empty()) {
    const Impl::Node* node = pending.back();
    pending.pop_back();
    for (const auto& [method, ep] : node->methods) out.push_back(Route{method, ep.pattern});
    for (const auto& [segment, child] : node->literals) pending.push_back(child.get());
    if (node->param) pending.push_back(node->param.get());
    if (node->catch_all) pending.push_back(node->catch_all.get());
  }
  std::sort(out.begin(), out.end(), [](const Route& a, const Route& b) {
    return std::tie(a.pattern, a.method) < std::tie(b.pattern, b.method);
  });
  return out;
}

const RouteOptions* Router::options_of(std::string_view method, std::string_view path) const {
  auto segs = split_path(path);
  std::vector<Impl::Capture> caps;
  const Impl::Node* node = impl_->match(&impl_->root, segs, 0, path, caps);
  if (node == nullptr) return nullptr;
  const Impl::Endpoint* ep = impl_->find(node, method);
  if (ep == nullptr) return nullptr;
  return &ep->options;
}

std::optional<std::size_t> Router::body_limit(std::string_view method,
                                              std::string_view path) const {
  const RouteOptions* options = options_of(method, path);
  return options ? options->body_limit : std::nullopt;
}

bool Router::cancel_on_disconnect(std::string_view method, std::string_view path) const {
  const RouteOptions* options = options_of(method, path);
  return options && options->cancel_on_disconnect;
}

}  // namespace base::http
