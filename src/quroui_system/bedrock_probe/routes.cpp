#include "quroui_system/bedrock_probe/routes.h"

#include "quroui_api_types/connection_test.h"
#include "quroui_api_types/response.h"
#include "quroui_auth/middleware.h"
#include "quroui_common/error.h"

namespace quroui::system {
namespace routes {

base::Task<base::HttpResponse> test_bedrock(ConnectionTestRouterState state,
                                            base::http::Request& req) {
  if (req.extension<auth::CurrentUser>() == nullptr) {
    co_return common::ApiError::Unauthorized("Authentication required").into_response();
  }
  auto body = common::read_json_body<api_types::TestBedrockConnectionRequest>(req);
  if (!body) co_return body.error().into_response();
  auto passed = co_await state.service.test_bedrock_connection(std::move(body->bedrock_config));
  // The test fails only as BadRequest or UnprocessableEntity, whose answers
  // carry their message: nothing here needs the 5xx log line.
  if (!passed) co_return passed.error().to_api_error().into_response();
  co_return base::json_response(200,
                                base::write_json(api_types::api_message("Connection successful")));
}

}  // namespace routes

base::http::Router connection_test_routes(ConnectionTestRouterState state) {
  base::http::Router router;
  router.post("/api/bedrock/test-connection", base::http::bind_state(state, routes::test_bedrock));
  return router;
}

}  // namespace quroui::system
