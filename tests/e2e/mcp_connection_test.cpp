// The MCP connection test through the binary: real and mock stdio servers,
// the time limit and a client that walks away (the child's group must go
// with it), the managed Node runtime (seeded, and a download that fails,
// seen on /ws), and SSE and streamable HTTP servers, real and played by
// hand, including one that names another host as its endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database_server.h"
#include "http/everything_server.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/process_table.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::ScopedEnv;
using std::chrono::milliseconds;
using std::chrono::seconds;

fs::path mcp_peer_script(std::string_view package) {
  return fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / "@modelcontextprotocol" /
         std::string(package) / "dist" / "index.js";
}

fs::path mcp_mock_script() {
  return fs::path(QUROUI_SOURCE_DIR) / "tests" / "stdio" / "mock_mcp_server.mjs";
}

Json stdio_body(const std::string& command, const std::vector<std::string>& args) {
  return Json{{"name", "t"},
              {"transport", {{"type", "stdio"}, {"command", command}, {"args", args}}}};
}

Json url_body(std::string_view type, const std::string& url, Json headers = Json::object()) {
  return Json{{"name", "t"}, {"transport", {{"type", type}, {"url", url}, {"headers", headers}}}};
}

// The pids of live processes below the server whose command line holds
// `needle`.
std::vector<pid_t> mcp_children_holding(pid_t server, std::string_view needle) {
  return quroui::testkit::live_processes_below(server, needle, false);
}

class McpConnection : public DatabaseServerTest {
 protected:
  McpConnection() : DatabaseServerTest("e2e-mcp-connection") {}

  void SetUp() override {
    DatabaseServerTest::SetUp();
    if (IsSkipped()) return;
    node_ = quroui::testkit::find_executable("node");
  }

  HttpResult test(const Json& body) {
    return call("POST", "/api/mcp/test-connection", body.dump());
  }
  Json data_of(const HttpResult& r) { return success_data(r, true); }

  std::optional<fs::path> node_;
};

TEST_F(McpConnection, RealStdioServersListToolsAndTheRowKeepsTheOutcome) {
  if (!node_) GTEST_SKIP() << "node is not installed";
  for (const std::string package : {"server-everything", "server-filesystem"}) {
    if (!fs::exists(mcp_peer_script(package))) GTEST_SKIP() << package << " is not installed";
  }
  const Json everything = data_of(
      test(stdio_body(node_->string(), {mcp_peer_script("server-everything").string(), "stdio"})));
  EXPECT_EQ(everything["success"], true);
  ASSERT_TRUE(everything["tools"].is_array());
  EXPECT_FALSE(everything["tools"].empty()) << everything.dump();
  EXPECT_TRUE(everything["tools"][0].contains("input_schema")) << everything.dump();

  const Json added =
      data_of(call("POST", "/api/mcp/servers",
                   Json{{"name", "fs"},
                        {"transport",
                         {{"type", "stdio"},
                          {"command", node_->string()},
                          {"args", {mcp_peer_script("server-filesystem").string(), "/tmp"}}}}}
                       .dump()));
  const std::string id = added["id"];
  Json body = stdio_body(node_->string(), {mcp_peer_script("server-filesystem").string(), "/tmp"});
  body["id"] = id;
  const Json fs_tools = data_of(test(body));
  ASSERT_FALSE(fs_tools["tools"].empty()) << fs_tools.dump();
  const std::string where = " FROM mcp_servers WHERE id = " + sqlite::sql_text(id) + ";";
  EXPECT_EQ(sql("SELECT last_test_status, last_connected > 0, json_array_length(tools)" + where),
            "connected|1|" + std::to_string(fs_tools["tools"].size()));
  const std::string connected_at = sql("SELECT last_connected" + where);
  const Json stored = data_of(call("GET", "/api/mcp/servers/" + id));
  EXPECT_EQ(stored["tools"], fs_tools["tools"]);

  // A failure afterwards: status "error", the time of the good connection
  // kept, the tools gone.
  Json failing = stdio_body(node_->string(), {mcp_mock_script().string(), "exit"});
  failing["id"] = id;
  EXPECT_EQ(test(failing).status, 502);
  EXPECT_EQ(sql("SELECT last_test_status, last_connected, tools IS NULL" + where),
            "error|" + connected_at + "|1");

  // An id that names no live server: the test runs, the storing fails.
  failing["id"] = "mcp_none";
  const HttpResult unknown = test(failing);
  EXPECT_EQ(unknown.status, 500) << unknown.body;
}

TEST_F(McpConnection, MockStdioServersAndStartFailures) {
  if (!node_) GTEST_SKIP() << "node is not installed";
  const std::string mock = mcp_mock_script().string();
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int status;
    std::string body;  // the whole answer
  };
  const std::vector<Case> cases = {
      {node_->string(),
       {mock, "chatty"},
       200,
       R"({"success":true,"data":{"success":true,"tools":[]}})"},
      {node_->string(),
       {mock, "garbage"},
       200,
       R"({"success":true,"data":{"success":true,"tools":[]}})"},
      {node_->string(),
       {mock, "error"},
       502,
       R"j({"success":false,"error":"initialize error: Method not found (code -32601)",)j"
       R"j("code":"MCP_RPC_ERROR","details":{"method":"initialize","rpc_code":-32601}})j"},
      {node_->string(),
       {mock, "exit"},
       502,
       R"({"success":false,"error":"initialize response: Server closed stdout before )"
       R"(responding","code":"MCP_PROTOCOL_ERROR","details":{"stage":"initialize_response",)"
       R"("transport":"stdio"}})"},
      {"/x/UVX.EXE",
       {},
       422,
       R"({"success":false,"error":"Command not found: /x/UVX.EXE. Install uv, then restart )"
       R"(QuroUI or configure this MCP server to use an absolute command path.",)"
       R"("code":"MCP_COMMAND_NOT_FOUND","details":{"command":"/x/UVX.EXE","runtime":"uv"}})"},
      {"npx -y pkg",
       {},
       422,
       R"({"success":false,"error":"Command not found: npx -y pkg. Install the command or )"
       R"(configure this MCP server to use an absolute command path.",)"
       R"("code":"MCP_COMMAND_NOT_FOUND","details":{"command":"npx -y pkg","runtime":"generic"}})"},
      // A folder cannot be executed, not even by root.
      {"/usr/bin",
       {},
       422,
       R"({"success":false,"error":"Permission denied: /usr/bin",)"
       R"("code":"MCP_COMMAND_PERMISSION_DENIED","details":{"command":"/usr/bin"}})"},
  };
  for (const auto& c : cases) {
    const HttpResult r = test(stdio_body(c.command, c.args));
    EXPECT_EQ(r.status, c.status) << c.command << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(test(Json{{"name", "t"}}).status, 400);
  EXPECT_TRUE(mcp_children_holding(server_->pid(), mock).empty());
}

// What the SDK's own client (the Inspector's command line) prints for the
// tools/list of `server` (a command line); empty when it failed.
std::string inspector_tools(const fs::path& node, const std::vector<std::string>& server) {
  const fs::path build = fs::path(QUROUI_SOURCE_DIR) /
                         ".node-peers/node_modules/@modelcontextprotocol/inspector-cli/build";
  std::vector<std::string> argv = {"env", "-C", build.string(), node.string(), "cli.js", "--cli"};
  argv.insert(argv.end(), server.begin(), server.end());
  argv.insert(argv.end(), {"--method", "tools/list"});
  const auto run = quroui::testkit::run_process(std::move(argv), std::chrono::seconds(60));
  return run.status == 0 ? run.out : std::string();
}

// Answers that strict parsing refuses but the SDK's client reads: each is
// read, compared with what the Inspector lists, and one that cannot be read
// even so fails at once with its stage and the reader's reason instead of
// waiting out the time limit.
TEST_F(McpConnection, OddAnswersAreReadAsTheSdkReadsThemOrFailAtOnce) {
  if (!node_) GTEST_SKIP() << "node is not installed";
  const bool inspector =
      fs::exists(fs::path(QUROUI_SOURCE_DIR) /
                 ".node-peers/node_modules/@modelcontextprotocol/inspector-cli/build/cli.js");
  std::string nested = R"({"type":"object"})";
  for (int i = 0; i < 150; ++i) nested = R"({"type":"object","properties":{"a":)" + nested + "}}";
  struct Case {
    std::string mode;
    Json tool;  // as the connection test lists it
  };
  const std::vector<Case> cases = {
      {"deep-schema", {{"name", "deep"}, {"input_schema", Json::parse(nested)}}},
      {"lone-surrogate",
       {{"name", "half"},
        {"description", "bad \xEF\xBF\xBD half"},
        {"input_schema", {{"type", "object"}}}}},
      {"huge-number",
       {{"name", "huge"},
        {"input_schema",
         {{"type", "object"},
          {"properties", {{"n", {{"type", "number"}, {"minimum", nullptr}}}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::vector<std::string> server = {mcp_mock_script().string(), c.mode};
    const Json tested = data_of(test(stdio_body(node_->string(), server)));
    EXPECT_EQ(tested["success"], true) << tested.dump().substr(0, 300);
    EXPECT_EQ(tested["tools"], Json::array({c.tool})) << tested.dump().substr(0, 300);
    if (!inspector) continue;
    std::vector<std::string> inspected = {node_->string()};
    inspected.insert(inspected.end(), server.begin(), server.end());
    const std::string printed = inspector_tools(*node_, inspected);
    EXPECT_NE(printed.find("\"name\": " + c.tool["name"].dump()), std::string::npos)
        << "the SDK's client lists the tool: " << printed.substr(0, 300);
    // It prints the lone half as the escape it read; the rest is compared.
    if (c.mode == "lone-surrogate") continue;
    const Json listed = Json::parse(printed, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << printed.substr(0, 300);
    EXPECT_EQ(listed["tools"][0]["inputSchema"], c.tool["input_schema"]);
  }

  // Nested 3000 objects deep: past what any reader here takes (the SDK's
  // client runs out of stack on it too).
  const auto start = std::chrono::steady_clock::now();
  const HttpResult refused =
      test(stdio_body(node_->string(), {mcp_mock_script().string(), "too-deep"}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused.status, 502);
  const Json deep = Json::parse(refused.body, nullptr, false);
  EXPECT_EQ(deep["success"], false);
  EXPECT_EQ(deep["code"], "MCP_PROTOCOL_ERROR") << deep.dump().substr(0, 300);
  EXPECT_EQ(deep["details"]["stage"], "tools_list_response") << deep.dump();
  EXPECT_NE(deep.value("error", "").find("recursion limit exceeded"), std::string::npos)
      << deep.dump().substr(0, 300);
  std::printf(
      "the unreadable answer failed after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(McpConnection, TheTimeLimitKillsTheGroup) {
  const HttpResult r = test(stdio_body("/bin/sh", {"-c", "sleep 60 & sleep 60; : e2e-limit"}));
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, R"({"success":false,"error":"Connection test timed out after 30s",)"
                    R"("code":"MCP_TIMEOUT","details":{"timeout_seconds":30}})");
  // The shell and the sleep it left in the background: the whole group.
  EXPECT_TRUE(mcp_children_holding(server_->pid(), "sleep 60").empty());
}

// A raw connection that sends the request and is closed before the answer.
int send_and_keep_open(std::uint16_t port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request =
      "POST /api/mcp/test-connection HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  LoopbackHttpServer::send_all(fd, request);
  return fd;
}

bool wait_until(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

TEST_F(McpConnection, AClientThatLeavesTakesTheGroupWithIt) {
  const std::string needle = "sleep 61";
  const int fd = send_and_keep_open(
      server_->port(), stdio_body("/bin/sh", {"-c", "sleep 61 & sleep 61; : e2e-gone"}).dump());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_until([&] { return mcp_children_holding(server_->pid(), needle).size() >= 2; },
                         seconds(10)));
  ::close(fd);
  EXPECT_TRUE(wait_until([&] { return mcp_children_holding(server_->pid(), needle).empty(); },
                         seconds(30)));
  EXPECT_EQ(call("GET", "/api/mcp/servers").status, 200);
}

// The system's node, npm and npx laid out as a Node runtime under `root`.
void mcp_seed_node_runtime(const fs::path& root) {
  fs::create_directories(root / "bin");
  for (std::string_view tool : {"node", "npm", "npx"}) {
    fs::create_symlink(fs::path("/usr/bin") / tool, root / "bin" / std::string(tool));
  }
}

std::vector<Json> mcp_status_events(WsClient& ws, std::string_view scope_id) {
  std::vector<Json> seen;
  for (;;) {
    auto event = await_event(
        ws, "runtime.statusChanged",
        [&](const Json& d) {
          return d.contains("scope") && d["scope"].value("id", "") == scope_id;
        },
        seconds(30));
    if (!event) return seen;
    seen.push_back(*event);
    if ((*event)["phase"] == "ready" || (*event)["phase"] == "failed") return seen;
  }
}

TEST(McpConnectionRuntime, NodeRunsFromTheSeededManagedRuntime) {
  for (std::string_view tool : {"/usr/bin/node", "/usr/bin/npm", "/usr/bin/npx"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
  }
  if (!fs::exists(mcp_peer_script("server-everything"))) GTEST_SKIP() << "no server-everything";
  TempDir dir("e2e-mcp-runtime");
  mcp_seed_node_runtime(dir.path() / "shipped" / "node" / "node-v24.11.0-linux-x64");
  ScopedEnv resources("QUROUI_BUNDLED_MANAGED_RESOURCES", (dir.path() / "shipped").string());
  auto server = ServerProcess::local(dir.path() / "data", {"--managed-resources-mode", "bundled"});
  auto ws = registered_ws_client(server.port());
  const Json body = {{"name", "n"},
                     {"runtime_scope_id", "m-seeded"},
                     {"transport",
                      {{"type", "stdio"},
                       {"command", "node"},
                       {"args", {mcp_peer_script("server-everything").string(), "stdio"}}}}};
  const HttpResult r = server.call("POST", "/api/mcp/test-connection", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(success_data(r, true)["tools"].empty()) << r.body;
  const auto events = mcp_status_events(ws, "m-seeded");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["phase"], "ready");
  EXPECT_EQ(events.back()["scope"], (Json{{"kind", "mcp"}, {"id", "m-seeded"}}));
  EXPECT_EQ(events.back()["resource"], "node");
  ws.close();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(McpConnectionRuntime, AFailedDownloadIsReportedUnderTheScope) {
  LoopbackHttpServer mirror([](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(404, {}, 0));
  });
  TempDir dir("e2e-mcp-runtime");
  ScopedEnv url("QUROUI_NODE_DOWNLOAD_URL", mirror.url("/node.tar.gz"));
  ScopedEnv sha256("QUROUI_NODE_DOWNLOAD_SHA256", std::string(64, 'a'));
  ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,localhost");
  auto server = ServerProcess::local(dir.path(), {"--managed-resources-mode", "download"});
  auto ws = registered_ws_client(server.port());

  Json body = stdio_body("npx", {"-y", "some-server"});
  body["runtime_scope_id"] = "m-download";
  const HttpResult r = server.call("POST", "/api/mcp/test-connection", body.dump());
  EXPECT_EQ(r.status, 422) << r.body;
  const auto events = mcp_status_events(ws, "m-download");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["phase"], "failed");
  EXPECT_EQ(events.back()["scope"], (Json{{"kind", "mcp"}, {"id", "m-download"}}));
  EXPECT_EQ(events.back()["resource"], "node");

  // Without ids: the same start failure by the runtime rule, and no event.
  const HttpResult plain =
      server.call("POST", "/api/mcp/test-connection", stdio_body("npx", {"-y", "x"}).dump());
  EXPECT_EQ(plain.status, 422) << plain.body;
  const Json error = Json::parse(plain.body);
  EXPECT_TRUE(error["code"] == "MCP_COMMAND_START_FAILED" ||
              error["code"] == "MCP_COMMAND_NOT_FOUND")
      << plain.body;
  EXPECT_EQ(error["details"]["command"], "npx");
  server.call("POST", "/api/system/ensure-node-runtime",
              R"({"scope":{"kind":"mcp","id":"marker"}})");
  for (;;) {
    auto event = await_event(
        ws, "runtime.statusChanged", [](const Json&) { return true; }, seconds(30));
    ASSERT_TRUE(event) << "the marker's event never came";
    if ((*event)["scope"]["id"] == "marker") break;
    EXPECT_NE((*event)["scope"]["kind"], "mcp") << event->dump();
  }
  ws.close();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST_F(McpConnection, RealServerOverSseAndStreamableHttp) {
  for (const std::string transport : {"sse", "streamableHttp"}) {
    quroui::testkit::EverythingServer everything(transport);
    if (auto why = everything.unavailable()) GTEST_SKIP() << *why;
    const Json body = transport == "sse" ? url_body("sse", everything.url("/sse"))
                                         : url_body("http", everything.url("/mcp"));
    const Json got = data_of(test(body));
    EXPECT_FALSE(got["tools"].empty()) << transport << ": " << got.dump();
  }
}

// A streamable HTTP server played by hand: `reply` answers each POST.
class McpHttpMock {
 public:
  using Reply = std::function<std::string(const Json& message, int index)>;
  explicit McpHttpMock(Reply reply)
      : reply_(std::move(reply)),
        server_([this](int fd, const LoopbackHttpServer::Request& request) {
          const Json message = Json::parse(request.body, nullptr, false);
          LoopbackHttpServer::send_all(fd, reply_(message, request.index));
        }) {}
  std::string url() const { return server_.url("/mcp"); }
  std::vector<std::string> heads() const { return server_.heads(); }

 private:
  Reply reply_;
  LoopbackHttpServer server_;
};

std::string mcp_json_reply(const Json& answer, std::vector<std::string> extra = {}) {
  const std::string text = answer.dump();
  extra.push_back("Content-Type: application/json");
  return LoopbackHttpServer::head(200, extra, text.size()) + text;
}

Json mcp_answer_to(const Json& message) {
  if (message.value("method", "") == "tools/list") {
    return {
        {"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"tools", {{{"name", "echo"}}}}}}};
  }
  return {
      {"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"protocolVersion", "2024-11-05"}}}};
}

std::string mcp_status_reply(int status, std::vector<std::string> extra = {}) {
  return LoopbackHttpServer::head(status, extra, 0);
}

TEST_F(McpConnection, StreamableHttpMocks) {
  struct Case {
    std::string name;
    McpHttpMock::Reply reply;
    int status;
    std::string body;  // the whole answer, or its start when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"bearer",
       [](const Json&, int) {
         return mcp_status_reply(401,
                                 {R"(WWW-Authenticate: Bearer resource_metadata="http://x/m")"});
       },
       200,
       R"({"success":true,"data":{"success":false,"needs_auth":true,"auth_method":"oauth",)"
       R"("www_authenticate":"Bearer resource_metadata=\"http://x/m\""}})"},
      {"basic",
       [](const Json&, int) {
         return mcp_status_reply(401, {R"(WWW-Authenticate: Basic realm="r")"});
       },
       200,
       R"({"success":true,"data":{"success":false,"needs_auth":true,"auth_method":"basic",)"
       R"("www_authenticate":"Basic realm=\"r\""}})"},
      {"forbidden", [](const Json&, int) { return mcp_status_reply(403); }, 502,
       R"({"success":false,"error":"HTTP 403 Forbidden from server","code":"MCP_HTTP_ERROR",)"
       R"("details":{"status":403}})"},
      {"accepted empty", [](const Json&, int) { return mcp_status_reply(202); }, 502,
       R"({"success":false,"error":"Invalid JSON-RPC response: …)"},
      {"notification first",
       [](const Json& m, int) {
         if (!m.contains("id")) return mcp_status_reply(202);
         const std::string stream =
             "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
             "data: " +
             mcp_answer_to(m).dump() + "\n\n";
         return LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, stream.size()) +
                stream;
       },
       200, R"({"success":true,"data":{"success":true,"tools":[{"name":"echo"}]}})"},
  };
  for (const auto& c : cases) {
    McpHttpMock mock(c.reply);
    const HttpResult r =
        test(url_body("http", mock.url(), {{"Authorization", "Bearer top-secret"}}));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.body.ends_with("…")) {
      EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 3)))
          << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }

  // The session the initialize reply opened is named on every later POST.
  McpHttpMock session([](const Json& m, int) {
    if (!m.contains("id")) return mcp_status_reply(202);
    return mcp_json_reply(mcp_answer_to(m), {"Mcp-Session-Id: sess-42"});
  });
  EXPECT_EQ(test(url_body("http", session.url())).status, 200);
  const auto heads = session.heads();
  ASSERT_EQ(heads.size(), 3u);
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  EXPECT_EQ(lower(heads[0]).find("mcp-session-id"), std::string::npos) << heads[0];
  for (std::size_t i = 1; i < heads.size(); ++i) {
    EXPECT_NE(lower(heads[i]).find("mcp-session-id: sess-42"), std::string::npos) << heads[i];
  }
  // The configured header's value never shows in the server's output.
  EXPECT_EQ(server_->out().find("top-secret"), std::string::npos);
}

// A server that moved its endpoint from /mcp to /mcp/ (as servers mounted
// under a prefix answer): the test follows the 307 with the POST and its
// body, and the bearer token goes along to the same origin. A redirect to
// another origin is not followed with the token: nothing reaches it.
TEST_F(McpConnection, StreamableHttpRedirectsKeepTheRequestAndTheToken) {
  LoopbackHttpServer moved([](int fd, const LoopbackHttpServer::Request& request) {
    if (request.target == "/mcp") {
      LoopbackHttpServer::send_all(fd, mcp_status_reply(307, {"Location: /mcp/"}));
      return;
    }
    const Json message = Json::parse(request.body, nullptr, false);
    if (!message.is_object() || !message.contains("id")) {
      LoopbackHttpServer::send_all(fd, mcp_status_reply(202));
      return;
    }
    if (request.head.find("Authorization: Bearer top-secret") == std::string::npos) {
      LoopbackHttpServer::send_all(fd, mcp_status_reply(401));
      return;
    }
    LoopbackHttpServer::send_all(fd, mcp_json_reply(mcp_answer_to(message)));
  });
  const Json token = {{"Authorization", "Bearer top-secret"}};
  const HttpResult followed = test(url_body("http", moved.url("/mcp"), token));
  EXPECT_EQ(followed.body, R"({"success":true,"data":{"success":true,"tools":[{"name":"echo"}]}})");
  const auto heads = moved.heads();
  ASSERT_EQ(heads.size(), 6u);
  for (std::size_t i = 0; i < heads.size(); i += 2) {
    EXPECT_TRUE(heads[i].starts_with("POST /mcp HTTP/1.1")) << heads[i];
    EXPECT_TRUE(heads[i + 1].starts_with("POST /mcp/ HTTP/1.1")) << heads[i + 1];
  }

  LoopbackHttpServer elsewhere([](int fd, const LoopbackHttpServer::Request& request) {
    LoopbackHttpServer::send_all(fd,
                                 mcp_json_reply(mcp_answer_to(Json::parse(request.body, nullptr,
                                                                          false))));
  });
  LoopbackHttpServer away([&](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd,
                                 mcp_status_reply(307, {"Location: " + elsewhere.url("/mcp")}));
  });
  const HttpResult refused = test(url_body("http", away.url("/mcp"), token));
  EXPECT_EQ(refused.status, 502) << refused.body;
  const Json error = Json::parse(refused.body);
  EXPECT_EQ(error["code"], "MCP_CONNECTION_FAILED") << refused.body;
  EXPECT_NE(error["error"].get<std::string>().find("not followed"), std::string::npos)
      << refused.body;
  EXPECT_TRUE(elsewhere.heads().empty());
  EXPECT_EQ(server_->out().find("top-secret"), std::string::npos);
}

// An SSE server played by hand: GET /mcp/sse opens the stream and names
// `endpoint`; each POST is answered 202 and its answer goes out on the
// stream as a "message" event.
class McpSseMock {
 public:
  explicit McpSseMock(std::string endpoint)
      : endpoint_(std::move(endpoint)),
        server_(
            [this](int fd, const LoopbackHttpServer::Request& request) { serve(fd, request); }) {}
  ~McpSseMock() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  std::string url(std::string_view path = "/mcp/sse") const { return server_.url(path); }
  std::vector<std::string> heads() const { return server_.heads(); }

 private:
  void serve(int fd, const LoopbackHttpServer::Request& request) {
    if (request.target == "/old/sse") {
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(308, {"Location: /mcp/sse"}, 0));
      return;
    }
    if (request.head.starts_with("GET")) {
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, std::nullopt));
      LoopbackHttpServer::send_all(fd, "event: endpoint\ndata: " + endpoint_ + "\n\n");
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait_for(lock, milliseconds(100), [&] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        while (!queued_.empty()) {
          const std::string event = "event: message\ndata: " + queued_.front() + "\n\n";
          queued_.pop_front();
          lock.unlock();
          LoopbackHttpServer::send_all(fd, event);
          lock.lock();
        }
        if (LoopbackHttpServer::wait_for_close(fd, milliseconds(0))) return;
      }
    }
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(202, {}, 0));
    const Json message = Json::parse(request.body, nullptr, false);
    if (!message.is_object() || !message.contains("id")) return;
    {
      std::lock_guard lock(mu_);
      queued_.push_back(mcp_answer_to(message).dump());
    }
    cv_.notify_all();
  }

  std::string endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queued_;
  bool stopping_ = false;
  LoopbackHttpServer server_;
};

TEST_F(McpConnection, SseEndpointIsResolvedAndKeptOnTheOrigin) {
  McpSseMock relative("m?s=1");
  const HttpResult ok = test(url_body("sse", relative.url()));
  EXPECT_EQ(ok.body, R"({"success":true,"data":{"success":true,"tools":[{"name":"echo"}]}})");
  const auto heads = relative.heads();
  ASSERT_EQ(heads.size(), 4u);
  for (std::size_t i = 1; i < heads.size(); ++i) {
    EXPECT_TRUE(heads[i].starts_with("POST /mcp/m?s=1 HTTP/1.1")) << heads[i];
  }

  // A stream that moved: the endpoint is read against the URL that
  // answered, not the one configured.
  McpSseMock moved("m?s=1");
  const HttpResult followed = test(url_body("sse", moved.url("/old/sse")));
  EXPECT_EQ(followed.body, ok.body);
  const auto moved_heads = moved.heads();
  ASSERT_EQ(moved_heads.size(), 5u);
  EXPECT_TRUE(moved_heads[1].starts_with("GET /mcp/sse HTTP/1.1")) << moved_heads[1];
  EXPECT_TRUE(moved_heads[2].starts_with("POST /mcp/m?s=1 HTTP/1.1")) << moved_heads[2];

  LoopbackHttpServer elsewhere([](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(202, {}, 0));
  });
  McpSseMock foreign(elsewhere.url("/m"));
  const HttpResult refused =
      test(url_body("sse", foreign.url(), {{"Authorization", "Bearer top-secret"}}));
  EXPECT_EQ(refused.status, 502);
  const Json error = Json::parse(refused.body);
  EXPECT_EQ(error["code"], "MCP_PROTOCOL_ERROR");
  EXPECT_EQ(error["details"], (Json{{"stage", "endpoint"}, {"transport", "sse"}}));
  EXPECT_TRUE(elsewhere.heads().empty());
}

// At debug level the test names what it runs, with env and header values
// masked; neither the console nor any file of the data folder ever holds
// them.
TEST(McpConnectionLog, ConfiguredValuesStayOutOfEveryLogLine) {
  const auto node = quroui::testkit::find_executable("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  TempDir dir("e2e-mcp-log");
  auto server = ServerProcess::local(dir.path(), {"--log-level", "debug"});
  const std::string secret = "s3cret-env-value-77";
  Json body = stdio_body(node->string(), {mcp_mock_script().string(), "chatty"});
  body["transport"]["env"] = {{"MOCK_SECRET", secret}};
  EXPECT_EQ(server.call("POST", "/api/mcp/test-connection", body.dump()).status, 200);
  const std::string header_secret = "Bearer s3cret-header-value-78";
  McpSseMock sse("m");
  EXPECT_EQ(server
                .call("POST", "/api/mcp/test-connection",
                      url_body("sse", sse.url(), {{"Authorization", header_secret}}).dump())
                .status,
            200);
  ASSERT_TRUE(server.wait_for_output(
      [](const std::string& out) { return out.find("sse url='") != std::string::npos; },
      seconds(5)))
      << server.out();
  EXPECT_NE(server.out().find("MOCK_SECRET=***"), std::string::npos) << server.out();
  EXPECT_NE(server.out().find("Authorization=***"), std::string::npos) << server.out();
  for (const std::string& value : {secret, std::string("s3cret-header-value-78")}) {
    EXPECT_EQ(server.out().find(value), std::string::npos) << value;
    EXPECT_EQ(server.err().find(value), std::string::npos) << value;
    EXPECT_TRUE(files_holding(dir.path(), value).empty()) << value;
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace e2e
