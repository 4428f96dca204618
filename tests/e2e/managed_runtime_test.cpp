// The managed Node runtime and the managed ACP tools as the desktop host
// sees them: the two preparation routes, their status events on /ws, the
// background preparation at start-up and its end at shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kNodeDir = "node-v24.11.0-linux-x64";
constexpr std::string_view kCompleted = "startup: managed runtime background preparation completed";
constexpr std::string_view kDegraded = "startup: managed runtime background preparation failed";

// The system's node, npm and npx as a Node runtime under `root`; `npm`
// replaces npm.
void seed_node_runtime(const fs::path& root, const fs::path& npm = "/usr/bin/npm") {
  fs::create_directories(root / "bin");
  fs::create_symlink("/usr/bin/node", root / "bin" / "node");
  fs::create_symlink(npm, root / "bin" / "npm");
  fs::create_symlink("/usr/bin/npx", root / "bin" / "npx");
}

fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A stand-in npm: answers "--version" like npm and runs `body` for every
// other command.
fs::path fake_npm(const fs::path& dir, const std::string& body) {
  fs::create_directories(dir);
  return write_script(dir / "npm",
                      "if [ \"$1\" = --version ]; then echo 10.9.2; exit 0; fi\n" + body);
}

fs::path tool_root(const fs::path& data, std::string_view id, std::string_view version) {
  return data / "runtime" / "managed-tools" / "acp" / std::string(id) / std::string(version) /
         "linux-x64";
}

HttpResult post(ServerProcess& server, const std::string& path, const std::string& body) {
  return server.request("POST", path, {{"Content-Type", "application/json"}}, body);
}

std::string ensure_tool_body(std::string_view kind, std::string_view id, std::string_view tool) {
  return Json{{"scope", {{"kind", kind}, {"id", id}}}, {"tool_id", tool}}.dump();
}

// A /ws client that the hub has registered: the answer to its own request
// proves that later events reach it.
WsClient listen(ServerProcess& server) { return registered_ws_client(server.port()); }

bool is_status_of(const Json& data, std::string_view scope_id) {
  return data.contains("scope") && data["scope"].value("id", std::string()) == scope_id;
}

// The runtime status events of `scope_id`, read until one that satisfies
// `last` (included); empty when none came within `limit`.
std::vector<Json> status_events(WsClient& ws, std::string_view scope_id,
                                const std::function<bool(const Json&)>& last,
                                milliseconds limit = seconds(30)) {
  std::vector<Json> seen;
  for (;;) {
    auto event = await_event(
        ws, "runtime.statusChanged", [&](const Json& d) { return is_status_of(d, scope_id); },
        limit);
    if (!event) return {};
    seen.push_back(*event);
    if (last(*event)) return seen;
  }
}

bool final_node_event(const Json& d) {
  return d["resource"] == "node" && (d["phase"] == "ready" || d["phase"] == "failed");
}
bool final_tool_event(const Json& d) {
  return d["resource"] == "acp_tool" && (d["phase"] == "ready" || d["phase"] == "failed");
}

std::vector<std::string> phases_of(const std::vector<Json>& events, std::string_view resource) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e["resource"] == resource) out.push_back(e["phase"].get<std::string>());
  }
  return out;
}

// Sends a Node runtime request under the scope id "marker" and returns the
// status events of `scope_id` that arrived before the marker's first one:
// the hub keeps publication order, so anything `scope_id` was sent shows up
// here.
std::vector<Json> events_before_marker(ServerProcess& server, WsClient& ws,
                                       std::string_view scope_id) {
  post(server, "/api/system/ensure-node-runtime", R"({"scope":{"kind":"mcp","id":"marker"}})");
  std::vector<Json> seen;
  for (;;) {
    auto event = await_event(ws, "runtime.statusChanged", [](const Json&) { return true; });
    if (!event || is_status_of(*event, "marker")) return seen;
    if (is_status_of(*event, scope_id)) seen.push_back(*event);
  }
}

// The console line holding `message`, or empty.
std::string log_line(const std::string& out, std::string_view message) {
  const auto at = out.find(message);
  if (at == std::string::npos) return {};
  const auto begin = out.rfind('\n', at);
  const auto end = out.find('\n', at);
  return out.substr(begin == std::string::npos ? 0 : begin + 1,
                    end == std::string::npos ? std::string::npos : end - begin - 1);
}

bool wait_for_log(ServerProcess& server, std::string_view text, milliseconds limit) {
  return server.wait_for_output(
      [&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
}

TEST(ManagedRuntime, StartupPreparationOnlyDegradesAndTheRoutesReportOnTheSocket) {
  TempDir dir("e2e-runtime");
  // Mode bundled with nothing shipped beside the binary: the runtime is
  // missing, at start-up and on request alike.
  auto server = ServerProcess::local(dir.path());
  ASSERT_TRUE(wait_for_log(server, kDegraded, seconds(30))) << server.out();
  EXPECT_NE(server.out().find("startup: managed runtime background preparation started"),
            std::string::npos);
  const std::string warning = log_line(server.out(), kDegraded);
  EXPECT_NE(warning.find("code=BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE stage=runtime.prepare "),
            std::string::npos)
      << warning;
  EXPECT_NE(warning.find("error=\"Bad request: bundled Node runtime missing under "),
            std::string::npos)
      << warning;
  EXPECT_EQ(server.get("/health").status, 200);

  // The answer to the socket's own request proves that the hub has
  // registered it, so the event of the request below reaches it.
  auto ws = listen(server);

  auto answer = server.request("POST", "/api/system/ensure-node-runtime",
                               {{"content-type", "application/json"}},
                               R"({"scope":{"kind":"conversation","id":"e2e-1"}})");
  ASSERT_EQ(answer.status, 400) << answer.body;
  const auto error = nlohmann::json::parse(answer.body);
  EXPECT_EQ(error["code"], "BAD_REQUEST");
  const std::string message = error["error"].get<std::string>();
  EXPECT_TRUE(message.starts_with("bundled Node runtime missing under ")) << message;
  auto frame = ws.read_text();
  ASSERT_TRUE(frame) << ws.error();
  EXPECT_EQ(nlohmann::json::parse(*frame),
            (nlohmann::json{{"name", "runtime.statusChanged"},
                            {"data",
                             {{"resource", "node"},
                              {"scope", {{"kind", "conversation"}, {"id", "e2e-1"}}},
                              {"phase", "failed"},
                              {"failure_kind", "bundled_resource_missing"},
                              {"message", message}}}}));
  ws.close();

  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ManagedRuntime, ShutdownDoesNotWaitForADownloadInProgress) {
  using quroui::testkit::LoopbackHttpServer;
  // The archive's head arrives, then nothing more: a stalled download.
  LoopbackHttpServer* self = nullptr;
  LoopbackHttpServer stalled([&](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 50'000'000));
    self->wait_for_stop();
  });
  self = &stalled;
  // The mirror is used only together with a digest; this one never gets
  // to be checked.
  ScopedEnv url("QUROUI_NODE_DOWNLOAD_URL", stalled.url("/node.tar.gz"));
  ScopedEnv sha256("QUROUI_NODE_DOWNLOAD_SHA256", std::string(64, 'a'));
  ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,localhost");

  TempDir dir("e2e-runtime");
  auto server = ServerProcess::local(dir.path(), {"--managed-resources-mode", "download"});
  for (int i = 0; i < 300 && stalled.heads().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(100));
  ASSERT_EQ(stalled.heads().size(), 1u) << server.out();
  // Serving goes on beside it.
  EXPECT_EQ(server.get("/health").status, 200);

  EXPECT_EQ(server.stop(SIGTERM, seconds(15)), 0);
  const std::string& out = server.out();
  EXPECT_NE(out.find("Server shut down gracefully"), std::string::npos) << out;
  // Abandoned, not failed: the download's end is no outcome of the start-up.
  EXPECT_EQ(out.find(kDegraded), std::string::npos) << out;
  EXPECT_EQ(out.find(kCompleted), std::string::npos) << out;
  EXPECT_EQ(out.find("install attempt failed; retrying"), std::string::npos) << out;
}

// A TCP endpoint that takes connections (the kernel completes them) and
// never says a word: a TLS server that never answers the handshake.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether a connection came within `limit` (it stays unaccepted).
  bool wait_for_connection(milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The desktop host may quit the server at any moment of its first seconds,
// while the start-up preparation downloads Node. The mirror holds the
// download's request and answers it, at the quit, with a redirect to a TLS
// server that never answers: the server is then starting its TLS handshake
// (loading the system's trust store) as it shuts down, whatever the moment.
// At 0 s the request has not come yet and the quit meets the earlier steps.
// A bare `node` or `npx` as a custom agent's command means the managed
// Node runtime, downloaded on first use: a download that fails says how to
// use the machine's own Node, whose absolute path downloads nothing.
TEST(ManagedRuntime, AFailedDownloadForABareNodeCommandTellsHowToUseTheMachinesOwn) {
  const auto node = quroui::testkit::find_executable("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  ScopedEnv url("QUROUI_NODE_DOWNLOAD_URL",
                "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/node.tar.gz");
  ScopedEnv sha256("QUROUI_NODE_DOWNLOAD_SHA256", std::string(64, 'a'));
  ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,localhost");
  TempDir dir("e2e-runtime");
  auto server = ServerProcess::local(dir.path(), {"--managed-resources-mode", "download"});
  const auto hint = [](const std::string& command) {
    return "A bare `" + command +
           "` runs on the managed Node runtime, which could not be made ready; to use this "
           "machine's own Node instead, give the absolute path of its `" +
           command + "` as the command (as `command -v " + command + "` prints it)";
  };
  for (const std::string command : {"node", "npx"}) {
    SCOPED_TRACE(command);
    const Json tried = success_data(
        post(server, "/api/agents/custom/try-connect", Json{{"command", command}}.dump()));
    EXPECT_EQ(tried.value("step", ""), "fail_cli") << tried.dump();
    const std::string error = tried.value("error", "");
    EXPECT_NE(error.find("download archive connect failed"), std::string::npos) << error;
    EXPECT_NE(error.find(hint(command)), std::string::npos) << error;
  }
  const auto refused =
      post(server, "/api/agents/custom",
           Json{{"name", "Mine"}, {"command", "node"}, {"args", {"agent.js"}}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(body_of(refused).value("error", "").find(hint("node")), std::string::npos)
      << refused.body;
  // The machine's own node by its path: started, no runtime to download.
  const Json own = success_data(
      post(server, "/api/agents/custom/try-connect",
           Json{{"command", node->string()}, {"acp_args", {"-e", "process.exit(3)"}}}.dump()));
  EXPECT_EQ(own.value("step", ""), "fail_acp") << own.dump();
}

TEST(ManagedRuntime, AQuitAtAnyMomentOfTheStartupDownloadExitsCleanly) {
  using quroui::testkit::LoopbackHttpServer;
  ScopedEnv sha256("QUROUI_NODE_DOWNLOAD_SHA256", std::string(64, 'a'));
  ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,localhost");
  for (milliseconds delay : {milliseconds(0), milliseconds(500), milliseconds(1000),
                             milliseconds(2000), milliseconds(5000)}) {
    SCOPED_TRACE("quit " + std::to_string(delay.count()) + " ms after the announcement");
    SilentListener tls;
    std::mutex mu;
    std::condition_variable cv;
    bool quitting = false;
    LoopbackHttpServer mirror([&](int fd, const LoopbackHttpServer::Request&) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return quitting; });
      }
      LoopbackHttpServer::send_all(
          fd,
          LoopbackHttpServer::head(
              302, {"Location: https://127.0.0.1:" + std::to_string(tls.port()) + "/node.tar.gz"},
              0));
    });
    ScopedEnv url("QUROUI_NODE_DOWNLOAD_URL", mirror.url("/node.tar.gz"));
    TempDir dir("e2e-runtime-quit");
    auto server = ServerProcess::local(dir.path(), {"--managed-resources-mode", "download"});
    std::this_thread::sleep_for(delay);
    // From 2 s on the quit is meant to land while the download is held: a
    // loaded machine may take longer to get there, so wait for it.
    if (delay >= seconds(2)) {
      const auto limit = std::chrono::steady_clock::now() + seconds(20);
      while (mirror.heads().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(20));
    }
    const bool held = !mirror.heads().empty();
    if (delay >= seconds(2)) {
      EXPECT_TRUE(held) << server.out();
    }
    {
      std::lock_guard lock(mu);
      quitting = true;
    }
    cv.notify_all();
    if (held) {
      EXPECT_TRUE(tls.wait_for_connection(seconds(10))) << server.out();
    }
    EXPECT_EQ(server.stop(SIGTERM, seconds(20)), 0) << server.err();
    EXPECT_NE(server.out().find("Server shut down gracefully"), std::string::npos) << server.out();
  }
}

TEST(ManagedRuntime, BundledNodeIsReadyAndTheMissingToolsDegradeTheStartup) {
  TempDir dir("e2e-runtime");
  const fs::path shipped = dir / "shipped";
  seed_node_runtime(shipped / "node" / kNodeDir);
  ScopedEnv resources("QUROUI_BUNDLED_MANAGED_RESOURCES", shipped.string());
  auto server = ServerProcess::local(dir / "data", {"--managed-resources-mode", "bundled"});
  auto ws = listen(server);
  // The start-up preparation extracts the shipped runtime, then finds no
  // shipped codex-acp and ends there; the request below comes after it
  // (on a loaded machine it could otherwise do the extraction itself).
  ASSERT_TRUE(wait_for_log(server, kDegraded, seconds(30))) << server.out();

  auto ready = post(server, "/api/system/ensure-node-runtime",
                    R"({"scope":{"kind":"mcp","id":"m1"},"extra":1})");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"success":true,"data":{"ready":true}})");
  auto events = status_events(ws, "m1", final_node_event);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(phases_of(events, "node"), (std::vector<std::string>{"validating", "ready"}));
  for (const auto& e : events) {
    EXPECT_EQ(e["scope"], (Json{{"kind", "mcp"}, {"id", "m1"}}));
    EXPECT_FALSE(e.contains("resource_id")) << e.dump();
  }

  const std::string line = log_line(server.out(), kDegraded);
  EXPECT_NE(line.find("code=BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE"), std::string::npos)
      << line;
  EXPECT_NE(line.find("Bad request: bundled managed Codex ACP artifact missing under " +
                      (shipped / "acp" / "codex-acp" / "0.14.0" / "linux-x64").string()),
            std::string::npos)
      << line;
  ws.close();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ManagedRuntime, AMissingBundledNodeAnswers400WithOneFailedEvent) {
  TempDir dir("e2e-runtime");
  fs::create_directories(dir / "shipped");
  ScopedEnv resources("QUROUI_BUNDLED_MANAGED_RESOURCES", (dir / "shipped").string());
  auto server = ServerProcess::local(dir / "data", {"--managed-resources-mode", "bundled"});
  auto ws = listen(server);

  auto missing =
      post(server, "/api/system/ensure-node-runtime", R"({"scope":{"kind":"mcp","id":"m1"}})");
  EXPECT_EQ(missing.status, 400);
  const Json body = Json::parse(missing.body);
  EXPECT_EQ(body["code"], "BAD_REQUEST");
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("bundled Node runtime missing under "))
      << missing.body;
  auto events = events_before_marker(server, ws, "m1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], "failed");
  EXPECT_EQ(events[0]["failure_kind"], "bundled_resource_missing");
  EXPECT_EQ(events[0]["message"], body["error"]);

  // An unknown tool touches nothing and sends nothing.
  auto unknown = post(server, "/api/system/ensure-managed-acp-tool",
                      ensure_tool_body("conversation", "c9", "Codex-acp"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "Unsupported managed ACP tool 'Codex-acp'");
  EXPECT_TRUE(events_before_marker(server, ws, "c9").empty());
  ws.close();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ManagedRuntime, AFailingNpmStepIsReportedWithItsExitCodeAndOutput) {
  TempDir dir("e2e-runtime");
  const fs::path data = dir / "data";
  seed_node_runtime(data / "runtime" / "node" / kNodeDir,
                    fake_npm(dir / "npm", "echo 'npm error code E404' >&2\nexit 1"));
  auto server = ServerProcess::local(data, {"--managed-resources-mode", "download"});
  const std::string message =
      "generate managed ACP local lockfile failed with exit code Some(1): npm error code E404";
  ASSERT_TRUE(wait_for_log(server, kDegraded, seconds(60))) << server.out();
  EXPECT_NE(server.out().find("Bad request: " + message), std::string::npos) << server.out();

  auto ws = listen(server);
  auto failed = post(server, "/api/system/ensure-managed-acp-tool",
                     ensure_tool_body("conversation", "c1", "codex-acp"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(Json::parse(failed.body)["error"], message);
  auto events = status_events(ws, "c1", final_tool_event);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["message"], message);
  EXPECT_EQ(events.back()["resource_id"], "codex-acp");
  EXPECT_FALSE(fs::exists(tool_root(data, "codex-acp", "0.14.0")));
  ws.close();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ManagedRuntime, ShutdownEndsAHangingNpmAtOnce) {
  TempDir dir("e2e-runtime");
  const fs::path data = dir / "data";
  const fs::path pid_file = dir / "npm.pid";
  seed_node_runtime(data / "runtime" / "node" / kNodeDir,
                    fake_npm(dir / "npm", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60"));
  auto server = ServerProcess::local(data, {"--managed-resources-mode", "download"});
  pid_t npm = 0;
  for (int i = 0; i < 300 && npm == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    std::ifstream(pid_file) >> npm;
  }
  ASSERT_GT(npm, 0) << server.out();
  // Well inside the ten seconds connections get to drain.
  EXPECT_EQ(server.stop(SIGTERM, seconds(5)), 0);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ::kill(npm, 0) != 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(gone) << "npm " << npm << " outlived the server";
  if (!gone) ::kill(npm, SIGKILL);
}

// Installs both tools from the npm registry. Needs the registry; skipped
// when npm cannot reach it.
TEST(ManagedRuntime, ToolsInstallFromTheRegistryAndStartAsAgents) {
  if (quroui::testkit::run_process({"npm", "ping"}, seconds(30)).status != 0) {
    GTEST_SKIP() << "the npm registry is not reachable";
  }
  TempDir dir("e2e-runtime");
  const fs::path data = dir / "data";
  seed_node_runtime(data / "runtime" / "node" / kNodeDir);
  auto server = ServerProcess::local(data, {"--managed-resources-mode", "download"});
  // Either line ends the preparation; a failure is reported at once rather
  // than waited out.
  ASSERT_TRUE(server.wait_for_output(
      [](const std::string& out) {
        return out.find(kCompleted) != std::string::npos ||
               out.find(kDegraded) != std::string::npos;
      },
      seconds(900)))
      << server.out();
  ASSERT_EQ(server.out().find(kDegraded), std::string::npos) << log_line(server.out(), kDegraded);
  ASSERT_NE(server.out().find(kCompleted), std::string::npos) << server.out();

  const fs::path codex = tool_root(data, "codex-acp", "0.14.0");
  std::ifstream manifest_file(codex / "manifest.json");
  const std::string manifest((std::istreambuf_iterator<char>(manifest_file)), {});
  EXPECT_EQ(manifest,
            "{\n  \"entrypoint\": \"node_modules/@zed-industries/codex-acp/bin/codex-acp.js\",\n"
            "  \"path_entries\": [\n    \"node_modules/.bin\"\n  ]\n}");
  EXPECT_TRUE(fs::exists(tool_root(data, "claude-agent-acp", "0.39.0") / "manifest.json"));

  // The installed bridge answers the protocol's first request.
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";
  // The bridge keeps serving after its answer; its own group goes with it.
  quroui::testkit::ChildProcess agent(
      {"sh", "-c",
       "printf '%s\\n' '" + initialize + "' | PATH='" + (codex / "node_modules/.bin").string() +
           "':\"$PATH\" exec /usr/bin/node '" +
           (codex / "node_modules/@zed-industries/codex-acp/bin/codex-acp.js").string() + "'"},
      {.new_process_group = true});
  EXPECT_TRUE(agent.wait_for_output(
      [](const std::string& out) { return out.find(R"("protocolVersion")") != std::string::npos; },
      seconds(30)))
      << agent.out() << agent.err();
  agent.stop(SIGKILL);

  // Reinstalled on demand, with every step on /ws.
  fs::remove_all(codex);
  auto ws = listen(server);
  auto installed = post(server, "/api/system/ensure-managed-acp-tool",
                        ensure_tool_body("conversation", "c1", "codex-acp"));
  EXPECT_EQ(installed.status, 200) << installed.body;
  auto events = status_events(ws, "c1", final_tool_event, seconds(600));
  EXPECT_EQ(phases_of(events, "node"), (std::vector<std::string>{"validating", "ready"}));
  EXPECT_EQ(
      phases_of(events, "acp_tool"),
      (std::vector<std::string>{"validating", "validating", "extracting", "validating", "ready"}));
  for (const auto& e : events) {
    if (e["resource"] == "acp_tool") {
      EXPECT_EQ(e["resource_id"], "codex-acp");
    }
  }
  const fs::path staging = data / "runtime" / "managed-tools" / "acp" / ".staging";
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_TRUE(fs::is_empty(staging));

  auto again = post(server, "/api/system/ensure-managed-acp-tool",
                    ensure_tool_body("conversation", "c2", "codex-acp"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(phases_of(status_events(ws, "c2", final_tool_event), "acp_tool"),
            (std::vector<std::string>{"validating", "ready"}));
  ws.close();
  EXPECT_EQ(server.stop(SIGTERM), 0);

  // The installed root, shipped beside another backend, is activated there.
  const fs::path shipped = dir / "shipped";
  seed_node_runtime(shipped / "node" / kNodeDir);
  fs::create_directories(shipped / "acp" / "codex-acp" / "0.14.0");
  fs::create_directory_symlink(codex, shipped / "acp" / "codex-acp" / "0.14.0" / "linux-x64");
  ScopedEnv resources("QUROUI_BUNDLED_MANAGED_RESOURCES", shipped.string());
  auto bundled = ServerProcess::local(dir / "data2", {"--managed-resources-mode", "bundled"});
  ASSERT_TRUE(wait_for_log(bundled, kDegraded, seconds(120))) << bundled.out();
  EXPECT_NE(bundled.out().find("managed ACP tool activated from local resources tool=codex-acp"),
            std::string::npos)
      << bundled.out();
  EXPECT_NE(bundled.out().find("bundled managed Claude ACP artifact missing under"),
            std::string::npos);
  EXPECT_TRUE(
      fs::is_regular_file(tool_root(dir / "data2", "codex-acp", "0.14.0") /
                          "node_modules/@zed-industries/codex-acp-linux-x64/bin/codex-acp"));
  EXPECT_EQ(bundled.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace e2e
