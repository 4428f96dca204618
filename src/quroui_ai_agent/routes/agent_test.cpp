#include "quroui_ai_agent/routes/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quroui_ai_agent/registry/registry_test_support.h"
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
    auto service = AgentService::make(
        registry_, std::make_shared<realtime::RecordingBroadcaster>(),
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
    base::http::Request req;
    req.method = std::move(method);
    req.target = req.path = std::string(path);
    if (body) {
      req.headers.add("content-type", content_type);
      req.body = std::move(*body);
    }
    return run(router_.handle(req));
  }

  // The `data` of a success answer.
  base::Json data_of(const base::HttpResponse& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    auto parsed = base::parse_json(r.body);
    EXPECT_TRUE(parsed) << r.body;
    if (!parsed) return {};
    EXPECT_EQ(parsed->value["success"], true);
    EXPECT_FALSE(parsed->value.contains("message"));
    return parsed->value["data"];
  }

  const base::Json* entry_named(const base::Json& list, std::string_view name) {
    for (const auto& e : list) {
      if (e["name"] == name) return &e;
    }
    return nullptr;
  }

  testkit::TempDir bin_{"quroui_agent_routes_bin"};
  testkit::ScopedEnv path_{"PATH", bin_.path().string()};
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
    if (c.has_latency) EXPECT_TRUE(data["latency"].is_number_unsigned());
    if (c.error) {
      EXPECT_EQ(data["error"], *c.error);
    } else {
      EXPECT_FALSE(data.contains("error"));
    }
  }
  // The check leaves the catalogue as it was.
  EXPECT_EQ((*entry_named(data_of(send("GET", "/api/agents")), "Gemini CLI"))["available"], false);
}

TEST_F(AgentRoutesTest, RefusedBodiesAndOtherMethods) {
  hydrate();
  struct Case {
    std::string method;
    std::string_view path;
    std::optional<std::string> body;
    std::string content_type;
    unsigned status;
    std::optional<std::string_view> answer;
  };
  const Case cases[] = {
      {"POST", "/api/agents/health-check", "{}", "application/json", 400, kInvalidBody},
      {"POST", "/api/agents/health-check", "{", "application/json", 400, kInvalidBody},
      {"POST", "/api/agents/health-check", R"({"backend":7})", "application/json", 400,
       kInvalidBody},
      {"POST", "/api/agents/health-check", R"({"backend":"a","backend":"b"})", "application/json",
       400, kInvalidBody},
      {"POST", "/api/agents/health-check", R"({"backend":"gemini"})", "text/plain", 415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {"POST", "/api/agents/health-check", std::nullopt, "", 415, std::nullopt},
      {"DELETE", "/api/agents", std::nullopt, "", 405, std::nullopt},
      {"GET", "/api/agents/refresh", std::nullopt, "", 405, std::nullopt},
      {"GET", "/api/agents/health-check", std::nullopt, "", 405, std::nullopt},
      {"POST", "/api/agents/custom", "{}", "application/json", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::string(c.path));
    auto r = send(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.answer) EXPECT_EQ(r.body, *c.answer);
  }
}

}  // namespace
}  // namespace quroui::ai_agent::registry_test
