#include "quroui_api_types/response.h"

#include <gtest/gtest.h>

#include "quroui_common/types.h"

namespace quroui::api_types {
namespace {

TEST(ApiResponse, EnvelopeForms) {
  EXPECT_EQ(base::write_json(api_message("Saved")), R"({"success":true,"message":"Saved"})");
  EXPECT_EQ(base::write_json(empty_data()), R"({"success":true,"data":null})");
  EXPECT_EQ(base::write_json(EmptyResponse{}), R"({"success":true})");
  auto withData = ApiResponse<common::ProviderWithModel>::ok({"p", "m", std::nullopt});
  EXPECT_EQ(base::write_json(withData),
            R"({"success":true,"data":{"provider_id":"p","model":"m","use_model":null}})");
}

TEST(ApiResponse, HandlerResultBecomesAnAnswer) {
  std::expected<ApiResponse<std::string>, common::ApiError> ok = ApiResponse<std::string>::ok("x");
  base::HttpResponse r = into_response(ok);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"success":true,"data":"x"})");

  std::expected<ApiResponse<std::string>, common::ApiError> err =
      std::unexpected(common::ApiError::NotFound("Conversation not found"));
  r = into_response(err);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"success":false,"error":"Conversation not found","code":"NOT_FOUND"})");
}

TEST(ErrorResponse, ConstructorsAndKeyOrder) {
  EXPECT_EQ(base::write_json(ErrorResponse::make("Route not found.", "NOT_FOUND")),
            R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})");
  EXPECT_EQ(base::write_json(ErrorResponse::make_with_details(
                "bad", "E", base::Json::parse(R"({"b":1,"a":2})"))),
            R"({"success":false,"error":"bad","code":"E","details":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace quroui::api_types
