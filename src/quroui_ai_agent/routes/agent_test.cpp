#include "quroui_ai_agent/routes/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quroui_ai_agent/registry/registry_test_support.h"
#include "quroui_ai_agent/routes/route_test_support.h"
#include "quroui_ai_agent/services/custom_agent_test_support.h"
#include "quroui_db/repository/provider_repository.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/scoped_env.h"

namespace quroui::ai_agent::registry_test {
namespace {

constexpr std::string_view kInvalidBody =
    R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})";

// The /api/agents router over the fixture's registry, with PATH reduced to
// a bin directory of the test's own.
class AgentRoutesTest : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    auto service = AgentService::make(registry_, std::make_shared<realtime::RecordingBroadcaster>(),
                                      std::make_shared<db::SqliteProviderRepository>(*db_),
                                      common::derive_encryption_key("test"), dir_.path().string());
    router_ = agent_routes(AgentRouterState{service, registry_});
  }

  // An executable `name` in the bin directory.
  void install(const std::string& name) {
    const auto exe = bin_ / name;
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  }

  base::HttpResponse send(std::string method, std::string_view path,
                          std::optional<std::string> body = std::nullopt,
                          std::string content_type = "application/json") {
    auto req = route_test::json_request(std::move(method), std::string(path), std::move(body),
                                        std::move(content_type));
    return run(router_.handle(req));
  }

  // The `data` of a success answer.
  base::Json data_of(const base::HttpResponse& r) { return route_test::success_data(r); }

  const base::Json* entry_named(const base::Json& list, std::string_view name) {
    for (const auto& e : list) {
      if (e["name"] == name) return &e;
    }
    return nullptr;
  }

  // The error body of a failed request.
  static std::string error_body(std::string_view error, std::string_view code) {
    return R"({"success":false,"error":)" + base::Json(error).dump() + R"(,"code":")" +
           std::string(code) + "\"}";
  }

  testkit::TempDir bin_{"quroui_agent_routes_bin"};
  testkit::ScopedEnv path_{"PATH", bin_.path().string()};
  testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  base::http::Router router_;
};

TEST_F(AgentRoutesTest, TheListShowsAcpEntriesOnlyAndRefreshProbesAgain) {
  install("gemini");
  // A disabled builtin stays listed, switched off and unavailable.
  exec(std::string("UPDATE agent_metadata SET enabled = 0 WHERE id = '") + kClaudeId + "'");
  hydrate();

  auto list = data_of(send("GET", "/api/agents"));
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(entry_named(list, "Legacy Runtime"), nullptr);
  for (const auto& e : list) EXPECT_EQ(e["agent_type"], "acp") << e["name"];
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0]["name"], "Claude Code");
  EXPECT_EQ(list[1]["name"], "Codex CLI");
  EXPECT_EQ(list[2]["name"], "Gemini CLI");
  EXPECT_EQ(list[3]["name"], "Auggie");
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[0]["available"], false);
  EXPECT_EQ(list[2]["available"], true);
  EXPECT_EQ(list[3]["available"], false);

  // The list is read from memory: a new executable shows after a refresh.
  install("auggie");
  EXPECT_EQ((*entry_named(data_of(send("GET", "/api/agents")), "Auggie"))["available"], false);
  auto refreshed = data_of(send("POST", "/api/agents/refresh"));
  EXPECT_EQ((*entry_named(refreshed, "Auggie"))["available"], true);
  EXPECT_EQ(refreshed.size(), list.size());

  // A row written behind the service's back (another process, a hand edit)
  // shows after a refresh too: the rows are read again, not only probed.
  insert_custom("mine1", "Written Elsewhere");
  EXPECT_FALSE(entry_named(data_of(send("GET", "/api/agents")), "Written Elsewhere"));
  auto reread = data_of(send("POST", "/api/agents/refresh"));
  EXPECT_TRUE(entry_named(reread, "Written Elsewhere"));
  EXPECT_EQ(reread.size(), list.size() + 1);
}

TEST_F(AgentRoutesTest, OnlyAQurorsRowAndACustomRowListTheCustomRowAlone) {
  exec("DELETE FROM agent_metadata WHERE agent_type <> 'qurors'");
  insert_custom("mine1", "Mine");
  hydrate();
  auto list = data_of(send("GET", "/api/agents"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "mine1");
}

TEST_F(AgentRoutesTest, HealthCheckIsAPathLookupOfTheBuiltinCommand) {
  install("gemini");
  // A disabled row is checked all the same, and a custom row is no builtin.
  exec("UPDATE agent_metadata SET enabled = 0 WHERE backend = 'gemini'");
  insert_custom("mine1", "Mine", "mine");
  install("my-agent");
  hydrate();

  struct Case {
    std::string body;
    bool available;
    bool has_latency;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"backend":"gemini","extra":1})", true, true, std::nullopt},
      {R"({"backend":"x"})", false, false, "No agent_metadata row for backend 'x'"},
      {R"({"backend":"mine"})", false, false, "No agent_metadata row for backend 'mine'"},
      {R"({"backend":"Gemini"})", false, false, "No agent_metadata row for backend 'Gemini'"},
      {R"({"backend":"auggie"})", false, true,
       "Spawn command for backend 'auggie' not found in PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto data = data_of(send("POST", "/api/agents/health-check", c.body));
    EXPECT_EQ(data["available"], c.available);
    EXPECT_EQ(data.contains("latency"), c.has_latency);
    if (c.has_latency) {
      EXPECT_TRUE(data["latency"].is_number_unsigned());
    }
    if (c.error) {
      EXPECT_EQ(data["error"], *c.error);
    } else {
      EXPECT_FALSE(data.contains("error"));
    }
  }
  // The check leaves the catalogue as it was.
  EXPECT_EQ((*entry_named(data_of(send("GET", "/api/agents")), "Gemini CLI"))["available"], false);
}

TEST_F(AgentRoutesTest, RefusedRequestsAndOtherMethods) {
  hydrate();
  const std::string agent =
      base::Json(custom_agent_test::write_minimal_acp_agent(bin_ / "mock-agent").string()).dump();
  const std::string valid = R"({"name":"X","command":)" + agent + "}";
  const std::string gemini = kGeminiId;
  const std::string json = "application/json";
  const std::string invalid(kInvalidBody);
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::string content_type;
    unsigned status;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"POST", "/api/agents/health-check", "{}", json, 400, invalid},
      {"POST", "/api/agents/health-check", "{", json, 400, invalid},
      {"POST", "/api/agents/health-check", R"({"backend":7})", json, 400, invalid},
      {"POST", "/api/agents/health-check", R"({"backend":"a","backend":"b"})", json, 400, invalid},
      {"POST", "/api/agents/health-check", R"({"backend":"gemini"})", "text/plain", 415,
       error_body("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE")},
      {"POST", "/api/agents/health-check", std::nullopt, "", 415, std::nullopt},
      {"DELETE", "/api/agents", std::nullopt, "", 405, std::nullopt},
      {"GET", "/api/agents/refresh", std::nullopt, "", 405, std::nullopt},
      {"GET", "/api/agents/health-check", std::nullopt, "", 405, std::nullopt},
      {"POST", "/api/agents/provider-health-check", "{}", json, 400, invalid},
      {"POST", "/api/agents/provider-health-check", R"(["p1"])", json, 400, invalid},
      {"POST", "/api/agents/provider-health-check", R"(["p1","m"])", "text/plain", 415,
       error_body("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE")},
      {"GET", "/api/agents/provider-health-check", std::nullopt, "", 405, std::nullopt},
      // Unreadable bodies never reach the service.
      {"POST", "/api/agents/custom", R"({"name":"X"})", json, 400, invalid},
      {"POST", "/api/agents/custom", R"(["X"])", json, 400, invalid},
      {"POST", "/api/agents/custom", R"({"name":"X","command":"a","command":"b"})", json, 400,
       invalid},
      {"POST", "/api/agents/custom", valid, "text/plain", 415,
       error_body("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE")},
      {"PATCH", "/api/agents/" + gemini + "/enabled", R"({"enabled":"no"})", json, 400, invalid},
      {"POST", "/api/agents/custom/try-connect",
       R"({"command":"x","env":[{"name":"A","value":"1"}]})", json, 400, invalid},
      // The service's refusals.
      {"POST", "/api/agents/custom", R"({"name":" ","command":"x"})", json, 400,
       error_body("name must not be empty", "BAD_REQUEST")},
      {"POST", "/api/agents/custom", R"({"name":"X","command":"nosuchcmd-xyz"})", json, 400,
       error_body("cli_not_found: command 'nosuchcmd-xyz' not found in PATH", "BAD_REQUEST")},
      {"PUT", "/api/agents/custom/zzz", valid, json, 404,
       error_body("Agent 'zzz' not found", "NOT_FOUND")},
      {"PUT", "/api/agents/custom/" + gemini, valid, json, 403,
       error_body("Forbidden.", "FORBIDDEN")},
      {"DELETE", "/api/agents/custom/" + gemini, std::nullopt, "", 403,
       error_body("Forbidden.", "FORBIDDEN")},
      {"DELETE", "/api/agents/custom/zzz", std::nullopt, "", 404,
       error_body("Agent 'zzz' not found", "NOT_FOUND")},
      {"PATCH", "/api/agents/zzz/enabled", R"({"enabled":true})", json, 404,
       error_body("Agent 'zzz' not found", "NOT_FOUND")},
      {"POST", "/api/agents/custom/try-connect", R"({"command":" \t"})", json, 400,
       error_body("command must not be empty", "BAD_REQUEST")},
      {"POST", "/api/agents/provider-health-check", R"({"provider_id":" ","model":" "})", json, 400,
       error_body("provider_id is required", "BAD_REQUEST")},
      {"POST", "/api/agents/provider-health-check", R"([" ghost ","m"])", json, 400,
       error_body("Provider 'ghost' not found", "BAD_REQUEST")},
      // Other methods on these paths.
      {"GET", "/api/agents/custom", std::nullopt, "", 405, std::nullopt},
      {"GET", "/api/agents/custom/try-connect", std::nullopt, "", 405, std::nullopt},
      {"PATCH", "/api/agents/custom/zzz", R"({"enabled":true})", json, 405, std::nullopt},
      {"GET", "/api/agents/zzz/enabled", std::nullopt, "", 405, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or(""));
    auto r = send(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.answer) {
      EXPECT_EQ(r.body, *c.answer);
    }
  }
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM agent_metadata WHERE agent_source = 'custom'"),
            "0");
  EXPECT_EQ(text("SELECT name || ' ' || enabled FROM agent_metadata WHERE id = '" + gemini + "'"),
            "Gemini CLI 1");
}

TEST_F(AgentRoutesTest, ACustomAgentFromCreationToDeletion) {
  hydrate();
  const std::string agent =
      custom_agent_test::write_minimal_acp_agent(bin_ / "mock-agent").string();
  const std::string command = base::Json(agent).dump();

  // An id in the body is ignored: the id of a new agent is always drawn.
  auto created = data_of(send("POST", "/api/agents/custom",
                              R"({"name":" Mock ","id":"mine","command":)" + command + "}"));
  const std::string id = created.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << created.dump();
  EXPECT_EQ(created["name"], "Mock");
  EXPECT_EQ(created["agent_source"], "custom");
  EXPECT_EQ(created["agent_type"], "acp");
  EXPECT_EQ(created["sort_order"], 1500);
  EXPECT_EQ(created["enabled"], true);
  EXPECT_EQ(created["agent_source_info"], (base::Json{{"binary_name", agent}}));
  EXPECT_FALSE(created.contains("args"));

  // The array form of the body names the fields in order.
  auto from_array = data_of(send("POST", "/api/agents/custom", R"(["Mock",)" + command + "]"));
  EXPECT_NE(from_array["id"], id);
  from_array.erase("id");
  created.erase("id");
  EXPECT_EQ(from_array, created);

  auto edited = data_of(send("PUT", "/api/agents/custom/" + id,
                             R"({"name":"Edited","command":)" + command + R"(,"args":["--acp"]})"));
  EXPECT_EQ(edited["id"], id);
  EXPECT_EQ(edited["name"], "Edited");
  EXPECT_EQ(edited["args"], base::Json::array({"--acp"}));

  auto disabled = data_of(send("PATCH", "/api/agents/" + id + "/enabled", R"({"enabled":false})"));
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(disabled["name"], "Edited");

  EXPECT_EQ(data_of(send("DELETE", "/api/agents/custom/" + id)), true);
  EXPECT_EQ(entry_named(data_of(send("GET", "/api/agents")), "Edited"), nullptr);
  EXPECT_NE(entry_named(data_of(send("GET", "/api/agents")), "Mock"), nullptr);
}

TEST_F(AgentRoutesTest, TheSwitchTurnsABuiltinAgentOff) {
  hydrate();
  auto off = data_of(
      send("PATCH", std::string("/api/agents/") + kGeminiId + "/enabled", R"({"enabled":false})"));
  EXPECT_EQ(off["name"], "Gemini CLI");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ((*entry_named(data_of(send("GET", "/api/agents")), "Gemini CLI"))["enabled"], false);
}

TEST_F(AgentRoutesTest, TheConnectionTestAnswersEveryOutcomeWithSuccess) {
  hydrate();
  const std::string agent =
      custom_agent_test::write_minimal_acp_agent(bin_ / "mock-agent").string();
  struct Case {
    base::Json body;
    base::Json data;
  };
  const Case cases[] = {
      {{{"command", agent}, {"runtime_scope_id", nullptr}}, {{"step", "success"}}},
      {{{"command", "nosuchcmd-xyz"}},
       {{"step", "fail_cli"}, {"error", "command 'nosuchcmd-xyz' not found in PATH"}}},
      {{{"command", "/bin/sh"},
        {"acp_args", {"-c", "echo \"$WHO\" >&2; exit 3"}},
        {"env", {{"WHO", "boom"}}}},
       {{"step", "fail_acp"},
        {"error", "CLI exited before ACP initialize completed (status=exit status: 3): boom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(data_of(send("POST", "/api/agents/custom/try-connect", c.body.dump())), c.data);
  }
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM agent_metadata WHERE agent_source = 'custom'"),
            "0");
}

}  // namespace
}  // namespace quroui::ai_agent::registry_test
