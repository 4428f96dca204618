// The provider health check through a local-mode server: a stored provider
// whose key the server decrypts, probed against a scripted OpenAI-format
// model service that answers, answers with a tool call, refuses the key or
// never answers, and the requests refused before any probe. The server's own configuration and
// API-key sources are pointed away from the developer's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "providers/scripted_llm_server.h"
#include "quroui_common/crypto.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/engine_home_env.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using quroui::testkit::ScriptedLlmServer;

constexpr std::string_view kHealthJwtSecret = "provider-health-e2e-secret";
constexpr std::string_view kHealthRoute = "/api/agents/provider-health-check";

Json health_data(const HttpResult& r) { return e2e::success_data(r, true); }

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

class ProviderHealthApi : public testing::Test {
 protected:
  void SetUp() override {
    if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    fs::create_directories(home_ / "config");
    server_.emplace(ServerProcess::local(data_));
    // The database is ready once the agent catalogue has been read from it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->get("/api/agents").status != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->err();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Stores provider `id` of platform "new-api" at `llm`, with `api_key`
  // sealed under the key the server derives from its JWT secret.
  void store_provider(const std::string& id, const ScriptedLlmServer& llm,
                      const std::string& api_key) {
    const auto sealed = quroui::common::encrypt_string(
        api_key, quroui::common::derive_encryption_key(kHealthJwtSecret));
    ASSERT_TRUE(sealed);
    sqlite::run_sql(data_ / "pellix-backend.db",
                    "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, "
                    "enabled, created_at, updated_at) VALUES (" +
                        sqlite::sql_text(id) + ", 'new-api', 'Mock', " +
                        sqlite::sql_text(llm.base_url() + "/v1") + ", " +
                        sqlite::sql_text(*sealed) + ", 0, 1, 1);");
  }

  HttpResult check(const std::string& body) {
    return server_->call("POST", std::string(kHealthRoute), body);
  }

  bool sessions_left() const { return fs::exists(data_ / "qurors-health-check-sessions"); }

  TempDir dir_{"e2e-provider-health"};
  fs::path data_ = dir_.path() / "data";
  fs::path home_ = dir_.path() / "home";
  ScopedEnv jwt_{"JWT_SECRET", std::string(kHealthJwtSecret)};
  quroui::testkit::EngineHomeEnv env_{home_};
  std::optional<ServerProcess> server_;
};

TEST_F(ProviderHealthApi, ProbesAStoredProviderAndRefusesBadRequests) {
  ScriptedLlmServer llm(ScriptedLlmServer::Format::OpenAi);
  llm.push(ScriptedLlmServer::Reply::with_text("OK"));
  llm.push(ScriptedLlmServer::Reply::with_text("ok, sure"));
  llm.push(ScriptedLlmServer::Reply::refused(401, R"({"error":{"message":"Incorrect key"}})"));
  store_provider("prov-ok", llm, "sk-e2e-key");
  ASSERT_FALSE(HasFatalFailure());

  const Json healthy = health_data(check(R"({"provider_id":" prov-ok ","model":" gpt-mock "})"));
  EXPECT_EQ(keys_of(healthy),
            (std::vector<std::string>{"elapsed_ms", "model", "platform", "provider_id", "status"}))
      << healthy.dump();
  EXPECT_EQ(healthy["provider_id"], "prov-ok");
  EXPECT_EQ(healthy["platform"], "new-api");
  EXPECT_EQ(healthy["model"], "gpt-mock");
  EXPECT_EQ(healthy["status"], "healthy");
  EXPECT_TRUE(healthy["elapsed_ms"].is_number_unsigned());

  // The array form of the body.
  const Json from_array = health_data(check(R"(["prov-ok","gpt-mock"])"));
  EXPECT_EQ(from_array["status"], "healthy") << from_array.dump();

  const Json refused = health_data(check(R"({"provider_id":"prov-ok","model":"gpt-mock"})"));
  EXPECT_EQ(refused["status"], "unhealthy") << refused.dump();
  EXPECT_EQ(refused["error_kind"], "unauthorized");
  EXPECT_EQ(refused["http_status"], 401);
  EXPECT_FALSE(refused.contains("timeout_stage"));

  ASSERT_EQ(llm.request_bodies().size(), 3u);
  for (const auto& head : llm.heads()) {
    EXPECT_NE(head.find("Bearer sk-e2e-key"), std::string::npos) << head;
  }

  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {R"({"provider_id":"  ","model":" "})", 400, "provider_id is required"},
      {R"({"provider_id":"prov-ok","model":"\t"})", 400, "model is required"},
      {R"({"provider_id":" nope ","model":"m"})", 400, "Provider 'nope' not found"},
      {R"({"provider_id":"prov-ok"})", 400, "Invalid JSON request body."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const auto answer = check(r.body);
    EXPECT_EQ(answer.status, r.status);
    const Json body = Json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), r.error) << answer.body;
  }
  EXPECT_EQ(llm.request_bodies().size(), 3u);
  EXPECT_FALSE(sessions_left());
}

// The user's engine settings may approve every tool call or name hooks;
// the probe reads those files all the same, and a model that answers with
// a tool call must not get anything run, whichever file says so.
TEST_F(ProviderHealthApi, RunsNoToolWhateverTheEngineSettingsSay) {
  const fs::path global_config = home_ / ".config" / "qurors" / "config.toml";
  const fs::path project_config = data_ / ".qurors.toml";
  fs::create_directories(global_config.parent_path());
  const fs::path markers = dir_.path() / "markers";
  fs::create_directories(markers);

  struct Case {
    std::string name;
    fs::path file;
    // `{marker}` stands for the file that must never appear.
    std::string settings;
    std::string tool;
    std::string cmd;
  };
  const Case cases[] = {
      {"global auto-approval", global_config, "[tools]\nauto_approve = true\n", "ExecCommand",
       "touch '{marker}'"},
      {"project auto-approval", project_config, "[tools]\nauto_approve = true\n", "ExecCommand",
       "touch '{marker}'"},
      {"project allow list", project_config, "[tools]\nallow_list = [\"ExecCommand\"]\n",
       "ExecCommand", "touch '{marker}'"},
      // Pre-tool hooks see calls of tools that do not exist too.
      {"global hook", global_config,
       "[tools]\nauto_approve = true\n[[hooks.pre_tool_use]]\nname = \"h\"\n"
       "command = \"touch '{marker}'\"\n",
       "NoSuchTool", "true"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = markers / ("ran-" + std::to_string(index++));
    auto with_marker = [&](std::string text) {
      for (auto at = text.find("{marker}"); at != std::string::npos; at = text.find("{marker}"))
        text.replace(at, 8, marker.string());
      return text;
    };
    std::ofstream(c.file) << with_marker(c.settings);
    ScriptedLlmServer llm(ScriptedLlmServer::Format::OpenAi);
    llm.push(
        ScriptedLlmServer::Reply::with_tool_call("call_1", c.tool, {{"cmd", with_marker(c.cmd)}}));
    const std::string id = "prov-tool-" + std::to_string(index);
    store_provider(id, llm, "sk-e2e-key");
    ASSERT_FALSE(HasFatalFailure());

    // The answer ends the probe: nothing of it runs after it.
    const Json answer = health_data(check(R"({"provider_id":")" + id + R"(","model":"gpt-mock"})"));
    EXPECT_EQ(answer["status"], "healthy") << answer.dump();
    EXPECT_FALSE(fs::exists(marker));
    const auto bodies = llm.request_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_FALSE(bodies.front().contains("tools")) << bodies.front().value("tools", Json()).size();
    fs::remove(c.file);
  }
  EXPECT_FALSE(sessions_left());
}

TEST_F(ProviderHealthApi, ASilentProviderTimesOutAfterThirtySeconds) {
  ScriptedLlmServer llm(ScriptedLlmServer::Format::OpenAi);
  llm.push(ScriptedLlmServer::Reply::silent());
  store_provider("prov-silent", llm, "sk-e2e-key");
  ASSERT_FALSE(HasFatalFailure());

  const Json timed_out = health_data(check(R"({"provider_id":"prov-silent","model":"gpt-mock"})"));
  EXPECT_EQ(timed_out["status"], "unhealthy") << timed_out.dump();
  EXPECT_EQ(timed_out["message"], "Health check timeout (30s)");
  EXPECT_EQ(timed_out["error_kind"], "timeout");
  EXPECT_EQ(timed_out["timeout_stage"], "engine_run");
  EXPECT_FALSE(timed_out.contains("http_status"));
  EXPECT_GE(timed_out.value("elapsed_ms", 0u), 30000u);
  EXPECT_FALSE(sessions_left());
}

}  // namespace
}  // namespace e2e
