#include "quroui_mcp/adapter_qurors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "quro_config/config.h"
#include "quroui_mcp/adapter_test_support.h"
#include "quroui_runtime/test_env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::mcp {
namespace {

using testing::file_inode;
using testing::file_text;
using testing::run_adapter_task;

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;

// A fake `qurors` first on PATH that prints `config` as its path.
class QurorsAdapterTest : public ::testing::Test {
 protected:
  QurorsAdapterTest()
      : path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"),
        home_("HOME", (dir_ / "home").string()) {
    std::filesystem::create_directories(dir_ / "bin");
    fake_qurors("echo '" + config().string() + "'");
  }
  void fake_qurors(const std::string& body) {
    runtime::testing::write_sh_script(dir_ / "bin" / "qurors", body);
  }
  std::filesystem::path config() const { return dir_ / "home" / "cfg" / "qurors" / "config.toml"; }
  void write_config(std::string_view text) {
    std::filesystem::create_directories(config().parent_path());
    std::ofstream(config(), std::ios::trunc) << text;
  }

  testkit::TempDir dir_{"mcp-qurors"};
  testkit::ScopedEnv path_;
  testkit::ScopedEnv home_;
  QurorsAdapter adapter_;
};

TEST_F(QurorsAdapterTest, InstalledHttpEntryReadsBackThroughTheEngine) {
  write_config(
      "# my engine\n"
      "[providers.local] # a provider\n"
      "model = \"m1\"\n"
      "[mcp.servers.old]\n"
      "transport = \"stdio\"\n"
      "command = \"x\"\n"
      "deferred = false\n");
  auto installed = run_adapter_task(adapter_.install_server(
      "web", McpServerTransport(McpHttpTransport{.url = "https://h/mcp",
                                                 .headers = {{"Authorization", "Bearer t"}}})));
  ASSERT_TRUE(installed) << installed.error().to_string();
  auto replaced = run_adapter_task(adapter_.install_server(
      "old", McpServerTransport(McpStdioTransport{.command = "y", .args = {}, .env = {}})));
  ASSERT_TRUE(replaced);
  const std::string text = file_text(config());
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  // The replaced entry lost the key the adapter does not write.
  EXPECT_EQ(text.find("deferred"), std::string::npos) << text;

  base::testing::LogCapture logs;
  quro::config::ConfigFile engine = quro::config::load_config_file(config());
  EXPECT_TRUE(logs.events().empty()) << logs.all_text();
  ASSERT_EQ(engine.mcp.servers.count("web"), 1u) << text;
  EXPECT_EQ(engine.mcp.servers["web"].transport, quro::config::TransportType::StreamableHttp);
  EXPECT_EQ(engine.mcp.servers["web"].url, "https://h/mcp");
  EXPECT_EQ(engine.mcp.servers["old"].command, "y");
  EXPECT_EQ(engine.providers["local"].model, "m1");

  auto servers = run_adapter_task(adapter_.detect_existing());
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].name, "old");
  EXPECT_EQ((*servers)[1].transport,
            McpServerTransport(McpHttpTransport{.url = "https://h/mcp",
                                                .headers = {{"Authorization", "Bearer t"}}}));
  ASSERT_TRUE(run_adapter_task(adapter_.remove_server("web")));
  ASSERT_TRUE(run_adapter_task(adapter_.remove_server("old")));
  auto empty = toml::parse(file_text(config()));
  EXPECT_TRUE(empty["mcp"]["servers"].as_table()->empty());
  EXPECT_EQ(empty["providers"]["local"]["model"].value<std::string>(), "m1");
}

TEST(QurorsServers, DetectionTable) {
  auto servers = read_qurors_servers(R"(
[mcp.servers.a]
command = "npx"
args = ["-y", 1, "pkg"]
env = { K = "v", N = 2 }
[mcp.servers.b]
type = "sse"
url = "https://h/sse"
headers = { A = "1", B = true }
[mcp.servers.c]
transport = "http"
url = "https://h/c"
[mcp.servers.d]
transport = "streamable_http"
url = "https://h/d"
[mcp.servers.e]
transport = "websocket"
url = "ws://h"
[mcp.servers.f]
transport = "sse"
[mcp.servers.g]
transport = "stdio"
)");
  ASSERT_TRUE(servers);
  std::vector<DetectedServer> expected = {
      {"a", std::nullopt,
       McpServerTransport(
           McpStdioTransport{.command = "npx", .args = {"-y", "pkg"}, .env = {{"K", "v"}}}),
       true},
      {"b", std::nullopt,
       McpServerTransport(McpSseTransport{.url = "https://h/sse", .headers = {{"A", "1"}}}), true},
      {"c", std::nullopt, McpServerTransport(McpHttpTransport{.url = "https://h/c"}), true},
      {"d", std::nullopt, McpServerTransport(McpHttpTransport{.url = "https://h/d"}), true},
  };
  EXPECT_EQ(*servers, expected);
  EXPECT_TRUE(read_qurors_servers("[providers.x]\nmodel = \"m\"\n")->empty());
  EXPECT_TRUE(read_qurors_servers("mcp = 1\n")->empty());
  auto refused = read_qurors_servers("[mcp\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("failed to parse TOML: "))
      << refused.error().text();
}

TEST_F(QurorsAdapterTest, PathQueryAndUnreadableFiles) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"echo '   '", "qurors --config-path returned empty output"},
      {"echo nope >&2; exit 4", "`qurors --config-path` exited with exit status: 4: nope\n"},
  };
  for (const auto& c : cases) {
    fake_qurors(c.body);
    auto detected = run_adapter_task(adapter_.detect_existing());
    ASSERT_FALSE(detected) << c.body;
    EXPECT_EQ(detected.error().text(), c.error);
  }
  fake_qurors("echo '" + config().string() + "'");
  // Missing file: empty, removal creates nothing, install creates the
  // folders and only mcp.servers.
  EXPECT_TRUE(run_adapter_task(adapter_.detect_existing())->empty());
  ASSERT_TRUE(run_adapter_task(adapter_.remove_server("a")));
  EXPECT_FALSE(std::filesystem::exists(config().parent_path()));
  ASSERT_TRUE(run_adapter_task(adapter_.install_server(
      "a", McpServerTransport(McpStdioTransport{.command = "srv", .args = {}, .env = {}}))));
  EXPECT_EQ(file_text(config()), "[mcp.servers.a]\ncommand = 'srv'\ntransport = 'stdio'");

  const std::string broken = "[mcp.servers.a]\ncommand = \n";
  write_config(broken);
  auto installed = run_adapter_task(adapter_.install_server(
      "b", McpServerTransport(McpSseTransport{.url = "https://h", .headers = {}})));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text().starts_with("failed to parse TOML: "));
  EXPECT_EQ(file_text(config()), broken);
  write_config("mcp = 3\n");
  auto not_table = run_adapter_task(adapter_.install_server(
      "b", McpServerTransport(McpSseTransport{.url = "https://h", .headers = {}})));
  ASSERT_FALSE(not_table);
  EXPECT_EQ(not_table.error().text(), "mcp is not a table");

  // Without the program nothing runs at all.
  std::filesystem::remove(dir_ / "bin" / "qurors");
  EXPECT_FALSE(*run_adapter_task(adapter_.is_installed()));
  auto absent = run_adapter_task(adapter_.remove_server("a"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "Agent CLI not installed: qurors");
}

}  // namespace
}  // namespace quroui::mcp
