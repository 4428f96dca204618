#include "quroui_ai_agent/routes/remote_agent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quroui_ai_agent/routes/route_test_support.h"
#include "quroui_ai_agent/services/remote_test_support.h"

namespace quroui::ai_agent::remote_routes_test {
namespace {

using remote_test::LoopbackHttpServer;
using remote_test::ws_url;

class RemoteAgentRoutesTest : public remote_test::RemoteAgentFixture {
 protected:
  void SetUp() override {
    RemoteAgentFixture::SetUp();
    router_ = remote_agent_routes(RemoteAgentRouterState{service_});
  }

  base::HttpResponse send(std::string method, std::string path,
                          std::optional<std::string> body = std::nullopt,
                          std::string content_type = "application/json") {
    auto req = route_test::json_request(std::move(method), std::move(path), std::move(body),
                                        std::move(content_type));
    return run(router_.handle(req));
  }

  base::Json data_of(const base::HttpResponse& r) { return route_test::success_data(r); }

  static std::string error_body(std::string_view text, std::string_view code) {
    return std::string(R"({"success":false,"error":")") + std::string(text) + R"(","code":")" +
           std::string(code) + R"("})";
  }

  base::http::Router router_;
};

TEST_F(RemoteAgentRoutesTest, CreateReadUpdateDeleteAnswerTheirRecords) {
  auto created = data_of(send("POST", "/api/remote-agents",
                              R"({"name":"Gateway","protocol":"openclaw","url":"wss://gw/ws",)"
                              R"("auth_type":"bearer","auth_token":"abcdefgh"})"));
  const std::string id = created["id"];
  EXPECT_EQ(created["auth_token"], "***efgh");
  EXPECT_EQ(created["status"], "unknown");
  EXPECT_EQ(created["allow_insecure"], false);
  EXPECT_EQ(created["device_public_key"].get<std::string>().size(), 44u);
  EXPECT_FALSE(created.contains("device_private_key"));

  auto list = data_of(send("GET", "/api/remote-agents"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_FALSE(list[0].contains("auth_token"));
  EXPECT_FALSE(list[0].contains("device_id"));

  EXPECT_EQ(data_of(send("GET", "/api/remote-agents/" + id)), created);

  auto renamed =
      data_of(send("PUT", "/api/remote-agents/" + id, R"({"name":"Renamed","auth_token":null})"));
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_FALSE(renamed.contains("auth_token"));
  EXPECT_EQ(renamed["device_id"], created["device_id"]);

  auto deleted = send("DELETE", "/api/remote-agents/" + id);
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"({"success":true})");
  const auto not_found = error_body("Remote agent '" + id + "' not found", "NOT_FOUND");
  for (const char* method : {"DELETE", "GET"}) {
    auto again = send(method, "/api/remote-agents/" + id);
    EXPECT_EQ(again.status, 404u) << method;
    EXPECT_EQ(again.body, not_found) << method;
  }
}

TEST_F(RemoteAgentRoutesTest, UnreadableBodiesAreRefusedBeforeTheService) {
  const auto invalid = error_body("Invalid JSON request body.", "BAD_REQUEST");
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/remote-agents", R"({"name":"A"})", "text/plain", 415,
       error_body("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE")},
      {"POST", "/api/remote-agents", R"({"name":"A","protocol":"acp","auth_type":"none"})",
       "application/json", 400, invalid},
      {"POST", "/api/remote-agents",
       R"({"name":"A","protocol":"telnet","url":"ws://x","auth_type":"none"})", "application/json",
       400, invalid},
      {"POST", "/api/remote-agents/test-connection", "{}", "application/json", 400, invalid},
      {"POST", "/api/remote-agents/test-connection", R"({"url":"ws://x","auth_type":"token"})",
       "application/json", 400, invalid},
      {"PUT", "/api/remote-agents/ra_x", "{", "application/json", 400, invalid},
      {"PUT", "/api/remote-agents/ra_x", R"({"url":"ws://a","url":"ws://b"})", "application/json",
       400, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = send(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }

  auto large = route_test::json_request("POST", "/api/remote-agents/test-connection", "");
  large.body_over_limit = true;
  auto r = run(router_.handle(large));
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, error_body("Request body is too large.", "PAYLOAD_TOO_LARGE"));
  EXPECT_EQ(stored_count(), "0");
}

TEST_F(RemoteAgentRoutesTest, ConnectionOutcomesMapToHttpAnswers) {
  LoopbackHttpServer upgrade_server(remote_test::upgrading());
  LoopbackHttpServer plain_server(remote_test::answering_plain_http());
  LoopbackHttpServer silent_server(remote_test::silent());
  auto openclaw = data_of(send("POST", "/api/remote-agents",
                               R"({"name":"G","protocol":"openclaw","url":")" +
                                   ws_url(upgrade_server) + R"(","auth_type":"none"})"));
  auto acp = data_of(send("POST", "/api/remote-agents",
                          R"({"name":"A","protocol":"acp","url":"ws://x","auth_type":"none"})"));
  auto test = [](const std::string& url) { return R"({"url":")" + url + R"("})"; };
  const auto upstream = error_body("Upstream service unavailable.", "BAD_GATEWAY");

  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/api/remote-agents/test-connection", test(ws_url(upgrade_server)), 200,
       R"({"success":true})"},
      {"/api/remote-agents/test-connection", test("http://x"), 400,
       error_body("URL must use ws:// or wss:// protocol", "BAD_REQUEST")},
      {"/api/remote-agents/test-connection", test(ws_url(plain_server)), 502, upstream},
      {"/api/remote-agents/test-connection", test(ws_url(silent_server)), 504,
       error_body("Request timed out.", "GATEWAY_TIMEOUT")},
      {"/api/remote-agents/" + openclaw["id"].get<std::string>() + "/handshake", "", 200,
       R"({"success":true,"data":{"status":"ok"}})"},
      {"/api/remote-agents/" + acp["id"].get<std::string>() + "/handshake", "", 400,
       error_body("Handshake is only supported for OpenClaw protocol", "BAD_REQUEST")},
      {"/api/remote-agents/ra_none/handshake", "", 404,
       error_body("Remote agent 'ra_none' not found", "NOT_FOUND")},
      {"/api/remote-agents", R"({"name":" ","protocol":"acp","url":"ws://x","auth_type":"none"})",
       400, error_body("name must not be empty", "BAD_REQUEST")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = c.body.empty() ? send("POST", c.path) : send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  auto after = data_of(send("GET", "/api/remote-agents/" + openclaw["id"].get<std::string>()));
  EXPECT_EQ(after["status"], "connected");
  EXPECT_TRUE(after["last_connected_at"].is_number_integer());
}

}  // namespace
}  // namespace quroui::ai_agent::remote_routes_test
