#include "quroui_system/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_system/test_support.h"

namespace quroui::system {
namespace {

using testing::RecordingBroadcaster;
using testing::RuntimeSandbox;

constexpr std::string_view kNodePath = "/api/system/ensure-node-runtime";
constexpr std::string_view kToolPath = "/api/system/ensure-managed-acp-tool";
constexpr std::string_view kInvalidBody =
    R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})";
constexpr std::string_view kReady = R"({"success":true,"data":{"ready":true}})";

struct RoutesFixture {
  std::shared_ptr<RecordingBroadcaster> bus = std::make_shared<RecordingBroadcaster>();
  base::http::Router router = system_routes(SystemRouterState{.event_broadcaster = bus});

  base::HttpResponse send(std::string_view path, std::string body,
                          std::optional<std::string> content_type = "application/json",
                          std::string method = "POST") {
    base::http::Request req;
    req.method = std::move(method);
    req.target = req.path = std::string(path);
    if (content_type) req.headers.add("content-type", *content_type);
    req.body = std::move(body);
    return base::testing::run_task(router.handle(req));
  }
};

// Every refused body is answered before the service runs: no event, and the
// runtime is never looked at.
TEST(SystemRoutes, RefusedBodiesNeverReachTheService) {
  struct Case {
    std::string_view path;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string_view answer;
  };
  const std::string_view kUnsupportedMedia =
      R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})";
  const std::string good_tool = R"({"scope":{"kind":"mcp","id":"m"},"tool_id":"codex-acp"})";
  const Case cases[] = {
      {kNodePath, std::nullopt, R"({"scope":{"kind":"mcp","id":"m"}})", 415, kUnsupportedMedia},
      {kToolPath, "text/plain", good_tool, 415, kUnsupportedMedia},
      {kNodePath, "application/json", "{", 400, kInvalidBody},
      {kNodePath, "application/json", "{}", 400, kInvalidBody},
      {kNodePath, "application/json", R"({"scope":{"kind":"mcp"}})", 400, kInvalidBody},
      {kNodePath, "application/json", R"({"scope":{"kind":"workspace","id":"w"}})", 400,
       kInvalidBody},
      {kNodePath, "application/json", R"({"scope":{"kind":"Conversation","id":"c"}})", 400,
       kInvalidBody},
      {kNodePath, "application/json", R"({"scope":{"kind":"mcp","id":7}})", 400, kInvalidBody},
      {kToolPath, "application/json", R"({"scope":{"kind":"mcp","id":"m"}})", 400, kInvalidBody},
      {kToolPath, "application/json", R"({"tool_id":"codex-acp"})", 400, kInvalidBody},
      {kToolPath, "application/json",
       R"({"scope":{"kind":"mcp","id":"m"},"tool_id":"codex-acp","tool_id":"claude-agent-acp"})",
       400, kInvalidBody},
  };
  RuntimeSandbox sandbox;
  RoutesFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = f.send(c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_TRUE(f.bus->events().empty());
  EXPECT_FALSE(std::filesystem::exists(sandbox.cache_root()));
}

TEST(SystemRoutes, ExtraKeysAreIgnoredAndTheToolIdIsCheckedByTheService) {
  RuntimeSandbox sandbox;
  RoutesFixture f;
  auto r =
      f.send(kToolPath,
             R"({"scope":{"kind":"custom_agent","id":"","x":[1]},"tool_id":"Codex-acp","y":{}})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(
      r.body,
      R"({"success":false,"error":"Unsupported managed ACP tool 'Codex-acp'","code":"BAD_REQUEST"})");
  EXPECT_TRUE(f.bus->events().empty());

  // POST only.
  EXPECT_EQ(f.send(kNodePath, "", std::nullopt, "GET").status, 405u);
}

TEST(SystemRoutes, EnsureNodeRuntimeAnswersReadyWithTheRequestScope) {
  RuntimeSandbox sandbox;
  sandbox.ship_system_node();
  RoutesFixture f;
  // An empty id is a valid scope and is carried as it is.
  auto r = f.send(kNodePath, R"({"other":1,"scope":{"id":"","kind":"mcp","extra":true}})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, kReady);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto payloads = f.bus->payloads();
  ASSERT_FALSE(payloads.empty());
  for (const auto& p : payloads) {
    EXPECT_EQ(p.at("resource"), "node");
    EXPECT_FALSE(p.contains("resource_id"));
    EXPECT_EQ(p.at("scope"), base::Json::parse(R"({"kind":"mcp","id":""})"));
  }
  EXPECT_EQ(payloads.back().at("phase"), "ready");
}

TEST(SystemRoutes, FailuresAnswerBadRequestWithTheRuntimeMessage) {
  RuntimeSandbox sandbox;
  RoutesFixture f;
  auto r = f.send(kNodePath, R"({"scope":{"kind":"conversation","id":"c1"}})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"success":false,"error":"bundled Node runtime missing under )" +
                        sandbox.shipped_node().string() + R"(","code":"BAD_REQUEST"})");
  ASSERT_EQ(f.bus->payloads().size(), 1u);
  EXPECT_EQ(f.bus->payloads()[0].at("failure_kind"), "bundled_resource_missing");

  // With the runtime in place, the tool's own failure comes back.
  sandbox.ship_system_node();
  RoutesFixture g;
  auto tool =
      g.send(kToolPath, R"({"scope":{"kind":"conversation","id":"c1"},"tool_id":"codex-acp"})");
  EXPECT_EQ(tool.status, 400u);
  EXPECT_TRUE(tool.body.starts_with(
      R"({"success":false,"error":"bundled managed Codex ACP artifact missing under )"))
      << tool.body;
  EXPECT_TRUE(tool.body.ends_with(R"(","code":"BAD_REQUEST"})")) << tool.body;
}

}  // namespace
}  // namespace quroui::system
