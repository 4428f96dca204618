// The connection-test router:
//   POST /api/bedrock/test-connection   {"bedrock_config": {...}}
// 200 {"success":true,"message":"Connection successful"}; 400 "BAD_REQUEST"
// with the validation message; 422 "UNPROCESSABLE_ENTITY" "Bedrock
// credentials invalid: …". A body that is not JSON, too large, or without a
// readable `bedrock_config` gets the body rejection (415, 413, 400 "Invalid
// JSON request body.") before anything runs.
//
// The route needs the CurrentUser the authentication layer attaches (the
// application mounts it in a protected group); without one it answers 401
// "Authentication required", as every handler here that needs the user
// does, before the body is read.
#pragma once

#include "base/http.h"
#include "base/task.h"
#include "quroui_system/bedrock_probe/service.h"

namespace quroui::system {

// The state of the connection-test router, copied into every request.
struct ConnectionTestRouterState {
  ConnectionTestService service;
};

// The router of the connection test, bound to `state`.
base::http::Router connection_test_routes(ConnectionTestRouterState state);

namespace routes {

base::Task<base::HttpResponse> test_bedrock(ConnectionTestRouterState state,
                                            base::http::Request& req);

}  // namespace routes
}  // namespace quroui::system
