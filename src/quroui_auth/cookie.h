// The attributes of the two cookies the server sets: the session cookie
// "quroui-session" (HttpOnly) and the CSRF cookie "quroui-csrf-token"
// (readable by the page's scripts).
#pragma once

#include <string>
#include <string_view>

namespace quroui::auth {

inline constexpr std::string_view kCsrfCookieName = "quroui-csrf-token";
inline constexpr long kCookieMaxAgeSeconds = 2592000;  // 30 days

struct CookieConfig {
  std::string same_site = "Lax";  // "Lax" or "Strict"
  bool secure = false;

  // QUROUI_HTTPS=true (any letter case): Strict and Secure; otherwise Lax
  // and not Secure.
  static CookieConfig from_env();
  // The same from the variable's value (nullptr when unset).
  static CookieConfig from_https_flag(const char* value);

  // "; Secure" or empty.
  std::string_view secure_suffix() const { return secure ? "; Secure" : ""; }
  // The scheme of the server's own pages as a browser sees them: Secure
  // cookies mean the UI is served over TLS (by a proxy in front of us).
  std::string_view browser_scheme() const { return secure ? "https" : "http"; }

  // "quroui-csrf-token=<token>; Path=/; SameSite=<s><secure>; Max-Age=2592000"
  std::string build_csrf_cookie(std::string_view token) const;
  // "quroui-session=<token>; Path=/; HttpOnly; SameSite=<s><secure>; Max-Age=2592000"
  std::string build_session_cookie(std::string_view token) const;
  // "quroui-session=; Path=/; HttpOnly; SameSite=<s><secure>; Max-Age=0"
  std::string clear_session_cookie() const;
};

}  // namespace quroui::auth
