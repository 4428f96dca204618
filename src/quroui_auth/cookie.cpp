#include "quroui_auth/cookie.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/http.h"
#include "quroui_auth/extract.h"

namespace quroui::auth {

CookieConfig CookieConfig::from_https_flag(const char* value) {
  if (value != nullptr && base::http::iequals(value, "true")) return CookieConfig{"Strict", true};
  return CookieConfig{"Lax", false};
}

CookieConfig CookieConfig::from_env() { return from_https_flag(std::getenv("QUROUI_HTTPS")); }

std::string CookieConfig::build_csrf_cookie(std::string_view token) const {
  return fmt::format("{}={}; Path=/; SameSite={}{}; Max-Age={}", kCsrfCookieName, token, same_site,
                     secure_suffix(), kCookieMaxAgeSeconds);
}

std::string CookieConfig::build_session_cookie(std::string_view token) const {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite={}{}; Max-Age={}", kSessionCookieName,
                     token, same_site, secure_suffix(), kCookieMaxAgeSeconds);
}

std::string CookieConfig::clear_session_cookie() const {
  return fmt::format("{}=; Path=/; HttpOnly; SameSite={}{}; Max-Age=0", kSessionCookieName,
                     same_site, secure_suffix());
}

}  // namespace quroui::auth
