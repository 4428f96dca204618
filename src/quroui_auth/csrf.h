// Double-submit CSRF protection: a state-changing request (POST, PUT, DELETE,
// PATCH) must repeat its "quroui-csrf-token" cookie in the "x-csrf-token"
// header. A response to a request that carried no such cookie hands out a
// fresh one.
#pragma once

#include <memory>
#include <string>

#include "base/http.h"
#include "quroui_auth/cookie.h"

namespace quroui::auth {

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string generate_csrf_token();

// Refuses with 403 "CSRF_INVALID" "CSRF token validation failed". Exempt:
// other methods, and "/login" and "/api/auth/qr-login".
base::http::Middleware csrf_middleware(std::shared_ptr<const CookieConfig> config);

}  // namespace quroui::auth
