#include "quroui_auth/middleware.h"

#include <fmt/format.h>

#include "base/logging.h"
#include "quroui_auth/extract.h"

namespace quroui::auth {

namespace {
constexpr std::string_view kMiddlewareTarget = "quroui_auth::middleware";
}

base::http::Middleware auth_middleware(AuthState state) {
  return [state = std::move(state)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    if (state.local_mode) {
      req.set_extension(CurrentUser{std::string(kSystemUserId), std::string(kSystemUserId)});
      co_return co_await next(req);
    }
    const auto tokens = extract_tokens_from_headers(req.headers);
    if (tokens.empty()) {
      co_return common::ApiError::Unauthorized("Authentication required").into_response();
    }
    auto accepted = state.jwt_service->verify_any(tokens);
    if (!accepted) {
      base::log::debug(kMiddlewareTarget,
                       fmt::format("Token verification failed: {}", accepted.error().message()));
      co_return common::ApiError::Unauthorized("Invalid or expired token").into_response();
    }
    std::string user_id = std::move(accepted->claims.user_id);
    // Usually answered from memory without leaving this thread; the
    // repository forgets what it holds whenever `users` is written.
    auto user = co_await state.user_repo->find_identity(std::move(user_id));
    if (!user) {
      base::log::error(kMiddlewareTarget, "auth middleware user lookup failed",
                       {{"error", user.error().message()}});
      co_return common::ApiError::Internal("Authentication service unavailable").into_response();
    }
    if (!*user)
      co_return common::ApiError::Unauthorized("Invalid authentication subject").into_response();
    req.set_extension(CurrentUser{std::move((*user)->id), std::move((*user)->username)});
    co_return co_await next(req);
  };
}

}  // namespace quroui::auth
