// Who is calling: the authentication layer in front of protected routes.
//
// In local mode every request acts as the built-in system user. Otherwise
// the session token (bearer header, else the session cookie) must verify and
// name an existing user; the layer then attaches a CurrentUser to the
// request, which handlers read with `req.extension<CurrentUser>()`.
#pragma once

#include <memory>
#include <string>

#include "base/http.h"
#include "quroui_auth/jwt.h"
#include "quroui_db/repository/user_repository.h"

namespace quroui::auth {

// The built-in user that local mode acts as.
inline constexpr std::string_view kSystemUserId = db::kSystemUserId;

// The caller of a protected request.
struct CurrentUser {
  std::string user_id;
  std::string username;  // the name as stored now, not as in the token
};

struct AuthState {
  std::shared_ptr<JwtService> jwt_service;
  std::shared_ptr<db::IUserRepository> user_repo;
  bool local_mode = false;
};

// Refuses with 401 "Authentication required" (no token), 401 "Invalid or
// expired token" (any verification failure), 401 "Invalid authentication
// subject" (the token's user is gone) or 500 (the user table cannot be
// read); otherwise attaches CurrentUser and passes the request on.
base::http::Middleware auth_middleware(AuthState state);

}  // namespace quroui::auth
