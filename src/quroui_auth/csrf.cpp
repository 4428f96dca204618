#include "quroui_auth/csrf.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <array>
#include <cstring>
#include <span>

#include "base/hex.h"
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

// Every answer to a client without the cookie mints a token, so tokens come
// from a per-thread buffer of operating-system randomness refilled 4 KiB at
// a time (one system call per 128 tokens rather than one each). Bytes are
// wiped from the buffer as they are handed out, and a child made by fork()
// starts with an empty buffer, so no two tokens ever share bytes.
namespace {

struct RandomBuffer {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = sizeof bytes;  // empty until first use
};
thread_local RandomBuffer t_random;

void take_random(std::span<std::uint8_t> out) {
  static const bool forget_after_fork = [] {
    // Only the forking thread lives on in the child.
    pthread_atfork(nullptr, nullptr, [] { t_random.used = t_random.bytes.size(); });
    return true;
  }();
  (void)forget_after_fork;
  RandomBuffer& b = t_random;
  if (b.bytes.size() - b.used < out.size()) {
    os_random_bytes(b.bytes);
    b.used = 0;
  }
  std::memcpy(out.data(), b.bytes.data() + b.used, out.size());
  OPENSSL_cleanse(b.bytes.data() + b.used, out.size());
  b.used += out.size();
}

}  // namespace

std::string generate_csrf_token() {
  std::array<std::uint8_t, 32> bytes;
  take_random(bytes);
  std::string token = base::hex_lower(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

base::http::Middleware csrf_middleware(std::shared_ptr<const CookieConfig> config) {
  return
      [config = std::move(config)](base::http::Request& req,
                                   const base::http::Next& next) -> base::Task<base::HttpResponse> {
        const auto cookie = extract_cookie_value(req.headers, kCsrfCookieName);
        const std::string_view path =
            req.path.empty() ? std::string_view("/") : std::string_view(req.path);
        const bool exempt =
            !state_changing(req.method) || path == "/login" || path == "/api/auth/qr-login";
        if (!exempt) {
          const auto header = usable_header(req.headers, "x-csrf-token");
          const bool ok = header && cookie && header->size() == cookie->size() &&
                          CRYPTO_memcmp(header->data(), cookie->data(), cookie->size()) == 0;
          if (!ok)
            co_return common::ApiError::CsrfInvalid("CSRF token validation failed").into_response();
        }
        auto res = co_await next(req);
        if (!cookie) {
          std::string set_cookie = config->build_csrf_cookie(generate_csrf_token());
          if (is_valid_header_value(set_cookie))
            res.headers.emplace_back("set-cookie", std::move(set_cookie));
        }
        co_return res;
      };
}

}  // namespace quroui::auth
