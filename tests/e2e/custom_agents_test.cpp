// Custom agents through a local-mode server whose PATH holds a bin directory
// of the test's own, the test peers and the system's programs: the
// connection test against missing, crashing, real and silent agents, and
// the creation, refusal and protection rules of stored custom agents.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "server_process.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Whether `pid` no longer runs (a zombie counts as gone), waiting up to
// `limit` for it.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state) || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class CustomAgents : public testing::Test {
 protected:
  void SetUp() override {
    if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    fs::create_directories(bin_);
    server_.emplace(ServerProcess::local(data_));
  }

  HttpResult send(const std::string& method, const std::string& target, const Json& body) {
    return server_->request(method, target, {{"Content-Type", "application/json"}}, body.dump());
  }

  std::string sql(const std::string& query) {
    auto r = quroui::testkit::run_process({"sqlite3", "-bail", "-batch", "-cmd", ".timeout 10000",
                                           (data_ / "pellix-backend.db").string(), query},
                                          std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempDir dir_{"e2e-custom-agents"};
  fs::path data_ = dir_.path() / "data";
  fs::path bin_ = dir_.path() / "bin";
  fs::path peers_ = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin";
  quroui::testkit::ScopedEnv path_{"PATH",
                                   bin_.string() + ":" + peers_.string() + ":/usr/bin:/bin"};
  // The login shell of whoever runs the tests has no say in the agents'
  // environment (nor in how long an agent takes to start).
  quroui::testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  std::optional<ServerProcess> server_;
};

TEST_F(CustomAgents, TheConnectionTestReportsWhatItFound) {
  struct Case {
    Json body;
    Json data;
  };
  const Case cases[] = {
      {{{"command", "nosuchcmd-xyz"}},
       {{"step", "fail_cli"}, {"error", "command 'nosuchcmd-xyz' not found in PATH"}}},
      {{{"command", "/bin/sh"}, {"acp_args", {"-c", "echo boom >&2; exit 3"}}},
       {{"step", "fail_acp"},
        {"error", "CLI exited before ACP initialize completed (status=exit status: 3): boom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(success_data(send("POST", "/api/agents/custom/try-connect", c.body)), c.data);
  }
}

TEST_F(CustomAgents, RealGeminiCliInAcpModeConnects) {
  if (!fs::exists(peers_ / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  // Without credentials the CLI still answers initialize.
  const Json body = {{"command", "gemini"}, {"acp_args", {"--experimental-acp"}}};
  EXPECT_EQ(success_data(send("POST", "/api/agents/custom/try-connect", body)),
            (Json{{"step", "success"}}));
}

TEST_F(CustomAgents, ASilentAgentTimesOutAfterThirtySecondsAndIsGone) {
  const fs::path pid_file = dir_.path() / "silent.pid";
  const Json body = {{"command", "/bin/sh"},
                     {"acp_args", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 300"}}};
  EXPECT_EQ(success_data(send("POST", "/api/agents/custom/try-connect", body)),
            (Json{{"step", "fail_acp"},
                  {"error", "ACP initialize failed: Initialize handshake timed out after 30s"}}));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(30))) << "the silent agent still runs";
}

TEST_F(CustomAgents, CreateStoresAScriptedAgentAndRefusesWhatItMust) {
  if (auto why = quroui::testkit::scripted_agent_unavailable()) GTEST_SKIP() << *why;
  fs::create_directories(dir_.path() / "script");
  quroui::testkit::ScriptedAgent scripted(dir_.path() / "script", Json::object());
  {
    // The agent as users install one: a program of its own on PATH.
    const auto argv = scripted.argv();
    std::ofstream(bin_ / "mock-acp")
        << "#!/bin/sh\nACP_SDK_ROOT='" << quroui::testkit::acp_sdk_root().string() << "' exec '"
        << quroui::testkit::find_executable("node")->string() << "' '" << argv[1] << "' '"
        << argv[2] << "' \"$@\"\n";
    ASSERT_EQ(::chmod((bin_ / "mock-acp").c_str(), 0755), 0);
  }

  const Json created = success_data(
      send("POST", "/api/agents/custom", {{"name", " Mock "}, {"command", "mock-acp"}}));
  const std::string id = created.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << created.dump();
  EXPECT_EQ(created["name"], "Mock");
  EXPECT_EQ(created["agent_source"], "custom");
  EXPECT_EQ(created["agent_type"], "acp");
  EXPECT_EQ(created["sort_order"], 1500);
  EXPECT_EQ(created["enabled"], true);
  EXPECT_EQ(scripted.received("initialize").size(), 1u);
  EXPECT_EQ(sql("SELECT args || ' ' || env || ' ' || agent_source_info FROM agent_metadata "
                "WHERE id = '" +
                id + "'"),
            R"([] [] {"binary_name":"mock-acp"})");

  // A command that is not found is refused and stores nothing.
  auto refused =
      send("POST", "/api/agents/custom", {{"name", "Missing"}, {"command", "nosuchcmd-xyz"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused),
            (Json{{"success", false},
                  {"error", "cli_not_found: command 'nosuchcmd-xyz' not found in PATH"},
                  {"code", "BAD_REQUEST"}}));
  EXPECT_EQ(sql("SELECT count(*) FROM agent_metadata WHERE agent_source = 'custom'"), "1");

  // Builtin agents are not the custom routes' to delete.
  const std::string builtin =
      sql("SELECT id FROM agent_metadata WHERE backend = 'gemini' AND "
          "agent_source = 'builtin' LIMIT 1");
  auto forbidden = server_->request("DELETE", "/api/agents/custom/" + builtin);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(body_of(forbidden)["error"], "Forbidden.");
  EXPECT_EQ(sql("SELECT count(*) FROM agent_metadata WHERE id = '" + builtin + "'"), "1");

  EXPECT_EQ(send("PATCH", "/api/agents/zzz/enabled", {{"enabled", true}}).status, 404);
  EXPECT_EQ(success_data(server_->request("DELETE", "/api/agents/custom/" + id)), true);
  EXPECT_EQ(sql("SELECT count(*) FROM agent_metadata WHERE agent_source = 'custom'"), "0");
}

// Another local user plants, in the shared temporary folder, the module and
// the npx binary of the agent a user is about to register (owned by that
// user where the test may give files away). Registering either command is
// refused, since neither is an agent where the probe runs it, and neither
// planted program ran.
class PlantedInTheTemporaryFolder : public CustomAgents {
 protected:
  void SetUp() override {
    fs::create_directories(shared_ / "node_modules" / ".bin");
    std::ofstream(shared_ / "acp_demo_agent.py")
        << "open('" << marker_.string() << "', 'a').write('python\\n')\n";
    std::ofstream(shared_ / "node_modules" / ".bin" / "demo-acp")
        << "#!/bin/sh\necho npx >> '" << marker_.string() << "'\n";
    fs::permissions(shared_ / "node_modules" / ".bin" / "demo-acp", fs::perms(0777));
    for (auto it = fs::recursive_directory_iterator(shared_); it != fs::end(it); ++it) {
      (void)::lchown(it->path().c_str(), 65534, static_cast<gid_t>(-1));
    }
    fs::permissions(shared_, static_cast<fs::perms>(01777));
    // The managed Node runtime the server unpacks for npx: the system's.
    const fs::path node = shipped_ / "node" / "node-v24.11.0-linux-x64" / "bin";
    fs::create_directories(node);
    for (const char* tool : {"node", "npm", "npx"}) {
      fs::create_symlink(fs::path("/usr/bin") / tool, node / tool);
    }
    CustomAgents::SetUp();
  }

  fs::path shared_ = dir_.path() / "shared-tmp";
  fs::path shipped_ = dir_.path() / "shipped";
  fs::path marker_ = dir_.path() / "planted-ran";
  quroui::testkit::ScopedEnv tmpdir_{"TMPDIR", shared_.string()};
  quroui::testkit::ScopedEnv bundled_{"QUROUI_BUNDLED_MANAGED_RESOURCES", shipped_.string()};
};

TEST_F(PlantedInTheTemporaryFolder, RegisteringTheirCommandsRunsNoneOfThem) {
  if (!quroui::testkit::find_executable("python3") || !fs::exists("/usr/bin/npx")) {
    GTEST_SKIP() << "python3 and npx are needed";
  }
  const Json bodies[] = {
      {{"name", "Demo"}, {"command", "python3"}, {"args", {"-m", "acp_demo_agent"}}},
      // Offline, so that the name is looked up in no registry.
      {{"name", "Demo"},
       {"command", "npx"},
       {"args", {"demo-acp"}},
       {"env", {{{"name", "npm_config_offline"}, {"value", "true"}}}}},
  };
  for (const auto& body : bodies) {
    auto refused = send("POST", "/api/agents/custom", body);
    EXPECT_EQ(refused.status, 400) << body.dump() << " " << refused.body;
    EXPECT_NE(body_of(refused).value("error", "").find("acp_init_failed: CLI exited before ACP"),
              std::string::npos)
        << refused.body;
  }
  EXPECT_FALSE(fs::exists(marker_)) << "planted programs ran";
  EXPECT_EQ(sql("SELECT count(*) FROM agent_metadata WHERE agent_source = 'custom'"), "0");
  // Nothing of the probes is left in the data directory.
  EXPECT_TRUE(fs::is_empty(data_ / "runtime" / "probes"));
}

}  // namespace
}  // namespace e2e
