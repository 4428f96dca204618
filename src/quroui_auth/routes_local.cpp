// The local-only endpoints: the user API of the desktop host under
// /api/auth/internal/users and the web-UI administrator account under
// /api/webui. Each answers 403 outside local mode before it looks at the
// request body.
#include <fmt/format.h>

#include "base/blocking.h"
#include "base/utf8.h"
#include "quroui_api_types/response.h"
#include "quroui_auth/password.h"
#include "quroui_auth/records.h"
#include "quroui_auth/routes.h"
#include "quroui_auth/routes_support.h"
#include "quroui_auth/validation.h"

namespace quroui::auth {

namespace {

using base::http::Request;
using common::ApiError;
using db::models::User;

base::HttpResponse unit_ok() { return detail::json_ok(api_types::empty_data()); }

base::HttpResponse storage_failure(const db::DbError& e) {
  return db::db_error_to_api_error(e).into_response();
}

std::optional<InternalUserView> view_of(const std::optional<User>& user) {
  if (!user) return std::nullopt;
  return InternalUserView::of(*user);
}

// The web-UI administrator: the system user, else the user named "admin".
base::Task<std::expected<User, ApiError>> resolve_webui_admin(const AuthRouterState& state) {
  auto admin = co_await state.user_repo->get_primary_webui_user();
  if (!admin) co_return std::unexpected(detail::database_error(admin.error()));
  if (!*admin) co_return std::unexpected(ApiError::NotFound("No WebUI admin user configured"));
  co_return std::move(**admin);
}

// bcrypt of `password` on the blocking pool, failures as the answer to give.
base::Task<std::expected<std::string, ApiError>> hash_on_pool(std::string password) {
  std::optional<std::expected<std::string, AuthError>> hashed;
  auto job = [password = std::move(password)] { return hash_password(password); };
  try {
    hashed = co_await base::run_blocking_for(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(ApiError::Internal(fmt::format("Task join error: {}", e.what())));
  }
  if (!*hashed) co_return std::unexpected(hashed->error().to_api_error());
  co_return std::move(**hashed);
}

}  // namespace

// --- /api/auth/internal/users ------------------------------------------------------

base::Task<base::HttpResponse> list_internal_users_handler(AuthRouterState state, Request&) {
  if (!state.local_mode) co_return local_mode_only().into_response();
  auto users = co_await state.user_repo->list_users();
  if (!users) co_return storage_failure(users.error());
  std::vector<InternalUserView> out;
  out.reserve(users->size());
  for (const auto& u : *users) out.push_back(InternalUserView::of(u));
  co_return detail::not_stored(detail::data_ok(std::move(out)));
}

base::Task<base::HttpResponse> create_internal_user_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<CreateInternalUserRequest>(req);
  if (!state.local_mode) co_return local_mode_only().into_response();
  if (!body) co_return body.error().into_response();
  auto created = co_await state.user_repo->create_user(std::move(body->username),
                                                       std::move(body->password_hash));
  if (!created) co_return storage_failure(created.error());
  co_return detail::not_stored(detail::data_ok(InternalUserView::of(*created)));
}

base::Task<base::HttpResponse> get_system_user_handler(AuthRouterState state, Request&) {
  if (!state.local_mode) co_return local_mode_only().into_response();
  auto user = co_await state.user_repo->get_system_user();
  if (!user) co_return storage_failure(user.error());
  co_return detail::not_stored(detail::data_ok(view_of(*user)));
}

base::Task<base::HttpResponse> set_system_user_credentials_handler(AuthRouterState state,
                                                                   Request& req) {
  auto body = common::read_json_body<SetSystemUserCredentialsRequest>(req);
  if (!state.local_mode) co_return local_mode_only().into_response();
  if (!body) co_return body.error().into_response();
  auto done = co_await state.user_repo->set_system_user_credentials(std::move(body->username),
                                                                    std::move(body->password_hash));
  if (!done) co_return storage_failure(done.error());
  co_return unit_ok();
}

base::Task<base::HttpResponse> find_user_by_username_handler(AuthRouterState state, Request& req) {
  if (!state.local_mode) co_return local_mode_only().into_response();
  std::string name(req.param("username"));
  auto user = co_await state.user_repo->find_by_username(std::move(name));
  if (!user) co_return storage_failure(user.error());
  co_return detail::not_stored(detail::data_ok(view_of(*user)));
}

base::Task<base::HttpResponse> find_user_by_id_handler(AuthRouterState state, Request& req) {
  if (!state.local_mode) co_return local_mode_only().into_response();
  std::string id(req.param("id"));
  auto user = co_await state.user_repo->find_by_id(std::move(id));
  if (!user) co_return storage_failure(user.error());
  co_return detail::not_stored(detail::data_ok(view_of(*user)));
}

base::Task<base::HttpResponse> update_user_password_hash_handler(AuthRouterState state,
                                                                 Request& req) {
  auto body = common::read_json_body<UpdatePasswordHashRequest>(req);
  if (!state.local_mode) co_return local_mode_only().into_response();
  if (!body) co_return body.error().into_response();
  std::string id(req.param("id"));
  auto done =
      co_await state.user_repo->update_password(std::move(id), std::move(body->password_hash));
  if (!done) co_return storage_failure(done.error());
  co_return unit_ok();
}

base::Task<base::HttpResponse> update_user_username_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<UpdateUsernameRequest>(req);
  if (!state.local_mode) co_return local_mode_only().into_response();
  if (!body) co_return body.error().into_response();
  std::string id(req.param("id"));
  auto done = co_await state.user_repo->update_username(std::move(id), std::move(body->username));
  if (!done) co_return storage_failure(done.error());
  co_return unit_ok();
}

base::Task<base::HttpResponse> update_user_jwt_secret_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<UpdateJwtSecretRequest>(req);
  if (!state.local_mode) co_return local_mode_only().into_response();
  if (!body) co_return body.error().into_response();
  std::string id(req.param("id"));
  auto done =
      co_await state.user_repo->update_jwt_secret(std::move(id), std::move(body->jwt_secret));
  if (!done) co_return storage_failure(done.error());
  co_return unit_ok();
}

base::Task<base::HttpResponse> update_user_last_login_handler(AuthRouterState state, Request& req) {
  if (!state.local_mode) co_return local_mode_only().into_response();
  std::string id(req.param("id"));
  auto done = co_await state.user_repo->update_last_login(std::move(id));
  if (!done) co_return storage_failure(done.error());
  co_return unit_ok();
}

// --- /api/webui ---------------------------------------------------------------------

base::Task<base::HttpResponse> webui_reset_password_handler(AuthRouterState state, Request&) {
  if (!state.local_mode) co_return local_mode_only().into_response();
  auto admin = co_await resolve_webui_admin(state);
  if (!admin) co_return admin.error().into_response();
  std::string password = generate_strong_password(16);
  std::string to_hash = password;
  auto hashed = co_await hash_on_pool(std::move(to_hash));
  if (!hashed) co_return hashed.error().into_response();
  std::string id = admin->id;
  auto done = co_await state.user_repo->update_password(std::move(id), std::move(*hashed));
  if (!done) co_return detail::database_error(done.error()).into_response();
  co_return detail::not_stored(detail::data_ok(WebuiResetPasswordResponse{std::move(password)}));
}

base::Task<base::HttpResponse> webui_change_password_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<WebuiChangePasswordRequest>(req);
  if (!state.local_mode) co_return local_mode_only().into_response();
  if (!body) co_return body.error().into_response();
  if (auto rule = validate_password(body->new_password); !rule) {
    co_return rule.error().to_api_error().into_response();
  }
  auto admin = co_await resolve_webui_admin(state);
  if (!admin) co_return admin.error().into_response();
  auto hashed = co_await hash_on_pool(std::move(body->new_password));
  if (!hashed) co_return hashed.error().into_response();
  std::string id = admin->id;
  auto done = co_await state.user_repo->update_password(std::move(id), std::move(*hashed));
  if (!done) co_return detail::database_error(done.error()).into_response();
  co_return detail::json_ok(api_types::api_message("Password changed successfully"));
}

base::Task<base::HttpResponse> webui_change_username_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<WebuiChangeUsernameRequest>(req);
  if (!state.local_mode) co_return local_mode_only().into_response();
  if (!body) co_return body.error().into_response();
  std::string name(base::trim_unicode(body->new_username));
  if (auto rule = validate_username(name); !rule)
    co_return rule.error().to_api_error().into_response();
  auto admin = co_await resolve_webui_admin(state);
  if (!admin) co_return admin.error().into_response();
  if (admin->username != name) {
    std::string id = admin->id;
    std::string new_name = name;
    auto done = co_await state.user_repo->update_username(std::move(id), std::move(new_name));
    if (!done) co_return detail::database_error(done.error()).into_response();
  }
  co_return detail::data_ok(WebuiChangeUsernameResponse{std::move(name)});
}

}  // namespace quroui::auth
