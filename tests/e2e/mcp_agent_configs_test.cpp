// The agent tools' own MCP configurations and the OAuth login through the
// binary: HOME and XDG_CONFIG_HOME in a scratch directory, a bin folder
// first on PATH holding fake agent CLIs (and, where it is installed, the
// real Gemini CLI working offline), and a loopback authorization server
// with a fake `xdg-open` as the browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "chat_fixture.h"
#include "database_server.h"
#include "quroui_common/crypto.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/oauth_stand_in.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::LoopbackHttpServer;

void write_agent_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool agent_port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

class McpAgentConfigs : public DatabaseServerTest {
 protected:
  McpAgentConfigs() : DatabaseServerTest("e2e-mcp-agent-configs") {
    fs::create_directories(bin_);
    fs::create_directories(home_);
  }
  void SetUp() override {}  // the server starts once the tools are in place
  void start() { DatabaseServerTest::SetUp(); }

  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  fs::path xdg_ = dir_.path() / "xdg";
  fs::path peers_ = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin";
  quroui::testkit::ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  quroui::testkit::ScopedEnv home_env_{"HOME", home_.string()};
  quroui::testkit::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", xdg_.string()};
};

TEST_F(McpAgentConfigs, NoAgentToolAndAnEmptyCatalogue) {
  start();
  if (IsSkipped()) return;
  const HttpResult r = call("GET", "/api/mcp/agent-configs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"data":[{"source":"quroui","servers":[]}]})");
}

TEST_F(McpAgentConfigs, EveryInstalledToolInAdapterOrder) {
  const bool gemini = fs::exists(peers_ / "gemini") && fs::exists(peers_ / "mcp-server-everything");
  if (gemini) {
    ::symlink((peers_ / "gemini").c_str(), (bin_ / "gemini").c_str());
    const std::string everything = (peers_ / "mcp-server-everything").string();
    for (const auto& argv :
         {std::vector<std::string>{"mcp", "add", "-s", "user", "everything", everything},
          std::vector<std::string>{"mcp", "add", "-s", "user", "missing",
                                   "/nonexistent/mcp-server"}}) {
      std::vector<std::string> full = {(bin_ / "gemini").string()};
      full.insert(full.end(), argv.begin(), argv.end());
      auto added = quroui::testkit::run_process(full, std::chrono::seconds(60));
      ASSERT_EQ(added.status, 0) << added.err;
    }
    // The list runs in the user's home folder; trusted there, the CLI tests
    // each server's connection.
    fs::create_directories(home_ / ".gemini");
    std::ofstream(home_ / ".gemini" / "trustedFolders.json")
        << Json{{home_.string(), "TRUST_FOLDER"}}.dump();
  }
  write_agent_script(bin_ / "claude",
                     "echo 'Checking MCP server health...'\n"
                     "echo 'x: https://h/sse (SSE) - \xE2\x9C\x97 Failed to connect'\n"
                     "echo 'fs: npx -y pkg /tmp - \xE2\x9C\x93 Connected'");
  write_agent_script(bin_ / "qwen", "echo '\xE2\x9C\x93 q: https://q/mcp (http) - Connected'");
  write_agent_script(
      bin_ / "codex",
      "[ \"$*\" = 'mcp list --json' ] || exit 9\n"
      "echo "
      "'[{\"name\":\"off\",\"enabled\":false,\"transport\":{\"type\":\"stdio\",\"command\":\"a\"}},"
      "{\"name\":\"docs\",\"transport\":{\"type\":\"stdio\",\"command\":\"docs-mcp\",\"args\":[\"--"
      "ro\"]}}]'");
  write_agent_script(bin_ / "codebuddy", "exit 0");
  fs::create_directories(home_ / ".codebuddy");
  std::ofstream(home_ / ".codebuddy" / "mcp.json")
      << R"({"mcpServers":{"cb":{"url":"https://cb/sse","transportType":"sse"}}})";
  fs::create_directories(xdg_ / "opencode");
  std::ofstream(xdg_ / "opencode" / "opencode.json")
      << "// OpenCode\n{\n  \"mcp\": {\n    /* local */ \"oc\": {\"type\": \"local-x\"},\n"
         "    \"web\": {\"type\": \"http\", \"url\": \"https://oc//mcp\"}\n  }\n}\n";
  const fs::path engine_config = dir_.path() / "engine" / "config.toml";
  fs::create_directories(engine_config.parent_path());
  std::ofstream(engine_config) << "[mcp.servers.eng]\ntransport = \"streamable-http\"\n"
                                  "url = \"https://e/mcp\"\n";
  write_agent_script(bin_ / "qurors", "echo '" + engine_config.string() + "'");
  start();
  if (IsSkipped()) return;

  const Json data = success_data(call("GET", "/api/mcp/agent-configs"), true);
  std::vector<std::string> sources;
  std::map<std::string, Json> by_source;
  for (const auto& entry : data) {
    sources.push_back(entry["source"]);
    by_source[entry["source"]] = entry["servers"];
  }
  std::vector<std::string> expected = {"claude",   "qwen",   "codex", "codebuddy",
                                       "opencode", "qurors", "quroui"};
  if (gemini) expected.insert(expected.begin() + 1, "gemini");
  EXPECT_EQ(sources, expected) << data.dump();

  const Json& claude = by_source["claude"];
  ASSERT_EQ(claude.size(), 2u) << claude.dump();
  EXPECT_EQ(claude[0]["id"], "detected_x");
  EXPECT_EQ(claude[0]["transport"], Json::parse(R"({"type":"sse","url":"https://h/sse"})"));
  EXPECT_EQ(claude[0]["importable"], false);
  EXPECT_EQ(claude[0]["import_skip_reason"], "Failed to connect");
  EXPECT_EQ(claude[1]["importable"], true);
  EXPECT_FALSE(claude[1].contains("import_skip_reason"));

  const Json& codex = by_source["codex"];
  ASSERT_EQ(codex.size(), 2u) << codex.dump();
  EXPECT_EQ(codex[0]["import_skip_reason"], "Disabled");
  EXPECT_EQ(codex[1]["transport"],
            Json::parse(R"({"type":"stdio","command":"docs-mcp","args":["--ro"]})"));
  EXPECT_EQ(by_source["codebuddy"][0]["name"], "cb");
  ASSERT_EQ(by_source["opencode"].size(), 1u) << by_source["opencode"].dump();
  EXPECT_EQ(by_source["opencode"][0]["transport"]["url"], "https://oc//mcp");
  EXPECT_EQ(by_source["qurors"][0]["transport"]["type"], "http");
  EXPECT_EQ(by_source["qwen"][0]["transport"]["url"], "https://q/mcp");

  if (gemini) {
    const Json& servers = by_source["gemini"];
    ASSERT_EQ(servers.size(), 2u) << servers.dump();
    EXPECT_EQ(servers[0]["name"], "everything");
    EXPECT_EQ(servers[0]["importable"], true) << servers.dump();
    EXPECT_EQ(servers[1]["name"], "missing");
    EXPECT_EQ(servers[1]["importable"], false);
    EXPECT_EQ(servers[1]["import_skip_reason"], "Disconnected");
  }

  // An importable entry goes into the catalogue as it was detected.
  Json entry = codex[1];
  const Json import = {{"servers", Json::array({{{"name", entry["name"]},
                                                 {"transport", entry["transport"]},
                                                 {"enabled", true}}})}};
  success_data(call("POST", "/api/mcp/servers/import", import.dump()), true);
  EXPECT_EQ(sql("SELECT name, enabled, transport_config FROM mcp_servers;"),
            R"(docs|1|{"args":["--ro"],"command":"docs-mcp","env":{}})");
}

// Real Claude Code and Gemini CLI with a server whose path holds blanks
// and Unicode and whose arguments hold quotes: the lists show one line that
// has lost the quoting, so the servers must come from the agents' own
// files to run. This process's folder is one Gemini does not trust, so its
// list shows the server "Disabled"; it is importable all the same. A third
// entry of the same batch that cannot be split costs the others nothing.
TEST_F(McpAgentConfigs, RealAgentsServersImportAsTheyRunAndPassTheConnectionTest) {
  const fs::path modules = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules";
  const fs::path claude_cli = modules / "@anthropic-ai" / "claude-agent-sdk" / "cli.js";
  const fs::path everything_stdio =
      modules / "@modelcontextprotocol" / "server-everything" / "dist" / "transports" / "stdio.js";
  const auto node = quroui::testkit::find_executable("node");
  if (!fs::exists(peers_ / "gemini") || !fs::exists(claude_cli) || !fs::exists(everything_stdio) ||
      !node) {
    GTEST_SKIP() << "the Gemini CLI, Claude Code, node or server-everything is not installed";
  }
  ::symlink((peers_ / "gemini").c_str(), (bin_ / "gemini").c_str());
  write_agent_script(bin_ / "claude",
                     "exec '" + node->string() + "' '" + claude_cli.string() + "' \"$@\"");
  // A server that runs only with exactly these arguments.
  const fs::path folder = home_ / "Application Support" / "argv srv \u00fc";
  fs::create_directories(folder);
  const fs::path script = folder / "argv server.mjs";
  const Json wanted = {"it's \"quoted\"", "\u00fcn\u00ef x"};
  std::ofstream(script)
      << "const want = " << wanted.dump() << ";\n"
      << "if (JSON.stringify(process.argv.slice(2)) !== JSON.stringify(want)) {\n"
      << "  console.error('unexpected arguments', process.argv); process.exit(3);\n"
      << "}\n"
      << "await import(" << Json("file://" + everything_stdio.string()).dump() << ");\n";
  const std::vector<std::string> server_argv = {
      node->string(), script.string(), wanted[0].get<std::string>(), wanted[1].get<std::string>()};
  auto added =
      quroui::testkit::run_process({(bin_ / "gemini").string(), "mcp", "add", "-s", "user", "ev",
                                    server_argv[0], server_argv[1], server_argv[2], server_argv[3]},
                                   std::chrono::seconds(60));
  ASSERT_EQ(added.status, 0) << added.err;
  const Json claude_entry = {{"command", server_argv[0]},
                             {"args", {server_argv[1], server_argv[2], server_argv[3]}}};
  added = quroui::testkit::run_process(
      {(bin_ / "claude").string(), "mcp", "add-json", "-s", "user", "argv", claude_entry.dump()},
      std::chrono::seconds(60));
  ASSERT_EQ(added.status, 0) << added.err;
  start();
  if (IsSkipped()) return;

  const Json data = success_data(call("GET", "/api/mcp/agent-configs"), true);
  std::map<std::string, Json> by_source;
  for (const auto& entry : data) by_source[entry["source"]] = entry["servers"];
  const Json expected_transport = {{"type", "stdio"},
                                   {"command", server_argv[0]},
                                   {"args", {server_argv[1], server_argv[2], server_argv[3]}}};
  const Json& gemini = by_source["gemini"];
  ASSERT_EQ(gemini.size(), 1u) << data.dump();
  EXPECT_EQ(gemini[0]["importable"], true) << gemini.dump();
  EXPECT_EQ(gemini[0]["description"], "Gemini starts this server only in folders it trusts");
  EXPECT_EQ(gemini[0]["transport"], expected_transport);
  const Json& claude = by_source["claude"];
  ASSERT_EQ(claude.size(), 1u) << data.dump();
  EXPECT_EQ(claude[0]["importable"], true) << claude.dump();
  EXPECT_EQ(claude[0]["transport"], expected_transport);

  Json servers = Json::array();
  for (const auto& [name, entry] :
       {std::pair<std::string, Json>{"from-gemini", gemini[0]}, {"from-claude", claude[0]}}) {
    servers.push_back({{"name", name}, {"transport", entry["transport"]}, {"enabled", true}});
  }
  servers.insert(servers.begin() + 1,
                 Json{{"name", "bad"},
                      {"transport", {{"type", "stdio"}, {"command", "node it's \"quoted\""}}}});
  const Json imported = success_data(
      call("POST", "/api/mcp/servers/import", Json{{"servers", servers}}.dump()), true);
  ASSERT_EQ(imported.size(), 2u) << imported.dump();
  for (const auto& server : imported) {
    SCOPED_TRACE(server["name"].get<std::string>());
    EXPECT_EQ(server["transport"], expected_transport);
    const Json tested = success_data(
        call("POST", "/api/mcp/test-connection",
             Json{{"name", server["name"]}, {"transport", server["transport"]}}.dump()),
        true);
    EXPECT_EQ(tested["success"], true) << tested.dump();
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mcp_servers WHERE name = 'bad';"), "0");
}

// Real Claude Code and Gemini CLI files holding variable references (set,
// unset, with defaults), an SSE server whose URL has a query, a working
// folder and a server that never answers. A recorder server logs the
// argv, working folder and environment it was started with, once by the
// agent's own list and once by the connection test after the import: the
// two starts must agree. The never-answering server holds `claude mcp list`
// past its limit, and Claude's servers are listed from its file anyway.
TEST_F(McpAgentConfigs, ImportedAgentServersStartAsTheirAgentStartsThem) {
  const fs::path modules = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules";
  const fs::path claude_cli = modules / "@anthropic-ai" / "claude-agent-sdk" / "cli.js";
  const fs::path everything = modules / "@modelcontextprotocol" / "server-everything" / "dist";
  const auto node = quroui::testkit::find_executable("node");
  if (!fs::exists(peers_ / "gemini") || !fs::exists(claude_cli) || !node ||
      !fs::exists(everything / "transports" / "stdio.js")) {
    GTEST_SKIP() << "the Gemini CLI, Claude Code, node or server-everything is not installed";
  }
  ::symlink((peers_ / "gemini").c_str(), (bin_ / "gemini").c_str());
  write_agent_script(bin_ / "claude",
                     "exec '" + node->string() + "' '" + claude_cli.string() + "' \"$@\"");
  quroui::testkit::ScopedEnv no_claude_dir("CLAUDE_CONFIG_DIR", std::nullopt);
  quroui::testkit::ScopedEnv token("REC_TOKEN", "t0k3n");
  quroui::testkit::ScopedEnv unset("REC_UNSET", std::nullopt);
  const fs::path rec_dir = home_ / "My Docs" / "rec dir";
  fs::create_directories(rec_dir);
  const fs::path log = dir_.path() / "starts.jsonl";
  std::ofstream(rec_dir / "rec.mjs")
      << "import fs from 'node:fs';\n"
      << "fs.appendFileSync(" << Json(log.string()).dump()
      << ", JSON.stringify({argv: process.argv.slice(1), cwd: process.cwd(),\n"
      << "  token: process.env.REC_TOKEN2 ?? null, fixed: process.env.REC_FIXED ?? null}) + "
         "'\\n');\n"
      << "await import("
      << Json("file://" + (everything / "transports" / "stdio.js").string()).dump() << ");\n";
  const int sse_port = unused_loopback_port();
  quroui::testkit::ChildProcess sse_server(
      {node->string(), (everything / "transports" / "sse.js").string()},
      {.env = {"PORT=" + std::to_string(sse_port)}, .stderr_path = "/dev/null"});
  const std::string sse_url = "http://127.0.0.1:" + std::to_string(sse_port) + "/sse?key=abc";

  std::ofstream(home_ / ".claude.json") << Json{
      {"mcpServers",
       {{"rec",
         {{"command", node->string()},
          {"args", {"${HOME}/My Docs/rec dir/rec.mjs", "${REC_UNSET:-a default}", "claude"}},
          {"env", {{"REC_TOKEN2", "${REC_TOKEN}"}, {"REC_FIXED", "c"}}}}},
        {"unresolved", {{"command", node->string()}, {"args", {"${REC_UNSET}"}}}},
        {"events", {{"type", "sse"}, {"url", sse_url}}},
        {"silent",
         {{"command", "sleep"},
          {"args", {"600"}}}}}}}.dump();
  fs::create_directories(home_ / ".gemini");
  std::ofstream(home_ / ".gemini" / "trustedFolders.json")
      << Json{{home_.string(), "TRUST_FOLDER"}}.dump();
  std::ofstream(home_ / ".gemini" / "settings.json")
      << Json{{"mcpServers",
               {{"grec",
                 {{"command", node->string()},
                  {"args", {"./rec.mjs", "$REC_TOKEN", "${REC_UNSET:-g default}", "gemini"}},
                  {"cwd", rec_dir.string()},
                  {"env", {{"REC_TOKEN2", "${REC_TOKEN}"}, {"REC_FIXED", "g"}}}}}}}}
             .dump();
  start();
  if (IsSkipped()) return;
  for (int i = 0; i < 100 && !agent_port_open(sse_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const Json data = success_data(call("GET", "/api/mcp/agent-configs"), true);
  std::map<std::string, std::map<std::string, Json>> found;
  for (const auto& entry : data) {
    for (const auto& server : entry["servers"]) found[entry["source"]][server["name"]] = server;
  }
  auto& claude = found["claude"];
  ASSERT_EQ(claude.size(), 4u) << data.dump();
  EXPECT_EQ(claude["unresolved"]["importable"], false);
  EXPECT_EQ(claude["unresolved"]["import_skip_reason"],
            "environment variable REC_UNSET is not set");
  EXPECT_EQ(claude["events"]["transport"], (Json{{"type", "sse"}, {"url", sse_url}}));
  ASSERT_EQ(found["gemini"].size(), 1u) << data.dump();

  Json servers = Json::array();
  for (const auto& entry : {claude["rec"], claude["events"], found["gemini"]["grec"]}) {
    ASSERT_EQ(entry["importable"], true) << entry.dump();
    servers.push_back({{"name", entry["name"]}, {"transport", entry["transport"]}});
  }
  const Json imported = success_data(
      call("POST", "/api/mcp/servers/import", Json{{"servers", servers}}.dump()), true);
  ASSERT_EQ(imported.size(), 3u) << imported.dump();
  for (const auto& server : imported) {
    SCOPED_TRACE(server["name"].get<std::string>());
    // The catalogue keeps the reference to the token, not the token.
    const Json stored =
        success_data(call("GET", "/api/mcp/servers/" + server["id"].get<std::string>()), true);
    if (stored["transport"]["type"] == "stdio") {
      EXPECT_EQ(stored["transport"]["env"]["REC_TOKEN2"], "${REC_TOKEN}") << stored.dump();
    }
    const Json tested = success_data(
        call("POST", "/api/mcp/test-connection",
             Json{{"name", server["name"]}, {"transport", server["transport"]}}.dump()),
        true);
    EXPECT_EQ(tested["success"], true) << tested.dump();
  }

  // A reference with no value at the start fails the start, naming it; the
  // server never gets the reference's text.
  Json unset_start = claude["rec"]["transport"];
  unset_start["env"]["REC_TOKEN2"] = "${REC_UNSET}";
  const auto refused = call("POST", "/api/mcp/test-connection",
                            Json{{"name", "rec"}, {"transport", unset_start}}.dump());
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(body_of(refused)["code"], "MCP_COMMAND_START_FAILED") << refused.body;
  EXPECT_EQ(body_of(refused)["error"], "environment variable REC_UNSET is not set");

  // Every start of one recorder, the agent's and ours, is the same.
  std::map<std::string, std::vector<Json>> starts;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    Json start = Json::parse(line);
    starts[start["argv"].back()].push_back(start);
  }
  const std::map<std::string, Json> expected = {
      {"claude",
       {{"argv", {(rec_dir / "rec.mjs").string(), "a default", "claude"}},
        {"cwd", nullptr},
        {"token", "t0k3n"},
        {"fixed", "c"}}},
      {"gemini",
       // Node gives the script as it found it, from the working folder.
       {{"argv", {(rec_dir / "rec.mjs").string(), "t0k3n", "g default", "gemini"}},
        {"cwd", rec_dir.string()},
        {"token", "t0k3n"},
        {"fixed", "g"}}},
  };
  for (const auto& [agent, want] : expected) {
    SCOPED_TRACE(agent);
    ASSERT_GE(starts[agent].size(), 2u) << "the agent's start and the connection test's";
    for (auto start : starts[agent]) {
      // Claude Code starts its servers in the folder it runs in, as the
      // connection test does: not compared.
      if (want["cwd"].is_null()) start["cwd"] = nullptr;
      EXPECT_EQ(start, want);
    }
  }
}

// A loopback authorization server whose authorization endpoint redirects
// the browser straight back with a code (and the state it was given, or a
// forged one).
class McpOAuthLogin : public McpAgentConfigs {
 protected:
  McpOAuthLogin() : auth_([this](int fd, const LoopbackHttpServer::Request& r) { serve(fd, r); }) {}

  void serve(int fd, const LoopbackHttpServer::Request& r) {
    std::optional<std::string> metadata_reply;
    {
      std::lock_guard lock(mu_);
      metadata_reply = metadata_reply_;
    }
    if (metadata_reply && r.target.starts_with("/srv/.well-known/")) {
      LoopbackHttpServer::send_all(fd, *metadata_reply);
    } else if (r.target.starts_with("/srv/.well-known/oauth-authorization-server")) {
      std::string body = Json{{"authorization_endpoint", authorize_endpoint_},
                              {"token_endpoint", auth_.url("/token")}}
                             .dump();
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, body.size()) + body);
    } else if (r.target.starts_with("/authorize?")) {
      std::string target = r.target;
      auto param = [&](const std::string& name) {
        auto at = target.find(name + "=");
        auto end = target.find('&', at);
        return target.substr(at + name.size() + 1,
                             end == std::string::npos ? end : end - at - name.size() - 1);
      };
      {
        std::lock_guard lock(mu_);
        authorize_target_ = target;
      }
      std::string redirect = param("redirect_uri");
      // %3A%2F%2F → ://, enough for a loopback redirect URI.
      for (auto [from, to] : {std::pair<std::string, std::string>{"%3A", ":"}, {"%2F", "/"}}) {
        for (auto at = redirect.find(from); at != std::string::npos; at = redirect.find(from)) {
          redirect.replace(at, from.size(), to);
        }
      }
      std::string state = forge_state_ ? std::string("forged") : param("state");
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(302, {"Location: " + redirect + "?code=c-42&state=" + state},
                                       0));
    } else if (r.target == "/token") {
      {
        std::lock_guard lock(mu_);
        token_form_ = r.body;
      }
      std::string body = R"({"access_token":"at-secret","token_type":"bearer","expires_in":600})";
      LoopbackHttpServer::send_all(
          fd,
          LoopbackHttpServer::head(200, {"Content-Type: application/json"}, body.size()) + body);
    } else {
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(404, {}, 0));
    }
  }

  // A browser that follows redirects, noting each URL it was given.
  void following_browser() {
    write_agent_script(bin_ / "xdg-open", "echo \"$1\" >> '" + opened_.string() +
                                              "'\ncurl -s -L --max-time 20 \"$1\" > /dev/null");
  }
  std::string opened() {
    std::ifstream in(opened_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  HttpResult post(const std::string& target, const Json& body) {
    return call("POST", target, body.dump());
  }

  std::string server_url() { return auth_.url("/srv"); }

  fs::path opened_ = dir_.path() / "opened.txt";
  std::string authorize_endpoint_;
  bool forge_state_ = false;
  std::mutex mu_;
  // When set, the whole answer to both discovery documents.
  std::optional<std::string> metadata_reply_;
  std::string authorize_target_;
  std::string token_form_;
  LoopbackHttpServer auth_;
};

// A server at "/mcp" that needs a token, whose metadata sits only where
// the RFCs put it and whose authorization server knows only the clients it
// registered: the connection test first reports that it needs a login, the
// login completes, and the test then opens the server with the token,
// refreshed first because the one the login got has already run out.
TEST_F(McpOAuthLogin, ALoginAtAPathSuffixedServerOpensItsConnectionTest) {
  if (!quroui::testkit::find_executable("curl")) GTEST_SKIP() << "curl is not installed";
  quroui::testkit::OAuthStandIn stand_in({.registration = true, .first_token_seconds = 0});
  following_browser();
  start();
  if (IsSkipped()) return;
  const Json body = {
      {"name", "t"},
      {"transport", {{"type", "http"}, {"url", stand_in.resource_url()}, {"headers", Json::object()}}}};
  const Json before = success_data(post("/api/mcp/test-connection", body), true);
  EXPECT_EQ(before.value("needs_auth", false), true) << before.dump();

  const HttpResult login =
      post("/api/mcp/oauth/login", Json{{"server_url", stand_in.resource_url()}});
  EXPECT_EQ(login.body, R"({"success":true,"data":{"success":true}})");
  EXPECT_EQ(stand_in.registrations(), 1);

  const HttpResult after = post("/api/mcp/test-connection", body);
  EXPECT_EQ(after.body, R"({"success":true,"data":{"success":true,"tools":[{"name":"whoami",)"
                        R"("input_schema":{"type":"object"}}]}})");
  EXPECT_EQ(stand_in.grants(), (std::vector<std::string>{"authorization_code", "refresh_token"}));
  const auto accepted = stand_in.accepted_tokens();
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted.front(), "at-2");
  EXPECT_EQ(stand_in.refusals(), std::vector<std::string>{});
  for (const char* secret : {"at-1", "at-2", "rt-1", "rt-2"}) {
    EXPECT_EQ(server_->out().find(secret), std::string::npos) << secret;
  }
}

TEST_F(McpOAuthLogin, LoginStatusListAndLogout) {
  if (!quroui::testkit::find_executable("curl")) GTEST_SKIP() << "curl is not installed";
  authorize_endpoint_ = auth_.url("/authorize");
  following_browser();
  start();
  if (IsSkipped()) return;
  const Json request = {{"server_url", server_url()}};
  auto before = std::chrono::system_clock::now();
  const HttpResult login = post("/api/mcp/oauth/login", request);
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"success":true,"data":{"success":true}})");
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(authorize_target_.find("client_id=quroui"), std::string::npos);
    EXPECT_EQ(authorize_target_.find("scope="), std::string::npos);
    EXPECT_NE(token_form_.find("code=c-42"), std::string::npos);
  }
  auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  const std::string row = sql("SELECT token_type, expires_at, access_token FROM oauth_tokens;");
  auto first = row.find('|');
  auto second = row.find('|', first + 1);
  EXPECT_EQ(row.substr(0, first), "bearer");
  const long long expires = std::stoll(row.substr(first + 1, second - first - 1));
  EXPECT_GE(expires, ms(before) + 600000);
  EXPECT_LE(expires, ms(after) + 600000);
  EXPECT_EQ(row.find("at-secret"), std::string::npos);

  EXPECT_EQ(post("/api/mcp/oauth/check-status", request).body,
            R"({"success":true,"data":{"authenticated":true}})");
  EXPECT_EQ(call("GET", "/api/mcp/oauth/authenticated").body,
            R"({"success":true,"data":[")" + server_url() + R"("]})");
  EXPECT_EQ(post("/api/mcp/oauth/logout", request).body, R"({"success":true})");
  EXPECT_EQ(post("/api/mcp/oauth/logout", request).body, R"({"success":true})");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM oauth_tokens;"), "0");
  EXPECT_EQ(server_->err().find("at-secret"), std::string::npos);
  EXPECT_EQ(server_->err().find("c-42"), std::string::npos);
}

TEST_F(McpOAuthLogin, ForgedStateFailsAtOnce) {
  if (!quroui::testkit::find_executable("curl")) GTEST_SKIP() << "curl is not installed";
  authorize_endpoint_ = auth_.url("/authorize");
  forge_state_ = true;
  following_browser();
  start();
  if (IsSkipped()) return;
  auto started = std::chrono::steady_clock::now();
  const HttpResult login = post("/api/mcp/oauth/login", {{"server_url", server_url()}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(
      login.body,
      R"({"success":true,"data":{"success":false,"error":"OAuth error: CSRF state mismatch"}})");
}

// Metadata that cannot be read is a failed login, answered as one: the
// user learns why, and the browser never opens.
TEST_F(McpOAuthLogin, UnreadableMetadataIsAFailedLogin) {
  authorize_endpoint_ = auth_.url("/authorize");
  write_agent_script(bin_ / "xdg-open", "echo \"$1\" >> '" + opened_.string() + "'");
  start();
  if (IsSkipped()) return;
  auto answer = [](int status, const std::string& body) {
    return LoopbackHttpServer::head(status, {"Content-Type: application/json"}, body.size()) + body;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"a server error", answer(500, R"({"error":"boom"})")},
      {"text that is no JSON", answer(200, "<html>not metadata</html>")},
      {"JSON without the token endpoint",
       answer(200, Json{{"authorization_endpoint", auth_.url("/authorize")}}.dump())},
      {"an answer cut off", LoopbackHttpServer::head(200, {}, 100) + R"({"authorization_)"},
  };
  const std::string expected =
      R"({"success":true,"data":{"success":false,"error":"OAuth error: Failed to discover OAuth )"
      R"(endpoints for ')" +
      server_url() +
      R"(': no .well-known/oauth-authorization-server or .well-known/openid-configuration )"
      R"(found"}})";
  for (const auto& [what, reply] : cases) {
    {
      std::lock_guard lock(mu_);
      metadata_reply_ = reply;
    }
    const HttpResult login = post("/api/mcp/oauth/login", {{"server_url", server_url()}});
    EXPECT_EQ(login.status, 200) << what;
    EXPECT_EQ(login.body, expected) << what;
  }
  EXPECT_EQ(opened(), "");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM oauth_tokens;"), "0");
}

TEST_F(McpOAuthLogin, AFileEndpointNeverReachesTheBrowser) {
  authorize_endpoint_ = "file:///etc/passwd";
  following_browser();
  start();
  if (IsSkipped()) return;
  const HttpResult login = post("/api/mcp/oauth/login", {{"server_url", server_url()}});
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body,
            R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})");
  EXPECT_EQ(opened(), "");
}

TEST_F(McpOAuthLogin, AnAbandonedLoginClosesItsListener) {
  authorize_endpoint_ = auth_.url("/authorize");
  // A browser that never comes back.
  write_agent_script(bin_ / "xdg-open", "echo \"$1\" >> '" + opened_.string() + "'");
  start();
  if (IsSkipped()) return;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = Json{{"server_url", server_url()}}.dump();
  const std::string request =
      "POST /api/mcp/oauth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (opened().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string url = opened();
  auto at = url.find("127.0.0.1%3A");
  ASSERT_NE(at, std::string::npos) << url;
  const int port = std::stoi(url.substr(at + 12));
  ::close(fd);
  // One probe only: a connection the listener still took would end the
  // login by itself. Two seconds are the bound for noticing the client left.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(agent_port_open(port))
      << "the callback listener on port " << port << " outlived its login";
}

// What the scan offers reaches an agent: a Codex entry imported enabled is
// in the session/new of the next conversation's agent.
class McpImportedServer : public ChatFixture {};

TEST_F(McpImportedServer, ACodexEntryImportedEnabledReachesTheAgentsSession) {
  write_agent_script(bin_ / "docs-mcp", "exec cat");
  write_agent_script(bin_ / "codex",
                     "echo '[{\"name\":\"docs\",\"transport\":{\"type\":\"stdio\",\"command\":\"" +
                         (bin_ / "docs-mcp").string() + "\",\"args\":[\"--ro\"]}}]'");
  auto& agent = script_agent("mock-acp", Json::object());
  start();
  ASSERT_FALSE(HasFatalFailure());
  const Json configs = body_of(call("GET", "/api/mcp/agent-configs"))["data"];
  Json entry;
  for (const auto& source : configs) {
    if (source["source"] == "codex") entry = source["servers"][0];
  }
  ASSERT_TRUE(entry.is_object()) << configs.dump();
  ASSERT_EQ(entry["importable"], true);
  const Json import = {{"servers", Json::array({{{"name", entry["name"]},
                                                 {"transport", entry["transport"]},
                                                 {"enabled", true}}})}};
  ASSERT_EQ(call("POST", "/api/mcp/servers/import", import.dump()).status, 200);

  const std::string agent_id = add_custom_agent("mock-acp");
  ASSERT_FALSE(agent_id.empty());
  const std::string id = create_conversation({{"backend", "claude"}, {"agent_id", agent_id}});
  ASSERT_FALSE(id.empty());
  const HttpResult warm = call("POST", "/api/conversations/" + id + "/warmup");
  ASSERT_EQ(warm.status, 200) << warm.body;
  ASSERT_TRUE(
      eventually([&] { return !agent.received("session/new").empty(); }, std::chrono::seconds(20)));
  const Json servers = agent.received("session/new")[0]["params"]["mcpServers"];
  bool found = false;
  for (const auto& server : servers) {
    if (server.value("name", "") != "docs") continue;
    found = true;
    EXPECT_EQ(server["command"], (bin_ / "docs-mcp").string()) << server.dump();
    EXPECT_EQ(server["args"], Json::array({"--ro"})) << server.dump();
  }
  EXPECT_TRUE(found) << servers.dump();
}

}  // namespace
}  // namespace e2e
