#include "quroui_mcp/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "quroui_mcp/test_support.h"

namespace quroui::mcp {
namespace {

using base::Json;

constexpr std::string_view kFs =
    R"({"name":"fs","transport":{"type":"stdio","command":"npx -y pkg /tmp"}})";

class McpRoutesTest : public testing::CatalogueTest {
 protected:
  base::HttpResponse send(std::string method, std::string path, std::string body = {},
                          std::optional<std::string> content_type = "application/json",
                          bool over_limit = false) {
    base::http::Router router = mcp_routes(router_state());
    base::http::Request req;
    req.method = std::move(method);
    req.target = req.path = std::move(path);
    if (content_type && !body.empty()) req.headers.add("content-type", *content_type);
    req.body = std::move(body);
    req.body_over_limit = over_limit;
    return base::testing::run_task(router.handle(req));
  }
  // The `data` of a 200 success answer.
  Json data(const base::HttpResponse& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("success", false), true) << r.body;
    EXPECT_FALSE(body.contains("message"));
    return body.contains("data") ? body["data"] : Json();
  }
  static std::string error_body(std::string_view error, std::string_view code) {
    return R"({"success":false,"error":")" + std::string(error) + R"(","code":")" +
           std::string(code) + R"("})";
  }
};

TEST_F(McpRoutesTest, RefusedBodiesNeverReachTheCatalogue) {
  const std::string id = data(send("POST", "/api/mcp/servers", std::string(kFs)))["id"];
  const std::string before =
      one<std::string>("SELECT CAST(updated_at AS TEXT) || transport_config FROM mcp_servers")
          .value();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::optional<std::string> content_type;
    bool over_limit;
    unsigned status;
    std::string answer;
  };
  const std::string media = error_body("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE");
  const std::string large = error_body("Request body is too large.", "PAYLOAD_TOO_LARGE");
  const std::string invalid = error_body("Invalid JSON request body.", "BAD_REQUEST");
  const std::string item = "/api/mcp/servers/" + id;
  const Case cases[] = {
      {"POST", "/api/mcp/servers", std::string(kFs), "text/plain", false, 415, media},
      {"POST", "/api/mcp/servers", std::string(kFs), "application/json", true, 413, large},
      {"POST", "/api/mcp/servers", R"({"transport":{"type":"stdio","command":"x"}})",
       "application/json", false, 400, invalid},
      {"POST", "/api/mcp/servers", R"({"name":"n","transport":{"type":"ws","url":"u"}})",
       "application/json", false, 400, invalid},
      {"POST", "/api/mcp/servers",
       R"({"name":"n","transport":{"type":"sse","url":"u"},)"
       R"("builtin":null})",
       "application/json", false, 400, invalid},
      {"POST", "/api/mcp/servers", "{", "application/json", false, 400, invalid},
      {"POST", "/api/mcp/servers/import", R"({"servers":[{"name":"a"}]})", "application/json",
       false, 400, invalid},
      {"POST", "/api/mcp/servers/import", "[]", "application/json", false, 400, invalid},
      {"PUT", item, R"({"name":"other"})", "text/plain", false, 415, media},
      {"PUT", item, R"({"transport":{"type":"stdio"}})", "application/json", false, 400, invalid},
      {"PUT", item, R"({"name":1})", "application/json", false, 400, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const base::HttpResponse r = send(c.method, c.path, c.body, c.content_type, c.over_limit);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 1);
  EXPECT_EQ(one<std::string>("SELECT CAST(updated_at AS TEXT) || transport_config FROM mcp_servers")
                .value(),
            before);
}

TEST_F(McpRoutesTest, EachRouteAnswersItsOperation) {
  Json fs = data(send("POST", "/api/mcp/servers", std::string(kFs)));
  const std::string id = fs["id"];
  EXPECT_EQ(fs["transport"],
            Json::parse(R"({"type":"stdio","command":"npx","args":["-y","pkg","/tmp"]})"));
  EXPECT_EQ(fs["enabled"], false);
  EXPECT_EQ(fs["last_test_status"], "disconnected");

  EXPECT_EQ(data(send("GET", "/api/mcp/servers/" + id)), fs);
  EXPECT_EQ(data(send("GET", "/api/mcp/servers")), Json::array({fs}));
  EXPECT_EQ(data(send("POST", "/api/mcp/servers/" + id + "/toggle"))["enabled"], true);
  EXPECT_EQ(data(send("PUT", "/api/mcp/servers/" + id, R"({"description":"d"})"))["description"],
            "d");
  Json imported = data(send("POST", "/api/mcp/servers/import",
                            R"({"servers":[{"name":"r","transport":{"type":"http","url":"u"},)"
                            R"("enabled":true}]})"));
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0]["enabled"], true);

  const base::HttpResponse deleted = send("DELETE", "/api/mcp/servers/" + id);
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"({"success":true})");
}

TEST_F(McpRoutesTest, OperationFailuresAnswerTheirStatus) {
  const std::string id = data(send("POST", "/api/mcp/servers", std::string(kFs)))["id"];
  const std::string builtin =
      R"({"name":"b","builtin":true,"transport":{"type":"sse","url":"http://h/sse"}})";
  data(send("POST", "/api/mcp/servers", builtin));
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/api/mcp/servers/mcp_nope", "", 404, error_body("mcp_nope", "NOT_FOUND")},
      {"DELETE", "/api/mcp/servers/mcp_nope", "", 404, error_body("mcp_nope", "NOT_FOUND")},
      {"POST", "/api/mcp/servers/mcp_nope/toggle", "", 404, error_body("mcp_nope", "NOT_FOUND")},
      {"POST", "/api/mcp/servers", builtin, 409,
       error_body("Builtin MCP server name 'b' is reserved", "CONFLICT")},
      {"PUT", "/api/mcp/servers/" + id, R"({"name":"fs2"})", 400,
       error_body("MCP server name cannot be changed during edit; keep 'fs'", "BAD_REQUEST")},
      {"POST", "/api/mcp/servers",
       R"({"name":"q","transport":{"type":"stdio","command":"python3 'x"}})", 400,
       error_body("Unterminated quoted command string", "BAD_REQUEST")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const base::HttpResponse r = send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }

  exec("UPDATE mcp_servers SET tools = 'garbage' WHERE id = '" + id + "'");
  const std::string internal = error_body("Internal server error.", "INTERNAL_ERROR");
  EXPECT_EQ(send("GET", "/api/mcp/servers/" + id).body, internal);
  EXPECT_EQ(send("GET", "/api/mcp/servers").body, internal);
  close_database();
  const base::HttpResponse lost = send("GET", "/api/mcp/servers");
  EXPECT_EQ(lost.status, 500u);
  EXPECT_EQ(lost.body, internal);
}

}  // namespace
}  // namespace quroui::mcp
