// The provider catalogue through the binary: providers created, listed,
// updated and deleted over HTTP, with the database file read from outside
// (sqlite3) to see that neither the API key nor the Bedrock secret is ever
// written in clear; the answers to refused requests; a stored row that no
// longer reads; and a remote-mode server, which answers both secrets masked
// and keeps them when a client sends the masks back.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database_server.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kProviderApiKey = "sk-e2e-clear-api-key-7731";
constexpr std::string_view kProviderBedrockSecret = "e2eBedrockSecretAccessKey-0042";
constexpr std::string_view kAdminPassword = "Quiet-Heron-Meadow-17";

std::string openai_body(std::string_view more = {}) {
  return R"({"platform":"openai","name":"OpenAI","base_url":"https://api.example.test/v1",)"
         R"("api_key":")" +
         std::string(kProviderApiKey) + "\"" + std::string(more) + "}";
}

std::string bedrock_body(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","platform":"bedrock","name":"AWS","base_url":"","api_key":"",)"
         R"("models":["anthropic.claude"],"bedrock_config":{"auth_method":"accessKey",)"
         R"("region":"eu-west-1","access_key_id":"AKIAE2E","secret_access_key":")" +
         std::string(kProviderBedrockSecret) + R"("}})";
}

std::string provider_error(std::string_view error, std::string_view code) {
  return R"({"success":false,"error":")" + std::string(error) + R"(","code":")" +
         std::string(code) + R"("})";
}

// The `data` of a success envelope with status `status`.
Json provider_data(const HttpResult& r, int status) {
  EXPECT_EQ(r.status, status) << r.body.substr(0, 400);
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || body.value("success", false) != true || !body.contains("data")) {
    ADD_FAILURE() << "no success envelope: " << r.body.substr(0, 400);
    return Json();
  }
  return body["data"];
}

class ProvidersApi : public DatabaseServerTest {
 protected:
  ProvidersApi() : DatabaseServerTest("e2e-providers") {}
};

TEST_F(ProvidersApi, CreatedProvidersKeepTheirSecretsOutOfTheFile) {
  const Json openai = provider_data(call("POST", "/api/providers", openai_body()), 201);
  const std::string id = openai.value("id", "");
  EXPECT_TRUE(id.starts_with("prov_")) << openai.dump();
  EXPECT_EQ(id.size(), 5u + 36u) << id;
  // Local mode: the desktop host reads its keys back.
  EXPECT_EQ(openai["api_key"], kProviderApiKey);
  EXPECT_EQ(openai["models"], Json::array());
  EXPECT_EQ(openai["enabled"], true);
  EXPECT_FALSE(openai.contains("bedrock_config"));

  const Json bedrock = provider_data(call("POST", "/api/providers", bedrock_body("aws")), 201);
  EXPECT_EQ(bedrock["bedrock_config"]["secret_access_key"], kProviderBedrockSecret);

  const std::string stored_key =
      sql("SELECT api_key_encrypted FROM providers WHERE id = " + sqlite::sql_text(id) + ";");
  EXPECT_FALSE(stored_key.empty());
  EXPECT_EQ(stored_key.find(kProviderApiKey), std::string::npos);
  const Json stored_bedrock =
      Json::parse(sql("SELECT bedrock_config FROM providers WHERE id = 'aws';"), nullptr, false);
  EXPECT_TRUE(stored_bedrock.value("secret_access_key", "").starts_with("enc:"))
      << stored_bedrock.dump();
  EXPECT_EQ(stored_bedrock.value("access_key_id", ""), "AKIAE2E");
  EXPECT_EQ(files_holding(data_, kProviderApiKey), std::vector<std::string>{});
  EXPECT_EQ(files_holding(data_, kProviderBedrockSecret), std::vector<std::string>{});

  const Json listed = provider_data(call("GET", "/api/providers"), 200);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0], openai);
  EXPECT_EQ(listed[1], bedrock);
}

TEST_F(ProvidersApi, RefusedRequestsAnswerTheirErrorAndStoreNothingNew) {
  provider_data(call("POST", "/api/providers", openai_body(R"(,"id":"p1")")), 201);
  const std::string invalid = provider_error("Invalid JSON request body.", "BAD_REQUEST");
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", "/api/providers",
       R"({"platform":"bedrock","name":"n","base_url":"","bedrock_config":)"
       R"({"auth_method":"profile","region":"r"}})",
       400, invalid},
      {"POST", "/api/providers", openai_body(R"(,"models":null)"), 400, invalid},
      {"POST", "/api/providers", openai_body(R"(,"id":"p1")"), 409,
       provider_error("Provider with id 'p1' already exists", "CONFLICT")},
      {"POST", "/api/providers",
       R"({"platform":"openai","name":"n","base_url":"HTTPS://a","api_key":"k"})", 400,
       provider_error("baseUrl must start with http:// or https://", "BAD_REQUEST")},
      {"PUT", "/api/providers/x", "{}", 404, provider_error("Provider 'x' not found", "NOT_FOUND")},
      {"PUT", "/api/providers/p1", R"({"name":" "})", 400,
       provider_error("name cannot be empty", "BAD_REQUEST")},
      {"PUT", "/api/providers/p1", R"({"enabled":"yes"})", 400, invalid},
      {"DELETE", "/api/providers/x", "", 404,
       provider_error("Provider 'x' not found", "NOT_FOUND")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(sql("SELECT id || '|' || name FROM providers;"), "p1|OpenAI");
}

TEST_F(ProvidersApi, AnEmptyUpdateMovesOnlyUpdatedAtAndDeleteAnswersSuccessAlone) {
  provider_data(call("POST", "/api/providers", openai_body(R"(,"id":"p1","context_limit":5)")),
                201);
  sql("UPDATE providers SET created_at = 1, updated_at = 1 WHERE id = 'p1';");
  Json before = provider_data(call("GET", "/api/providers"), 200).at(0);
  ASSERT_EQ(before["updated_at"], 1);

  Json after = provider_data(call("PUT", "/api/providers/p1", "{}"), 200);
  EXPECT_GT(after.value("updated_at", std::int64_t{0}), 1);
  before["updated_at"] = after["updated_at"];
  EXPECT_EQ(after, before);
  EXPECT_EQ(sql("SELECT api_key_encrypted FROM providers;").find(kProviderApiKey),
            std::string::npos);

  auto deleted = call("DELETE", "/api/providers/p1");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"success":true})");
  EXPECT_EQ(provider_data(call("GET", "/api/providers"), 200), Json::array());
}

TEST_F(ProvidersApi, ARowThatDoesNotReadFailsTheWholeList) {
  provider_data(call("POST", "/api/providers", openai_body(R"(,"id":"good")")), 201);
  provider_data(call("POST", "/api/providers", openai_body(R"(,"id":"bad")")), 201);
  sql("UPDATE providers SET models = 'x' WHERE id = 'bad';");
  auto r = call("GET", "/api/providers");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, provider_error("Internal server error.", "INTERNAL_ERROR"));
}

// --- remote mode ---------------------------------------------------------------

std::string set_cookie_value(const HttpResult& r, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& [field, value] : r.headers) {
    if (strcasecmp(field.c_str(), "set-cookie") != 0 || !value.starts_with(prefix)) continue;
    return value.substr(prefix.size(), value.find(';') - prefix.size());
  }
  return {};
}

TEST(ProvidersApiRemote, SecretsAreAnsweredMaskedAndKeptWhenTheMasksComeBack) {
  if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  TempDir dir("e2e-providers-remote");
  {
    // The desktop host sets the administrator's password and stores the
    // providers.
    auto local = ServerProcess::local(dir.path());
    auto changed = local.call("POST", "/api/webui/change-password",
                              R"({"new_password":")" + std::string(kAdminPassword) + R"("})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    provider_data(local.call("POST", "/api/providers", openai_body(R"(,"id":"p1")")), 201);
    provider_data(local.call("POST", "/api/providers", bedrock_body("aws")), 201);
    ASSERT_EQ(local.stop(SIGTERM), 0) << local.err();
  }

  const std::string masked_key = "sk-e2e-clear-api-key-***7731";
  const std::string masked_secret = "e2eBedrockSecretAccessKey-***0042";
  {
    auto remote = ServerProcess::remote(dir.path());
    EXPECT_EQ(remote.get("/api/providers").status, 401);
    const std::string csrf = set_cookie_value(remote.get("/health"), "quroui-csrf-token");
    ASSERT_EQ(csrf.size(), 64u);
    auto login = remote.request(
        "POST", "/login", {{"Content-Type", "application/json"}},
        R"({"username":"admin","password":")" + std::string(kAdminPassword) + R"("})");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = Json::parse(login.body).value("token", "");
    const quroui::testkit::HttpHeaders auth = {{"Authorization", "Bearer " + token},
                                               {"Cookie", "quroui-csrf-token=" + csrf},
                                               {"x-csrf-token", csrf},
                                               {"Content-Type", "application/json"}};

    const Json listed = provider_data(remote.request("GET", "/api/providers", auth), 200);
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["api_key"], masked_key);
    EXPECT_EQ(listed[1]["api_key"], "***");
    EXPECT_EQ(listed[1]["bedrock_config"]["secret_access_key"], masked_secret);
    EXPECT_EQ(listed[1]["bedrock_config"]["access_key_id"], "AKIAE2E");
    EXPECT_EQ(listed.dump().find(kProviderApiKey), std::string::npos);
    EXPECT_EQ(listed.dump().find(kProviderBedrockSecret), std::string::npos);

    // The edit form sends back what it was shown, with one change.
    Json edit = listed[0];
    edit["name"] = "Renamed";
    const Json updated =
        provider_data(remote.request("PUT", "/api/providers/p1", auth, edit.dump()), 200);
    EXPECT_EQ(updated["api_key"], masked_key);
    EXPECT_EQ(updated["name"], "Renamed");
    Json bedrock_edit = {{"bedrock_config", listed[1]["bedrock_config"]}};
    bedrock_edit["bedrock_config"]["region"] = "us-east-1";
    const Json bedrock =
        provider_data(remote.request("PUT", "/api/providers/aws", auth, bedrock_edit.dump()), 200);
    EXPECT_EQ(bedrock["bedrock_config"]["secret_access_key"], masked_secret);

    // A password change ends every session, and must leave the key that
    // seals the stored secrets as it is.
    auto changed = remote.request("POST", "/api/auth/change-password", auth,
                                  Json{{"current_password", std::string(kAdminPassword)},
                                       {"new_password", "Another-Long-Pass-2"}}
                                      .dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(remote.request("GET", "/api/providers", auth).status, 401);
    ASSERT_EQ(remote.stop(SIGTERM), 0) << remote.err();
  }

  // Back on the desktop host, the stored secrets are the original ones.
  auto local = ServerProcess::local(dir.path());
  const Json listed = provider_data(local.call("GET", "/api/providers"), 200);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Renamed");
  EXPECT_EQ(listed[0]["api_key"], kProviderApiKey);
  EXPECT_EQ(listed[1]["bedrock_config"]["region"], "us-east-1");
  EXPECT_EQ(listed[1]["bedrock_config"]["secret_access_key"], kProviderBedrockSecret);
  EXPECT_EQ(files_holding(dir.path(), kProviderBedrockSecret), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
