// The MCP helper commands through the real binary: `mcp-team-stdio` against
// a team session's real MCP listener (started in this process with tools of
// the test), `mcp-guide-stdio` against a loopback HTTP server of the test,
// `mcp-bridge` with a Content-Length client. The agents' side is played by
// the official MCP SDK where the helper speaks line-delimited MCP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quroui_api_types/team_tools.h"
#include "quroui_team/mcp_server.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The binary with its standard streams on pipes of the test (or stdin on
// /dev/null), its environment reduced to `env` over PATH and HOME.
class HelperChild {
 public:
  HelperChild(std::string command, std::vector<std::string> env, bool null_stdin = false) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (null_stdin) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> vars = std::move(env);
    for (const char* keep : {"PATH", "HOME"}) {
      if (const char* v = getenv(keep)) vars.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string binary = server_binary();
    std::vector<char*> argv = {binary.data(), command.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (null_stdin) close_stdin();
  }
  ~HelperChild() {
    close_stdin();
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  void write(std::string_view bytes) {
    ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads stdout until it holds `want` bytes or more, or `limit` passes.
  const std::string& read_out(std::size_t want, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_text_.size() < want && std::chrono::steady_clock::now() < until) {
      if (!pump(out_, out_text_, 50)) break;
    }
    return out_text_;
  }
  // Waits for the end; the status, with all of stderr read.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      pump(err_, err_text_, 20);
      pump(out_, out_text_, 0);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    while (pump(err_, err_text_, 0)) {
    }
    return status_;
  }
  const std::string& err() const { return err_text_; }

 private:
  // One read if something is ready within `ms`; false at end or nothing.
  static bool pump(int fd, std::string& into, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

TEST(McpHelperCommands, EnvironmentAndStartFailuresHaveExactReports) {
  struct Case {
    const char* command;
    std::vector<std::string> env;
    const char* stderr_text;
    int status;
  };
  const Case cases[] = {
      {"mcp-team-stdio",
       {"TEAM_MCP_PORT=1", "TEAM_AGENT_SLOT_ID=s"},
       "MCP_ENV_MISSING subcommand=mcp-team-stdio env=TEAM_MCP_TOKEN: missing required "
       "environment variable\n",
       2},
      {"mcp-team-stdio",
       {"TEAM_MCP_PORT=-1", "TEAM_MCP_TOKEN=t", "TEAM_AGENT_SLOT_ID=s"},
       "MCP_ENV_INVALID_PORT subcommand=mcp-team-stdio env=TEAM_MCP_PORT: invalid MCP helper "
       "port\n",
       2},
      {"mcp-team-stdio",
       {"TEAM_MCP_PORT=65536", "TEAM_MCP_TOKEN=t", "TEAM_AGENT_SLOT_ID=s"},
       "MCP_ENV_INVALID_PORT subcommand=mcp-team-stdio env=TEAM_MCP_PORT: invalid MCP helper "
       "port\n",
       2},
      {"mcp-guide-stdio",
       {"QURO_MCP_PORT=abc"},
       "MCP_ENV_MISSING subcommand=mcp-guide-stdio env=QURO_MCP_TOKEN: missing required "
       "environment variable\n",
       2},
      {"mcp-guide-stdio",
       {},
       "MCP_ENV_MISSING subcommand=mcp-guide-stdio env=QURO_MCP_PORT: missing required "
       "environment variable\n",
       2},
      {"mcp-guide-stdio",
       {"QURO_MCP_PORT=8080 ", "QURO_MCP_TOKEN="},
       "MCP_ENV_INVALID_PORT subcommand=mcp-guide-stdio env=QURO_MCP_PORT: invalid MCP helper "
       "port\n",
       2},
      // A valid environment and input that ends before `initialize`.
      {"mcp-team-stdio",
       {"TEAM_MCP_PORT=+1", "TEAM_MCP_TOKEN=t", "TEAM_AGENT_SLOT_ID=s"},
       "MCP_STDIO_SERVE_FAILED subcommand=mcp-team-stdio: failed to start MCP stdio server\n",
       1},
      {"mcp-guide-stdio",
       {"QURO_MCP_PORT=0", "QURO_MCP_TOKEN="},
       "MCP_STDIO_SERVE_FAILED subcommand=mcp-guide-stdio: failed to start MCP stdio server\n",
       1},
      {"mcp-bridge",
       {"TEAM_MCP_PORT=1", "TEAM_MCP_TOKEN=t", "TEAM_AGENT_SLOT_ID=s"},
       "MCP_TCP_CONNECT_FAILED subcommand=mcp-bridge host=127.0.0.1 port=1: failed to connect "
       "to local MCP TCP listener\n",
       3},
  };
  for (const auto& c : cases) {
    HelperChild child(c.command, c.env, /*null_stdin=*/true);
    EXPECT_EQ(child.wait(20s), c.status) << c.command << " " << c.stderr_text;
    EXPECT_EQ(child.err(), c.stderr_text);
    EXPECT_EQ(child.read_out(1, 0ms), "") << "nothing on stdout";
  }
}

TEST(McpHelperCommands, StdioServerMustOpenWithInitialize) {
  HelperChild child("mcp-team-stdio",
                    {"TEAM_MCP_PORT=1", "TEAM_MCP_TOKEN=t", "TEAM_AGENT_SLOT_ID=s"});
  child.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
              "\n");
  EXPECT_EQ(child.wait(20s), 1);
  EXPECT_EQ(child.err(),
            "MCP_STDIO_SERVE_FAILED subcommand=mcp-team-stdio: failed to start MCP stdio server\n");
}

// A team session's MCP listener with tools of the test: `team_members`
// answers a member list, anything else fails.
class MembersOnlyTools final : public quroui::team::mcp::ITeamMcpTools {
 public:
  base::Json list_tools() const override {
    base::Json out = base::Json::array();
    for (const auto& t : quroui::api_types::all_tool_descriptors()) {
      out.push_back(quroui::api_types::tool_listing_entry(t));
    }
    return out;
  }
  base::Task<std::expected<std::string, std::string>> call_tool(
      quroui::team::mcp::TeamToolCall call) override {
    if (call.tool == "team_members") {
      co_return std::string(R"([{"name":"Leader","role":"lead","slot_id":")") +
          call.caller_slot_id + R"(","status":"idle"}])";
    }
    co_return std::unexpected(std::string("not served here"));
  }
};

class TeamListenerHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    quroui::team::mcp::TeamMcpServerConfig config{.team_id = "team-1",
                                                  .slot_ids = {"slot-1"},
                                                  .roster = nullptr,
                                                  .broadcaster = nullptr,
                                                  .tools = std::make_shared<MembersOnlyTools>(),
                                                  .http = nullptr};
    auto started =
        boost::asio::co_spawn(io_, quroui::team::mcp::TeamMcpServer::start(std::move(config)),
                              boost::asio::use_future)
            .get();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = *started;
  }
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::vector<std::string> team_env(std::string_view token) const {
    return {"TEAM_MCP_PORT=" + std::to_string(server_->tcp_port()),
            "TEAM_MCP_TOKEN=" + std::string(token), "TEAM_AGENT_SLOT_ID=slot-1"};
  }
  std::string token() const { return server_->slot_token("slot-1").value_or(""); }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<quroui::team::mcp::TeamMcpServer> server_;
};

fs::path sdk_root() { return fs::path(QUROUI_SOURCE_DIR) / ".node-peers"; }

// The SDK client of tests/mcp_client/call_tools.mjs on the helper.
Json sdk_session(std::string_view command, const std::vector<std::string>& env, const Json& calls) {
  Json env_object = Json::object();
  for (const auto& kv : env) {
    const auto eq = kv.find('=');
    env_object[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const Json entry = {{"command", server_binary()}, {"args", {command}}, {"env", env_object}};
  auto run = quroui::testkit::run_process(
      {"env", "MCP_SDK_ROOT=" + sdk_root().string(), "node",
       (fs::path(QUROUI_SOURCE_DIR) / "tests" / "mcp_client" / "call_tools.mjs").string(),
       entry.dump(), calls.dump()},
      60s);
  EXPECT_EQ(run.status, 0) << run.err;
  Json out = Json::parse(run.out, nullptr, false);
  if (out.is_discarded()) ADD_FAILURE() << run.out << run.err;
  out["stderr"] = run.err;
  return out;
}

bool sdk_installed() {
  return fs::exists(sdk_root() / "node_modules" / "@modelcontextprotocol" / "sdk");
}

TEST_F(TeamListenerHelpers, TeamStdioForwardsToTheListenerThroughTheSdkClient) {
  if (!sdk_installed()) GTEST_SKIP() << "the test peers are not installed";
  const Json members = {{{"name", "team_members"}, {"arguments", Json::object()}}};
  const Json ok = sdk_session("mcp-team-stdio", team_env(token()), members);
  EXPECT_EQ(ok["tools"], Json::parse(R"(["team_describe_assistant","team_list_models",)"
                                     R"("team_members","team_rename_agent","team_send_message",)"
                                     R"("team_shutdown_agent","team_spawn_agent",)"
                                     R"("team_task_create","team_task_list","team_task_update"])"));
  const Json& result = ok["calls"][0]["result"];
  EXPECT_EQ(result["isError"], false) << result.dump();
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>())[0]["slot_id"], "slot-1");

  const Json wrong = sdk_session("mcp-team-stdio", team_env("not-the-token"), members);
  const Json& refused = wrong["calls"][0]["result"];
  EXPECT_EQ(refused["isError"], true) << refused.dump();
  EXPECT_EQ(refused["structuredContent"]["code"], "MCP_TOOL_REMOTE_ERROR");
  EXPECT_EQ(refused["structuredContent"]["upstreamCode"], -32600);
  EXPECT_EQ(wrong["stderr"], "") << "a remote error is no local failure";

  const auto port = server_->tcp_port();
  server_->stop();
  server_.reset();
  const Json gone = sdk_session(
      "mcp-team-stdio",
      {"TEAM_MCP_PORT=" + std::to_string(port), "TEAM_MCP_TOKEN=x", "TEAM_AGENT_SLOT_ID=slot-1"},
      members);
  EXPECT_EQ(gone["calls"][0]["result"]["structuredContent"]["code"], "MCP_TCP_CONNECT_FAILED");
  EXPECT_EQ(gone["stderr"],
            "MCP_TCP_CONNECT_FAILED subcommand=mcp-team-stdio host=127.0.0.1 port=" +
                std::to_string(port) + ": failed to connect to local MCP TCP listener\n");
}

TEST_F(TeamListenerHelpers, TeamStdioRefusesMisfitArgumentsBeforeForwarding) {
  if (!sdk_installed()) GTEST_SKIP() << "the test peers are not installed";
  const Json calls = {{{"name", "team_rename_agent"}, {"arguments", {{"slot_id", "a"}}}},
                      {{"name", "no_such_tool"}, {"arguments", Json::object()}}};
  const Json out = sdk_session("mcp-team-stdio", team_env(token()), calls);
  EXPECT_EQ(out["calls"][0]["error"]["code"], -32602) << out.dump();
  EXPECT_NE(out["calls"][0]["error"]["message"].get<std::string>().find(
                "failed to deserialize parameters: missing field `new_name`"),
            std::string::npos);
  EXPECT_NE(out["calls"][1]["error"]["message"].get<std::string>().find("tool not found"),
            std::string::npos);
  EXPECT_EQ(server_->open_connections(), 0u);
}

std::string content_length_message(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Reads Content-Length messages from the bridge's output.
std::vector<Json> bridge_messages(HelperChild& child, std::size_t count) {
  std::vector<Json> out;
  std::size_t at = 0;
  for (int round = 0; round < 100 && out.size() < count; ++round) {
    const std::string& text = child.read_out(at + 1, 200ms);
    const auto end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) continue;
    const std::size_t length = std::stoul(text.substr(at + 16, end - at - 16));
    if (text.size() < end + 4 + length) {
      child.read_out(end + 4 + length, 30s);
      continue;
    }
    out.push_back(Json::parse(text.substr(end + 4, length)));
    at = end + 4 + length;
  }
  return out;
}

TEST_F(TeamListenerHelpers, BridgeAddsTheCredentialsToInitialize) {
  HelperChild child("mcp-bridge", team_env(token()));
  child.write(content_length_message(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  child.write("Content-Type: application/json\r\n" +
              content_length_message(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  auto answers = bridge_messages(child, 2);
  ASSERT_EQ(answers.size(), 2u) << child.read_out(0, 0ms);
  EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "quroui-team-mcp") << answers[0].dump();
  EXPECT_EQ(answers[1]["result"]["tools"].size(), 10u) << answers[1].dump();
  child.close_stdin();
  EXPECT_EQ(child.wait(20s), 0);
  EXPECT_EQ(child.err(), "");
}

TEST_F(TeamListenerHelpers, BridgeRefusesMalformedFrames) {
  struct Case {
    std::string input;
    const char* stderr_text;
    int status;
  };
  const Case cases[] = {
      {"Content-Length: 10485761\r\n\r\n",
       "MCP_FRAME_TOO_LARGE subcommand=mcp-bridge limitBytes=10485760: MCP stdio frame exceeds "
       "configured size limit\n",
       2},
      {"content-length: 2\r\n\r\n{}",
       "MCP_STDIN_FRAME_INVALID subcommand=mcp-bridge: invalid MCP stdio frame\n", 2},
      {"Content-Length: -2\r\n\r\n{}",
       "MCP_STDIN_FRAME_INVALID subcommand=mcp-bridge: invalid MCP stdio frame\n", 2},
      {std::string(8192, 'x') + "\n",
       "MCP_STDIN_FRAME_INVALID subcommand=mcp-bridge: invalid MCP stdio frame\n", 2},
      {"Content-Length:+3\r\n\r\n{x}",
       "MCP_STDIN_JSON_INVALID subcommand=mcp-bridge: stdin MCP frame body is not valid JSON\n", 2},
      {"Content-Length: 9\r\n\r\n{}",
       "MCP_STDIN_READ_FAILED subcommand=mcp-bridge: failed to read MCP stdio frame from stdin\n",
       1},
  };
  for (const auto& c : cases) {
    HelperChild child("mcp-bridge", team_env(token()));
    child.write(c.input);
    child.close_stdin();
    EXPECT_EQ(child.wait(20s), c.status) << c.stderr_text;
    EXPECT_EQ(child.err(), c.stderr_text);
  }
}

TEST(GuideHelper, BackendDownMakesFourAttemptsOverSixSeconds) {
  if (!sdk_installed()) GTEST_SKIP() << "the test peers are not installed";
  // A port nothing listens on: bound, then closed again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const auto started = std::chrono::steady_clock::now();
  const Json out = sdk_session("mcp-guide-stdio", {"QURO_MCP_PORT=" + port, "QURO_MCP_TOKEN=g"},
                               {{{"name", "team_members"}, {"arguments", Json::object()}}});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(out["tools"].size(), 12u);
  EXPECT_EQ(out["tools"][0], "quro_create_team");
  const Json& result = out["calls"][0]["result"];
  EXPECT_EQ(result["structuredContent"],
            Json({{"code", "MCP_HTTP_CONNECT_OR_TIMEOUT"},
                  {"message", "failed to connect to local guide server or request timed out"}}));
  std::string line =
      "MCP_HTTP_CONNECT_OR_TIMEOUT subcommand=mcp-guide-stdio: failed to connect to local guide "
      "server or request timed out\n";
  EXPECT_EQ(out["stderr"], line + line + line + line);
}

TEST(GuideHelper, ForwardsTheSortedBodyAndMapsReplies) {
  if (!sdk_installed()) GTEST_SKIP() << "the test peers are not installed";
  quroui::testkit::LoopbackHttpServer server([](int fd,
                                                const quroui::testkit::LoopbackHttpServer::Request&
                                                    request) {
    using S = quroui::testkit::LoopbackHttpServer;
    std::string status_body;
    int status = 200;
    if (request.head.find("Authorization: Bearer good\r\n") == std::string::npos) {
      status = 401;
      status_body = R"({"error":"unauthorized"})";
    } else if (request.body.find(R"("tool":"quro_create_team")") != std::string::npos) {
      status_body =
          R"({"teamId":"t1","name":"n","route":"/team/t1","status":"team_created","next_step":"go"})";
    } else {
      status_body = R"({"error":{"code":-32000,"data":{"code":"A","errorCode":"B"}}})";
    }
    S::send_all(
        fd, S::head(status, {"Content-Type: application/json"}, status_body.size()) + status_body);
  });
  const std::string port = std::to_string(server.port());
  const Json bad = sdk_session("mcp-guide-stdio", {"QURO_MCP_PORT=" + port, "QURO_MCP_TOKEN=bad"},
                               {{{"name", "quro_list_models"}, {"arguments", Json::object()}}});
  EXPECT_EQ(bad["calls"][0]["result"]["content"][0]["text"],
            "local guide server returned HTTP 401");
  EXPECT_EQ(bad["calls"][0]["result"]["structuredContent"]["code"], "MCP_HTTP_STATUS_ERROR");
  ASSERT_EQ(server.heads().size(), 1u) << "one attempt only";

  const Json good =
      sdk_session("mcp-guide-stdio",
                  {"QURO_MCP_PORT=" + port, "QURO_MCP_TOKEN=good", "QURO_MCP_CONVERSATION_ID=c1"},
                  {{{"name", "quro_create_team"}, {"arguments", {{"summary", "s"}}}},
                   {{"name", "team_members"}, {"arguments", Json::object()}}});
  EXPECT_EQ(
      good["calls"][0]["result"]["content"][0]["text"],
      R"({"name":"n","next_step":"go","route":"/team/t1","status":"team_created","teamId":"t1"})");
  const Json& remote = good["calls"][1]["result"]["structuredContent"];
  EXPECT_EQ(remote["code"], "MCP_TOOL_REMOTE_ERROR") << remote.dump();
  EXPECT_EQ(remote["upstreamCode"], -32000);
  EXPECT_EQ(remote["domainCode"], "A");
  EXPECT_EQ(good["stderr"], "");
}

}  // namespace
}  // namespace e2e
