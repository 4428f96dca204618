#include "quroui_auth/csrf.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "quroui_auth/extract.h"
#include "quroui_auth/random.h"
#include "quroui_common/error.h"

namespace quroui::auth {

namespace {

bool state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

}  // namespace

// Every answer to a client without the cookie mints one: random_hex draws
// from a per-thread buffer, so this costs no system call per token.
std::string generate_csrf_token() { return random_hex(32); }

base::http::Middleware csrf_middleware(std::shared_ptr<const CookieConfig> config) {
  return
      [config = std::move(config)](base::http::Request& req,
                                   const base::http::Next& next) -> base::Task<base::HttpResponse> {
        // Every cookie of our name counts: one that a page of a sibling
        // port or host set in front of ours must not refuse every change.
        // Such a page still cannot send the header, which only our pages'
        // scripts can add.
        const auto cookies = extract_cookie_values(req.headers, kCsrfCookieName);
        const std::string_view path =
            req.path.empty() ? std::string_view("/") : std::string_view(req.path);
        const bool exempt =
            !state_changing(req.method) || path == "/login" || path == "/api/auth/qr-login";
        if (!exempt) {
          const auto header = usable_header(req.headers, "x-csrf-token");
          const bool ok = header && std::ranges::any_of(cookies, [&](const std::string& cookie) {
                            return header->size() == cookie.size() &&
                                   CRYPTO_memcmp(header->data(), cookie.data(), cookie.size()) == 0;
                          });
          if (!ok)
            co_return common::ApiError::CsrfInvalid("CSRF token validation failed").into_response();
        }
        auto res = co_await next(req);
        if (cookies.empty()) {
          std::string set_cookie = config->build_csrf_cookie(generate_csrf_token());
          if (is_valid_header_value(set_cookie))
            res.headers.emplace_back("set-cookie", std::move(set_cookie));
        }
        co_return res;
      };
}

}  // namespace quroui::auth
