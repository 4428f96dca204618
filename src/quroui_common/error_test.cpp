#include "quroui_common/error.h"

#include <gtest/gtest.h>

namespace quroui::common {
namespace {

TEST(ApiError, RendersStatusCodeMessageAndLogText) {
  struct Case {
    ApiError error;
    unsigned status;
    const char* body;
    const char* log;
  };
  const Case cases[] = {
      {ApiError::NotFound("M"), 404, R"({"success":false,"error":"M","code":"NOT_FOUND"})",
       "Not found: M"},
      {ApiError::BadRequest("M"), 400, R"({"success":false,"error":"M","code":"BAD_REQUEST"})",
       "Bad request: M"},
      {ApiError::PayloadTooLarge("M"), 413,
       R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})",
       "Payload too large: M"},
      {ApiError::UnsupportedMediaType("M"), 415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})",
       "Unsupported media type: M"},
      {ApiError::Unauthorized("M"), 401, R"({"success":false,"error":"M","code":"UNAUTHORIZED"})",
       "Unauthorized: M"},
      {ApiError::Forbidden("M"), 403,
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})", "Forbidden: M"},
      {ApiError::PathOutsideSandbox("M"), 403,
       R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{}})",
       "Forbidden: M"},
      {ApiError::PathOutsideSandbox("M", std::nullopt, "write"), 403,
       R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"operation":"write"}})",
       "Forbidden: M"},
      {ApiError::CsrfInvalid("M"), 403, R"({"success":false,"error":"M","code":"CSRF_INVALID"})",
       "CSRF invalid: M"},
      {ApiError::Conflict("M"), 409, R"({"success":false,"error":"M","code":"CONFLICT"})",
       "Conflict: M"},
      {ApiError::RateLimited(), 429,
       R"({"success":false,"error":"Rate limited","code":"RATE_LIMITED"})", "Rate limited"},
      {ApiError::Internal("M"), 500,
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})",
       "Internal error: M"},
      // Causes the user can act on are named, whatever code path met them.
      {ApiError::Internal("Database error: database is locked"), 503,
       R"({"success":false,"error":"The database is in use by another program (a write transaction holds it); try again once that program is done.","code":"DATABASE_BUSY"})",
       "Internal error: Database error: database is locked"},
      {ApiError::Internal("Database error: database is locked by another write of this server, "
                          "which held it for 5000 ms (code 5)"),
       503,
       R"({"success":false,"error":"The database is busy with the server's own work (one of its writes held it longer than a request waits); try again in a moment.","code":"DATABASE_BUSY"})",
       "Internal error: Database error: database is locked by another write of this server, "
       "which held it for 5000 ms (code 5)"},
      {ApiError::Internal("Failed to save: database table is locked"), 503,
       R"({"success":false,"error":"The database is in use by another program (a write transaction holds it); try again once that program is done.","code":"DATABASE_BUSY"})",
       "Internal error: Failed to save: database table is locked"},
      {ApiError::Internal("write /tmp/upload-1: No space left on device"), 507,
       R"({"success":false,"error":"No space left on the disk (the temporary folder's or the data directory's); free some space and try again.","code":"INSUFFICIENT_STORAGE"})",
       "Internal error: write /tmp/upload-1: No space left on device"},
      {ApiError::Internal("Database error: database or disk is full (code 13)"), 507,
       R"({"success":false,"error":"No space left on the disk (the temporary folder's or the data directory's); free some space and try again.","code":"INSUFFICIENT_STORAGE"})",
       "Internal error: Database error: database or disk is full (code 13)"},
      {ApiError::Internal("Database error: the database file /d/pellix-backend.db was deleted or "
                          "replaced while the server was running (code 1032)"),
       500,
       R"({"success":false,"error":"The database file was deleted or replaced while the server was running, so nothing more can be saved. Stop the server, put the file back if you have a copy, and start it again: without the file a start begins with an empty database.","code":"DATABASE_FILE_GONE"})",
       "Internal error: Database error: the database file /d/pellix-backend.db was deleted or "
       "replaced while the server was running (code 1032)"},
      {ApiError::Internal("Database error: attempt to write a readonly database: the database "
                          "file could only be opened for reading (code 8)"),
       503,
       R"({"success":false,"error":"The data directory is read-only (its disk or folder refuses writes), so this could not be saved. Make it writable again and retry: the next request opens the database afresh.","code":"DATABASE_READ_ONLY"})",
       "Internal error: Database error: attempt to write a readonly database: the database file "
       "could only be opened for reading (code 8)"},
      {ApiError::Internal("Database error: the database file /d/pellix-backend.db was deleted or "
                          "replaced while the server was running: attempt to write a readonly "
                          "database (code 1032)"),
       500,
       R"({"success":false,"error":"The database file was deleted or replaced while the server was running, so nothing more can be saved. Stop the server, put the file back if you have a copy, and start it again: without the file a start begins with an empty database.","code":"DATABASE_FILE_GONE"})",
       "Internal error: Database error: the database file /d/pellix-backend.db was deleted or "
       "replaced while the server was running: attempt to write a readonly database (code 1032)"},
      {ApiError::Internal("Database error: the database's log file /d/pellix-backend.db-wal was "
                          "deleted or replaced while the server was running (code 1032)"),
       500,
       R"({"success":false,"error":"A file the database keeps beside it (its log or its shared index) was deleted or replaced while the server was running, so nothing more can be saved. Stop the server normally (do not kill it) and start it again: what was saved before is kept.","code":"DATABASE_FILE_GONE"})",
       "Internal error: Database error: the database's log file /d/pellix-backend.db-wal was "
       "deleted or replaced while the server was running (code 1032)"},
      {ApiError::BadGateway("M"), 502,
       R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})",
       "Bad gateway: M"},
      {ApiError::GatewayTimeout("M"), 504,
       R"({"success":false,"error":"Request timed out.","code":"GATEWAY_TIMEOUT"})",
       "Request timeout: M"},
      {ApiError::Custom(409, "TEAM_BUSY", "M"), 409,
       R"({"success":false,"error":"M","code":"TEAM_BUSY"})", "M"},
      {ApiError::Custom(422, "X", "M", base::Json::parse(R"({"z":1,"a":2})")), 422,
       R"({"success":false,"error":"M","code":"X","details":{"a":2,"z":1}})", "M"},
      {ApiError::UnprocessableEntity("M"), 422,
       R"({"success":false,"error":"M","code":"UNPROCESSABLE_ENTITY"})", "Unprocessable entity: M"},
      {ApiError::ConversationArchived("M"), 410,
       R"({"success":false,"error":"M","code":"CONVERSATION_ARCHIVED"})",
       "Conversation archived: M"},
      {ApiError::WorkspacePathUnavailable("/p"), 400,
       R"({"success":false,"error":"Workspace path is unavailable.","code":"WORKSPACE_PATH_UNAVAILABLE","details":{"field":"workspace","operation":"create","workspace_path":"/p"}})",
       "Workspace path is unavailable: /p"},
      {ApiError::WorkspacePathRuntimeUnavailable("/p"), 400,
       R"({"success":false,"error":"Workspace path is unavailable at runtime.","code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","details":{"field":"workspace","operation":"runtime","workspace_path":"/p"}})",
       "Workspace path is unavailable during execution: /p"},
  };
  for (const auto& c : cases) {
    base::HttpResponse r = c.error.into_response();
    EXPECT_EQ(r.status, c.status) << c.log;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(c.error.to_string(), c.log);
  }
}

TEST(BodyRejection, ContentTypeThenSizeThenShape) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string_view bytes;
    bool over_limit;
    unsigned status;
    const char* error;
  };
  const Case cases[] = {
      {"text/plain", R"({"success":true,"error":"e","code":"c"})", false, 415,
       "Unsupported media type."},
      {std::nullopt, "{}", false, 415, "Unsupported media type."},
      {"text/plain", "{", true, 415, "Unsupported media type."},
      {"application/json", "{", true, 413, "Request body is too large."},
      {"application/json", "{", false, 400, "Invalid JSON request body."},
      {"application/json", R"({"error":"e","code":"c"})", false, 400, "Invalid JSON request body."},
      {"application/json", R"({"success":false,"success":false,"error":"e","code":"c"})", false,
       400, "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    auto r = read_json_body<ErrorBody>(JsonBody{c.content_type, c.bytes, c.over_limit});
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().status(), c.status) << c.bytes;
    EXPECT_EQ(r.error().public_message(), c.error) << c.bytes;
  }
  auto ok = read_json_body<ErrorBody>(
      JsonBody{"Application/JSON; charset=utf-8", R"({"success":false,"error":"e","code":"c"})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, "c");
}

TEST(BodyRejection, ReadsFromAServerRequest) {
  base::http::Request req;
  req.headers.add("Content-Type", "application/json");
  req.body = R"({"success":false,"error":"e","code":"c"})";
  auto ok = read_json_body<ErrorBody>(req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->error, "e");
  req.body_over_limit = true;
  auto over = read_json_body<ErrorBody>(req);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().into_response().body,
            R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})");
}

TEST(BodyRejection, JsonContentTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;x=1", true},
      {"application/+json", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

}  // namespace
}  // namespace quroui::common
