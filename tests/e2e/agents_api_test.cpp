// The agent catalogue routes of a local-mode server whose PATH holds a bin
// directory of the test's own, the test peers and the system's programs:
// the list, a refresh after an agent's program appears, the health check,
// and a catalogue row with a damaged JSON column.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json data_without_message(const HttpResult& r) { return e2e::success_data(r, true); }

const Json* entry_named(const Json& list, std::string_view name) {
  for (const auto& e : list) {
    if (e.value("name", "") == name) return &e;
  }
  return nullptr;
}

// The seeded ACP catalogue in its order: the three main agents by their
// own sort order, then the others that share one sort order in byte order
// of their names, then the row sorted after them. The seeded rows of other
// agent types (the retired engine, a gateway and Nanobot) are not listed.
const std::vector<std::string> kListed = {
    "Claude Code", "Codex CLI", "Gemini CLI", "Auggie", "CodeBuddy", "Copilot",
    "Cursor",      "Droid",     "Goose",      "Hermes", "Kimi",      "Kiro",
    "OpenCode",    "Qoder",     "Qwen",       "Snow",   "Vibe",      "OpenClaw"};

class AgentsApi : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(peers_ / "gemini")) GTEST_SKIP() << "the test peers are not installed";
    if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    fs::create_directories(bin_);
  }

  void start() {
    server_.emplace(ServerProcess::local(data_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->get("/api/agents").status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the agent routes never answered: " << server_->err();
  }

  void sql(const std::string& statements) {
    auto r = quroui::testkit::run_process({"sqlite3", "-bail", "-batch", "-cmd", ".timeout 10000",
                                           (data_ / "pellix-backend.db").string(), statements},
                                          std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void install(const std::string& name) {
    const auto exe = bin_ / name;
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  }

  HttpResult post(const std::string& target, const std::string& body) {
    return server_->request("POST", target, {{"Content-Type", "application/json"}}, body);
  }

  TempDir dir_{"e2e-agents"};
  fs::path data_ = dir_.path() / "data";
  fs::path bin_ = dir_.path() / "bin";
  fs::path peers_ = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin";
  quroui::testkit::ScopedEnv path_{"PATH",
                                   bin_.string() + ":" + peers_.string() + ":/usr/bin:/bin"};
  std::optional<ServerProcess> server_;
};

TEST_F(AgentsApi, ListRefreshAndHealthCheckOverThisPath) {
  // A first run creates and seeds the database; the Auggie row's env is
  // then damaged before the run under test reads the catalogue.
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(server_->stop(SIGTERM), 0);
  sql("UPDATE agent_metadata SET env = 'not json' WHERE name = 'Auggie';");
  start();
  ASSERT_FALSE(HasFatalFailure());

  const Json list = data_without_message(server_->get("/api/agents"));
  std::vector<std::string> names;
  for (const auto& e : list) {
    names.push_back(e.value("name", "<no name>"));
    EXPECT_EQ(e["agent_type"], "acp") << e["name"];
  }
  EXPECT_EQ(names, kListed);
  ASSERT_NE(entry_named(list, "Gemini CLI"), nullptr);
  EXPECT_EQ((*entry_named(list, "Gemini CLI"))["available"], true);
  const Json& auggie = *entry_named(list, "Auggie");
  EXPECT_EQ(auggie["available"], false);
  EXPECT_FALSE(auggie.contains("env")) << auggie.dump();
  // One warning names the damaged column, at the start-up hydration.
  ASSERT_TRUE(server_->wait_for_output(
      [](const std::string& out) { return out.find("AgentRegistry hydrated") != std::string::npos; },
      std::chrono::seconds(10)));
  std::size_t warnings = 0;
  const std::string& err = server_->out();
  for (std::size_t at = 0; (at = err.find("failed to decode JSON column", at)) != std::string::npos;
       ++at) {
    const std::size_t line = err.rfind('\n', at) + 1;
    const std::string text = err.substr(line, err.find('\n', at) - line);
    EXPECT_NE(text.find(" WARN "), std::string::npos) << text;
    EXPECT_NE(text.find("field=env"), std::string::npos) << text;
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << err;

  install("auggie");
  const Json refreshed = data_without_message(post("/api/agents/refresh", ""));
  ASSERT_NE(entry_named(refreshed, "Auggie"), nullptr);
  EXPECT_EQ((*entry_named(refreshed, "Auggie"))["available"], true);
  EXPECT_EQ(refreshed.size(), kListed.size());

  const Json gemini =
      data_without_message(post("/api/agents/health-check", R"({"backend":"gemini"})"));
  EXPECT_EQ(gemini["available"], true);
  EXPECT_TRUE(gemini["latency"].is_number_unsigned()) << gemini.dump();
  EXPECT_FALSE(gemini.contains("error"));
  EXPECT_EQ(data_without_message(post("/api/agents/health-check", R"({"backend":"x"})")),
            Json::parse(R"({"available":false,"error":"No agent_metadata row for backend 'x'"})"));
  const auto empty = post("/api/agents/health-check", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Json::parse(empty.body, nullptr, false),
            Json::parse(R"({"success":false,"error":"Invalid JSON request body.",)"
                        R"("code":"BAD_REQUEST"})"));
}

TEST_F(AgentsApi, AnUnreadableCatalogueStopsTheStartUp) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(server_->stop(SIGTERM), 0);
  sql("ALTER TABLE agent_metadata RENAME TO agent_metadata_gone;");
  auto run = run_to_exit(ServerProcess::local_arguments(data_));
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.err, "BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init: failed to initialize "
                     "application services\n");
  EXPECT_NE(run.out.find("Failed to hydrate agent registry: Internal error: load agent_metadata: "),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace e2e
