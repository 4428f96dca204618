// The assembled application router in this process: real services over a
// scratch data directory, the real HTTP server, the test support's
// WebSocket and HTTP clients. Also the small pieces the assembly is made of: the module-state
// phase runner, the router build error and the guide status answer.
#include "quroui_app/router/routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http_server.h"
#include "base/testing.h"
#include "quroui_app/router/app_router_fixture.h"
#include "quroui_app/router/health.h"
#include "quroui_app/router/state.h"
#include "quroui_app/services.h"
#include "quroui_auth/middleware.h"
#include "quroui_db/database.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quroui::app::router {
namespace {

namespace asio = boost::asio;
using base::testing::CapturedEvent;
using base::testing::LogCapture;
using quroui::testkit::HttpHeaders;
using quroui::testkit::HttpResult;
using quroui::testkit::WsClient;

constexpr std::string_view kStateTarget = "quroui_app::router::state";
constexpr std::string_view kRoutesTarget = "quroui_app::router::routes";

// --- RouterBuildError -------------------------------------------------------------

TEST(RouterBuildError, DisplayIsStageAndMessageOnly) {
  struct Case {
    RouterBuildError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {RouterBuildError("router.file_watch", "failed to initialize file watch service"),
       "router.file_watch: failed to initialize file watch service",
       R"(RouterBuildError { stage: "router.file_watch", )"
       R"(message: "failed to initialize file watch service", source: None })"},
      {RouterBuildError("router.assistant.bootstrap", "failed to bootstrap assistant storage")
           .with_source("disk \"full\""),
       "router.assistant.bootstrap: failed to bootstrap assistant storage",
       R"(RouterBuildError { stage: "router.assistant.bootstrap", )"
       R"(message: "failed to bootstrap assistant storage", source: Some("disk \"full\"") })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(RouterBuildError, WithSourceTwiceKeepsTheSecond) {
  RouterBuildError first("router.file_watch", "failed to initialize file watch service");
  RouterBuildError error =
      std::move(first).with_source("inotify limit reached").with_source("watch root missing");
  ASSERT_TRUE(error.source());
  EXPECT_EQ(*error.source(), "watch root missing");
  EXPECT_EQ(error.stage(), "router.file_watch");
  EXPECT_EQ(error.to_string().find("watch root missing"), std::string::npos);
  EXPECT_EQ(error.debug_string().find("inotify"), std::string::npos);
}

// --- build_module_state_phase ---------------------------------------------------

std::vector<CapturedEvent> phase_lines(const LogCapture& logs) {
  std::vector<CapturedEvent> out;
  for (auto& e : logs.events()) {
    if (e.target == kStateTarget) out.push_back(e);
  }
  return out;
}

TEST(ModuleStatePhase, LogsAroundEachBuildFromTheCommonStart) {
  LogCapture logs;
  // The build began a while ago: every line measures from that instant, not
  // from the phase's own start.
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(50);

  std::vector<std::string> ran;
  auto ok =
      build_module_state_phase(start, "system", [&]() -> std::expected<int, RouterBuildError> {
        ran.push_back("system");
        return 7;
      });
  auto failed =
      build_module_state_phase(start, "file", [&]() -> std::expected<int, RouterBuildError> {
        ran.push_back("file");
        return std::unexpected(
            RouterBuildError("router.file_watch", "failed to initialize file watch service")
                .with_source("No such file or directory"));
      });

  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage(), "router.file_watch");
  EXPECT_EQ(failed.error().message(), "failed to initialize file watch service");
  EXPECT_EQ(failed.error().source(), std::optional<std::string>("No such file or directory"));
  EXPECT_EQ(ran, (std::vector<std::string>{"system", "file"}));

  const auto lines = phase_lines(logs);
  struct Expected {
    const char* message;
    const char* phase;
  };
  const Expected expected[] = {
      {"startup: module state phase started", "system"},
      {"startup: module state phase completed", "system"},
      {"startup: module state phase started", "file"},
      {"startup: module state phase completed", "file"},  // logged although the build failed
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    EXPECT_EQ(line.level, "info");
    EXPECT_EQ(line.message, expected[i].message) << i;
    EXPECT_EQ(line.fields.value("phase", ""), expected[i].phase) << i;
    ASSERT_TRUE(line.fields.contains("elapsed_ms") &&
                line.fields["elapsed_ms"].is_number_unsigned())
        << line.fields.dump();
    const auto elapsed = line.fields["elapsed_ms"].get<std::uint64_t>();
    EXPECT_GE(elapsed, 50u) << i;
    EXPECT_GE(elapsed, previous) << i;
    previous = elapsed;
  }
}

TEST(ModuleStatePhase, HandsBackExactlyWhatTheBuildReturned) {
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();

  // A move-only state comes back as the very object the build made.
  auto made = std::make_unique<int>(42);
  const int* address = made.get();
  auto moved = build_module_state_phase(start, "team", [&] { return std::move(made); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.get(), address);

  // A build that hands out a shared state by reference gets that state back,
  // not a copy that dies with the runner.
  std::string shared = "shared state";
  std::string& same =
      build_module_state_phase(start, "office", [&]() -> std::string& { return shared; });
  EXPECT_EQ(&same, &shared);

  EXPECT_EQ(phase_lines(logs).size(), 4u);
}

// --- guide MCP status -----------------------------------------------------------

TEST(GuideMcpStatus, ReportsTheRecordedConfigurationWithoutItsToken) {
  struct Case {
    std::optional<api_types::GuideMcpConfig> config;
    const char* body;
  };
  const Case cases[] = {
      {std::nullopt, R"({"running":false,"port":null,"binary_path":null})"},
      {api_types::GuideMcpConfig{4321, "s3cr3t-guide-token", "/opt/pellix/bin/guide-bridge"},
       R"({"running":true,"port":4321,"binary_path":"/opt/pellix/bin/guide-bridge"})"},
  };
  for (const auto& c : cases) {
    const std::string body = base::write_json(guide_mcp_status_of(c.config));
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(body.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(body.find("token"), std::string::npos);
  }
}

// --- /health of the early router ------------------------------------------------

// The early router's /health as a host asks it in local mode, before and
// after the start it answers for has failed.
TEST(StartupHealth, TheEarlyHealthSaysOkUntilTheStartFailsThenNamesTheStep) {
  auto startup = std::make_shared<StartupHealth>();
  const base::http::Router early =
      create_early_router(true, {}, std::make_shared<const auth::CookieConfig>(), startup);
  auto ask = [&] {
    base::http::Request req;
    req.method = "GET";
    req.target = req.path = "/health";
    req.headers.add("Host", "127.0.0.1:41000");
    req.peer = {"127.0.0.1", 50000, true};
    return base::testing::run_task(early.handle(req));
  };
  const std::string prefix = R"({"status":"ok","version":"0.1.31","build_time":")";
  auto before = ask();
  ASSERT_EQ(before.status, 200u) << before.body;
  EXPECT_TRUE(before.body.starts_with(prefix)) << before.body;
  EXPECT_EQ(before.body.find("stage"), std::string::npos) << before.body;

  startup->fail("database.migration");
  // A later failure while the first unwinds does not hide the first step.
  startup->fail("server.shutdown");
  auto after = ask();
  ASSERT_EQ(after.status, 503u) << after.body;
  const auto body = nlohmann::json::parse(after.body);
  EXPECT_EQ(body["status"], "failed");
  EXPECT_EQ(body["stage"], "database.migration");
  EXPECT_EQ(body["version"], "0.1.31");
}

// --- the assembled router over real services -----------------------------------

TEST_F(AppRouterTest, AssemblyLogsItsStartupStepsInOrder) {
  start(true);
  std::vector<std::string> steps;
  std::uint64_t previous = 0;
  for (const auto& e : logs_.events()) {
    if (e.target != kRoutesTarget || !e.message.starts_with("startup: ")) continue;
    steps.push_back(e.message);
    EXPECT_EQ(e.level, "info") << e.message;
    if (e.fields.contains("elapsed_ms")) {
      const auto elapsed = e.fields["elapsed_ms"].get<std::uint64_t>();
      if (e.message.starts_with("startup: router assembly") ||
          e.message.starts_with("startup: module states") ||
          e.message == "startup: route tree build started") {
        // Measured from the start of the whole assembly.
        EXPECT_GE(elapsed, previous) << e.message;
        previous = elapsed;
      }
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "startup: router assembly started",
                       "startup: module states built",
                       // The guide server started with the services.
                       "startup: guide MCP service injected",
                       "startup: route tree build started",
                       "startup: route tree build with states started",
                       "startup: route groups built",
                       "startup: route tree build with states completed",
                       "startup: router assembly completed",
                   }));
  for (const char* step :
       {"startup: route groups built", "startup: route tree build with states completed",
        "startup: router assembly completed"}) {
    auto lines = logs_.with_message(step);
    ASSERT_EQ(lines.size(), 1u) << step;
    EXPECT_TRUE(lines[0].fields["elapsed_ms"].is_number_unsigned()) << step;
  }
}

TEST_F(AppRouterTest, BusEventsReachEveryClientInPublicationOrder) {
  start(true);
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(wait_for_clients(2));

  constexpr int kEvents = 20;
  for (int i = 0; i < kEvents; ++i) {
    publish(i % 2 == 0 ? "conversation.listChanged" : "team.updated", base::Json{{"seq", i}});
  }
  for (auto* client : {&a, &b}) {
    for (int i = 0; i < kEvents; ++i) {
      auto frame = client->read_text(kReadLimit);
      ASSERT_TRUE(frame) << client->error() << " at " << i;
      EXPECT_EQ(*frame, fmt::format(R"({{"name":"{}","data":{{"seq":{}}}}})",
                                    i % 2 == 0 ? "conversation.listChanged" : "team.updated", i));
    }
  }
  EXPECT_TRUE(logs_.with_message("event bridge lagged behind the bus, events dropped").empty());
}

TEST_F(AppRouterTest, BurstBeyondTheBusCapacityIsAccountedForAndTheBridgeCarriesOn) {
  start(true);
  auto client = connect();
  ASSERT_TRUE(wait_for_clients(1));
  ASSERT_TRUE(eventually(
      [&] { return logs_.with_message("websocket connection established").size() == 1; }));
  const std::string conn_id =
      logs_.with_message("websocket connection established")[0].fields.value("conn_id", "");
  ASSERT_FALSE(conn_id.empty());

  // The client reads everything that arrives until the closing marker; the
  // notices of skipped events are counted apart.
  std::mutex mu;
  std::vector<int> received;
  std::uint64_t notices = 0;
  bool marker_seen = false;
  std::thread reader([&] {
    for (;;) {
      auto frame = client.read_text(std::chrono::seconds(15));
      if (!frame) return;
      auto value = base::Json::parse(*frame);
      std::lock_guard lock(mu);
      if (value["name"] == "burst.done") {
        marker_seen = true;
        return;
      }
      if (value["name"] == "realtime.error") {
        EXPECT_EQ(value["data"]["code"], "REALTIME_BACKPRESSURE");
        ++notices;
        continue;
      }
      received.push_back(value["data"]["seq"].get<int>());
    }
  });

  // The whole burst lands on the bus before the bridge may take any of it:
  // 1,000 pieces of a streamed answer (the only events the bus may drop)
  // against room for 256.
  constexpr int kBurst = 1000;
  {
    auto release = hold_io_threads();
    for (int i = 0; i < kBurst; ++i) {
      publish("message.stream", base::Json{{"type", "content"}, {"seq", i}});
    }
    release();
  }

  auto skipped_by_bridge = [&] {
    std::uint64_t n = 0;
    for (const auto& e : logs_.with_message("event bridge lagged behind the bus, events dropped")) {
      n += e.fields["missed"].get<std::uint64_t>();
    }
    return n;
  };
  // Drops are warned once per gap and counted when the gap's notice goes out.
  auto lines_for_client = [&](std::string_view message) {
    std::vector<CapturedEvent> out;
    for (auto& e : logs_.with_message(message)) {
      if (e.fields.value("conn_id", "") == conn_id) out.push_back(std::move(e));
    }
    return out;
  };
  auto dropped_for_client = [&] {
    std::uint64_t n = 0;
    for (const auto& e : lines_for_client("backpressure notice sent")) {
      n += e.fields["dropped"].get<std::uint64_t>();
    }
    return n;
  };
  auto received_count = [&] {
    std::lock_guard lock(mu);
    return static_cast<std::uint64_t>(received.size());
  };
  const bool settled = eventually(
      [&] { return received_count() + skipped_by_bridge() + dropped_for_client() == kBurst; });
  EXPECT_TRUE(settled) << "received " << received_count() << ", skipped " << skipped_by_bridge()
                       << ", dropped " << dropped_for_client();
  // Only the newest 256 were still held when the bridge got to run.
  EXPECT_EQ(skipped_by_bridge(), kBurst - realtime::BroadcastEventBus::kDefaultCapacity);

  // The bridge lives on: a later event still reaches the client.
  publish("burst.done", base::Json::object());
  reader.join();
  std::lock_guard lock(mu);
  EXPECT_TRUE(marker_seen) << client.error();
  EXPECT_EQ(received.size() + skipped_by_bridge() + dropped_for_client(),
            static_cast<std::size_t>(kBurst));
  // The lag gave the client a notice, and every gap exactly one.
  const auto warnings = lines_for_client("outbound channel full, broadcast message dropped");
  for (const auto& e : warnings) EXPECT_EQ(e.fields.value("code", ""), "REALTIME_BACKPRESSURE");
  EXPECT_GE(notices, 1u);
  EXPECT_EQ(notices, lines_for_client("backpressure notice sent").size());
  EXPECT_LE(warnings.size(), notices);
  // What arrived is a subsequence of what the bus still held, in order.
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_GE(received[i], kBurst - 256) << i;
    if (i > 0) {
      EXPECT_GT(received[i], received[i - 1]) << i;
    }
  }
}

TEST_F(AppRouterTest, GuideStatusInLocalModeWithoutAGuideServer) {
  start(true);
  auto answer = get("/api/system/guide-mcp");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.body, R"({"running":false,"port":null,"binary_path":null})");
}

TEST_F(AppRouterTest, GuideStatusReportsARunningGuideServerWithoutItsToken) {
  start(true, api_types::GuideMcpConfig{38111, "guide-token-d41d8cd9", "/usr/lib/pellix/guide"});
  auto answer = get("/api/system/guide-mcp");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"running":true,"port":38111,"binary_path":"/usr/lib/pellix/guide"})");
  EXPECT_EQ(answer.body.find("guide-token"), std::string::npos);
}

TEST_F(AppRouterTest, RemoteModeWantsCredentialsForGuideStatusAndTheSocket) {
  start(false, api_types::GuideMcpConfig{38112, "guide-token-0cc175b9", "/usr/lib/pellix/guide"});
  auto token = services_->jwt_service->sign(auth::kSystemUserId, "admin");
  ASSERT_TRUE(token);

  EXPECT_EQ(get("/api/system/guide-mcp").status, 401);
  auto with_token = get("/api/system/guide-mcp", {{"authorization", "Bearer " + *token}});
  EXPECT_EQ(with_token.status, 200);
  EXPECT_EQ(with_token.body,
            R"({"running":true,"port":38112,"binary_path":"/usr/lib/pellix/guide"})");

  // Without a token the socket opens, is told why and closed.
  auto anonymous = connect();
  auto refusal = anonymous.read_text(kReadLimit);
  ASSERT_TRUE(refusal) << anonymous.error();
  EXPECT_NE(refusal->find(R"("code":"REALTIME_AUTH_MISSING")"), std::string::npos) << *refusal;
  EXPECT_FALSE(anonymous.read_text(kReadLimit));
  ASSERT_TRUE(anonymous.close_frame()) << anonymous.error();
  EXPECT_EQ(anonymous.close_frame()->code, 1008);  // policy violation

  // A session token registers the socket, and bus events reach it.
  auto signed_in = connect({{"authorization", "Bearer " + *token}});
  ASSERT_TRUE(wait_for_clients(1));
  publish("conversation.listChanged", base::Json{{"id", "c1"}});
  auto frame = signed_in.read_text(kReadLimit);
  ASSERT_TRUE(frame) << signed_in.error();
  EXPECT_EQ(*frame, R"({"name":"conversation.listChanged","data":{"id":"c1"}})");
}

// The preparation routes sit in the protected system group. An unknown tool
// id is answered by the service before the runtime is looked at, so these
// requests touch no process-wide runtime state.
constexpr std::string_view kUnknownToolBody =
    R"({"scope":{"kind":"conversation","id":"c1"},"tool_id":"Codex-acp"})";
constexpr std::string_view kUnknownToolAnswer =
    R"({"success":false,"error":"Unsupported managed ACP tool 'Codex-acp'","code":"BAD_REQUEST"})";

TEST_F(AppRouterTest, RuntimePreparationRoutesAreServedInLocalMode) {
  start(true);
  auto answer = quroui::testkit::http_request(
      server_->port(), "POST", "/api/system/ensure-managed-acp-tool",
      {{"content-type", "application/json"}}, std::string(kUnknownToolBody));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, kUnknownToolAnswer);
  auto not_json =
      quroui::testkit::http_request(server_->port(), "POST", "/api/system/ensure-node-runtime",
                                    {{"content-type", "text/plain"}}, "{}");
  EXPECT_EQ(not_json.status, 415);
}

TEST_F(AppRouterTest, RemoteModeChecksCsrfThenCredentialsOnThePreparationRoutes) {
  start(false);
  auto token = services_->jwt_service->sign(auth::kSystemUserId, "admin");
  ASSERT_TRUE(token);
  const std::string csrf(64, 'a');
  const HttpHeaders json = {{"content-type", "application/json"}};
  const HttpHeaders csrf_pair = {{"cookie", "quroui-csrf-token=" + csrf}, {"x-csrf-token", csrf}};
  const HttpHeaders bearer = {{"authorization", "Bearer " + *token}};
  struct Case {
    const char* name;
    std::vector<HttpHeaders> headers;
    int status;
  };
  const Case cases[] = {
      {"token without the CSRF pair", {json, bearer}, 403},
      {"CSRF pair without a token", {json, csrf_pair}, 401},
      {"both", {json, csrf_pair, bearer}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaders headers;
    for (const auto& h : c.headers) headers.insert(headers.end(), h.begin(), h.end());
    auto answer = quroui::testkit::http_request(server_->port(), "POST",
                                                "/api/system/ensure-managed-acp-tool", headers,
                                                std::string(kUnknownToolBody));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, kUnknownToolAnswer);
    }
  }
}

// `pattern` with every path parameter, a final catch-all included, given a
// value that reaches its route.
std::string with_dummy_parameters(std::string_view pattern) {
  std::string target;
  std::size_t at = 0;
  for (auto open = pattern.find('{'); open != std::string_view::npos;
       open = pattern.find('{', at)) {
    target += pattern.substr(at, open - at);
    target += "dummy";
    at = pattern.find('}', open) + 1;
  }
  target += pattern.substr(at);
  return target;
}

// Every route of the tree, asked without a session in remote mode, answers
// the authentication layer's 401, except the few meant to be reached
// without one and the local account API that remote mode closes. A route
// registered beside /health, outside the protected groups, fails here.
TEST_F(AppRouterTest, RemoteModeAnswersEveryRouteWithoutASession401ButThePublicOnes) {
  start(false);
  struct Exception {
    const char* method;
    const char* pattern;
    int status;
  };
  const Exception exceptions[] = {
      // Public: what a client needs before it has a session. The socket
      // checks its own token once it is open; a plain GET is no upgrade.
      {"GET", "/health", 200},
      {"GET", "/api/auth/status", 200},
      {"POST", "/login", 400},
      {"POST", "/api/auth/refresh", 400},
      {"POST", "/api/auth/qr-login", 400},
      {"GET", "/qr-login", 200},
      {"GET", "/ws", 400},
      {"GET", "/api/assets/logos/{*asset_path}", 404},
      // The desktop host's account API: local mode only.
      {"GET", "/api/auth/internal/users", 403},
      {"POST", "/api/auth/internal/users", 403},
      {"GET", "/api/auth/internal/users/by-username/{username}", 403},
      {"GET", "/api/auth/internal/users/system", 403},
      {"POST", "/api/auth/internal/users/system/credentials", 403},
      {"GET", "/api/auth/internal/users/{id}", 403},
      {"POST", "/api/auth/internal/users/{id}/jwt-secret", 403},
      {"POST", "/api/auth/internal/users/{id}/last-login", 403},
      {"POST", "/api/auth/internal/users/{id}/password", 403},
      {"POST", "/api/auth/internal/users/{id}/username", 403},
      {"POST", "/api/webui/change-password", 403},
      {"POST", "/api/webui/change-username", 403},
      {"POST", "/api/webui/generate-qr-token", 403},
      {"POST", "/api/webui/reset-password", 403},
  };
  const auto routes = router_->routes();
  for (const auto& e : exceptions) {
    EXPECT_NE(
        std::find(routes.begin(), routes.end(), base::http::Router::Route{e.method, e.pattern}),
        routes.end())
        << e.method << " " << e.pattern << " is no route any more";
  }
  // The CSRF pair lets every state-changing request through to the login.
  const std::string csrf(64, 'a');
  for (const auto& route : routes) {
    const std::string target = with_dummy_parameters(route.pattern);
    SCOPED_TRACE(route.method + " " + target);
    HttpHeaders headers = {{"cookie", "quroui-csrf-token=" + csrf}, {"x-csrf-token", csrf}};
    std::string body;
    if (route.method != "GET") {
      headers.emplace_back("content-type", "application/json");
      body = "{}";
    }
    auto answer =
        quroui::testkit::http_request(server_->port(), route.method, target, headers, body);
    const auto exception = std::find_if(std::begin(exceptions), std::end(exceptions), [&](auto& e) {
      return route.method == e.method && route.pattern == e.pattern;
    });
    if (exception != std::end(exceptions)) {
      EXPECT_EQ(answer.status, exception->status) << answer.body;
      continue;
    }
    EXPECT_EQ(answer.status, 401) << answer.body;
    EXPECT_EQ(answer.body,
              R"({"success":false,"error":"Authentication required","code":"UNAUTHORIZED"})");
  }
}

}  // namespace
}  // namespace quroui::app::router
