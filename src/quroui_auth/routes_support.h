// Helpers shared by the handlers of the authentication routes.
#pragma once

#include <string>
#include <string_view>

#include "base/http_response.h"
#include "base/record.h"
#include "quroui_api_types/response.h"
#include "quroui_auth/routes.h"
#include "quroui_common/error.h"
#include "quroui_db/error.h"

namespace quroui::auth::detail {

// 200 with the record as the whole JSON body.
template <class T>
base::HttpResponse json_ok(const T& record) {
  return base::json_response(200, base::write_json(record));
}

// 200 with {"success": true, "data": <record>}.
template <class T>
base::HttpResponse data_ok(T record) {
  return json_ok(api_types::ApiResponse<T>::ok(std::move(record)));
}

// `res` with "Cache-Control: no-store": for every answer that carries a
// credential (a session or WebSocket token, a one-time login token, a new
// password, a user's stored hash or signing secret), which no browser or
// proxy cache may keep.
inline base::HttpResponse not_stored(base::HttpResponse res) {
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

// 500 internal with "Database error: {}" and the storage error's text.
common::ApiError database_error(const db::DbError& error);

// Signs a session for the user, records the login (a failure only warns)
// and answers the login success: the session cookie and LoginResponse.
base::Task<base::HttpResponse> complete_login(const AuthRouterState& state, std::string user_id,
                                              std::string username);

}  // namespace quroui::auth::detail
