// The global settings and the UI's client preferences through the binary,
// with the database file read and written by sqlite3 beside the server:
// defaults without a row, refused languages that write nothing, concurrent
// switch changes, the key list of GET, the byte limit of keys, values other
// programs wrote, and the speech-to-text keys that never reach the file in
// clear and that a remote client only ever sees masked.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "sqlite_cli.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using sqlite::run_sql;

constexpr std::string_view kDatabase = "pellix-backend.db";

class SettingsApi : public testing::Test {
 protected:
  void SetUp() override { server_.emplace(ServerProcess::local(data_.path())); }

  HttpResult send(const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return server_->request(method, target, {{"Content-Type", "application/json"}}, body);
  }
  std::string sql(const std::string& statements) {
    return run_sql(data_.path() / kDatabase, statements);
  }

  TempDir data_;
  std::optional<ServerProcess> server_;
};

TEST_F(SettingsApi, DefaultsWithoutARowAndPatchesThatChangeOnlyWhatTheyName) {
  const std::string defaults =
      R"({"success":true,"data":{"language":"en-US","notification_enabled":true,)"
      R"("cron_notification_enabled":false,"command_queue_enabled":false,)"
      R"("save_upload_to_workspace":false}})";
  auto fresh = send("GET", "/api/settings");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, defaults);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM system_settings"), "0");

  struct Refusal {
    std::string body;
    int status;
    std::string answer;
  };
  const Refusal refusals[] = {
      {R"({"language":"en-us"})", 400,
       R"({"success":false,"error":"Unsupported language code: 'en-us'","code":"BAD_REQUEST"})"},
      {R"({"language":"zh-CN ","notification_enabled":false})", 400,
       R"({"success":false,"error":"Unsupported language code: 'zh-CN '","code":"BAD_REQUEST"})"},
      {R"({"notification_enabled":"no"})", 400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})"},
      {R"({"language":"ja-JP","language":"ko-KR"})", 400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})"},
      {"not json", 400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})"},
  };
  for (const auto& r : refusals) {
    auto answer = send("PATCH", "/api/settings", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body, r.answer) << r.body;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM system_settings"), "0");

  // A camelCase key is not a setting: nothing changes, but the row exists.
  auto camel = send("PATCH", "/api/settings", R"({"notificationEnabled":false})");
  EXPECT_EQ(camel.body, defaults);
  auto changed =
      send("PATCH", "/api/settings", R"({"language":null,"notification_enabled":false})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(success_data(changed),
            Json::parse(R"({"language":"en-US","notification_enabled":false,)"
                        R"("cron_notification_enabled":false,"command_queue_enabled":false,)"
                        R"("save_upload_to_workspace":false})"));
  EXPECT_EQ(sql("SELECT id, language, notification_enabled, cron_notification_enabled, "
                "command_queue_enabled, save_upload_to_workspace FROM system_settings"),
            "1|en-US|0|0|0|0");
}

TEST_F(SettingsApi, ConcurrentPatchesOfDifferentSwitchesAllStick) {
  ASSERT_EQ(send("GET", "/api/settings").status, 200);
  for (int round = 0; round < 5; ++round) {
    sql("DELETE FROM system_settings");
    const char* bodies[] = {
        R"({"notification_enabled":false})",
        R"({"cron_notification_enabled":true})",
        R"({"command_queue_enabled":true})",
        R"({"save_upload_to_workspace":true})",
    };
    std::vector<std::thread> clients;
    for (const char* body : bodies) {
      clients.emplace_back([this, body] {
        auto r = server_->request("PATCH", "/api/settings", {{"Content-Type", "application/json"}},
                                  body);
        EXPECT_EQ(r.status, 200) << r.body;
      });
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(sql("SELECT notification_enabled, cron_notification_enabled, "
                  "command_queue_enabled, save_upload_to_workspace FROM system_settings"),
              "0|1|1|1")
        << "round " << round;
  }
}

TEST_F(SettingsApi, PreferencesAreWrittenAndReadByKey) {
  auto put = send("PUT", "/api/settings/client", R"({"a":1,"b":"x","c":null})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"success":true})");
  EXPECT_EQ(sql("SELECT key || '=' || value FROM client_preferences ORDER BY key"), "a=1\nb=\"x\"");

  auto some = send("GET", "/api/settings/client?keys=%20a%20,%20,b");
  EXPECT_EQ(success_data(some), Json::parse(R"({"a":1,"b":"x"})"));
  auto all = send("GET", "/api/settings/client?keys=,%20");
  EXPECT_EQ(success_data(all), Json::parse(R"({"a":1,"b":"x"})"));

  // A key given twice is the query reader's plain-text refusal, which the
  // boundary turns into the bare envelope of its status.
  auto twice = send("GET", "/api/settings/client?keys=a&keys=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, R"({"success":false,"error":"Bad request.","code":"BAD_REQUEST"})");

  // Another program's value that is not JSON comes back as a string.
  sql("INSERT INTO client_preferences (key, value, updated_at) VALUES ('raw', 'hello', 1)");
  EXPECT_EQ(success_data(send("GET", "/api/settings/client?keys=raw")),
            Json::parse(R"({"raw":"hello"})"));

  auto deleted = send("PUT", "/api/settings/client", R"({"a":null,"missing":null})");
  EXPECT_EQ(deleted.body, R"({"success":true})");
  EXPECT_EQ(sql("SELECT group_concat(key) FROM client_preferences"), "b,raw");
}

TEST_F(SettingsApi, KeyLimitsAreInBytesAndARefusedRequestStoresNothing) {
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\u20ac";
  const std::string too_long =
      R"({"success":false,"error":"Preference key exceeds maximum length of 255 characters",)"
      R"("code":"BAD_REQUEST"})";
  struct Case {
    std::string key;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {std::string(256, 'k'), 400, too_long},
      {euros, 400, too_long},
      {"", 400,
       R"({"success":false,"error":"Preference key must not be empty","code":"BAD_REQUEST"})"},
  };
  for (const auto& c : cases) {
    Json body{{"aaa-valid", 1}, {c.key, 2}};
    auto r = send("PUT", "/api/settings/client", body.dump());
    EXPECT_EQ(r.status, c.status) << c.key.size();
    EXPECT_EQ(r.body, c.answer) << c.key.size();
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM client_preferences"), "0");
  for (const char* body : {"[1]", "\"text\"", "{"}) {
    auto r = send("PUT", "/api/settings/client", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body,
              R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})");
  }
  auto longest = send("PUT", "/api/settings/client", Json{{std::string(255, 'k'), 1}}.dump());
  EXPECT_EQ(longest.body, R"({"success":true})");
  EXPECT_EQ(sql("SELECT length(key) FROM client_preferences"), "255");
}

const char* kSpeech = R"({"enabled":true,"provider":"deepgram",)"
                      R"("openai":{"api_key":"sk-openai-e2e-secret-1111","model":"whisper-1"},)"
                      R"("deepgram":{"api_key":"dg-e2e-secret-2222","model":"nova-2"}})";

TEST_F(SettingsApi, SpeechToTextKeysNeverReachTheFileInClear) {
  auto put =
      send("PUT", "/api/settings/client", std::string(R"({"tools.speechToText":)") + kSpeech + "}");
  ASSERT_EQ(put.body, R"({"success":true})");
  const std::string stored =
      sql("SELECT value FROM client_preferences WHERE key = 'tools.speechToText'");
  EXPECT_EQ(stored.find("secret"), std::string::npos) << stored;
  EXPECT_NE(stored.find("nova-2"), std::string::npos) << stored;
  const Json expected{{"tools.speechToText", Json::parse(kSpeech)}};
  EXPECT_EQ(success_data(send("GET", "/api/settings/client?keys=tools.speechToText")), expected);
}

// --- remote mode -------------------------------------------------------------------

constexpr std::string_view kSettingsAdminPassword = "Quiet-Heron-Valley-77";

// Headers of a logged-in remote client: the bearer token and the CSRF pair.
std::vector<std::pair<std::string, std::string>> log_in(ServerProcess& server) {
  auto r = server.request(
      "POST", "/login", {{"Content-Type", "application/json"}},
      R"({"username":"admin","password":")" + std::string(kSettingsAdminPassword) + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
  const Json body = Json::parse(r.body, nullptr, false);
  const std::string token = body.is_object() ? body.value("token", "") : "";
  std::string csrf;
  for (const auto& [name, value] : r.headers) {
    if (strcasecmp(name.c_str(), "set-cookie") == 0 && value.starts_with("quroui-csrf-token=")) {
      csrf = value.substr(18, value.find(';') - 18);
    }
  }
  EXPECT_FALSE(csrf.empty());
  return {{"Authorization", "Bearer " + token},
          {"Cookie", "quroui-csrf-token=" + csrf},
          {"x-csrf-token", csrf},
          {"Content-Type", "application/json"}};
}

TEST(SettingsApiRemote, ARemoteClientSeesMasksAndAMaskSentBackKeepsTheKey) {
  TempDir data;
  {
    auto local = ServerProcess::local(data.path());
    ASSERT_EQ(local
                  .call("POST", "/api/webui/change-password",
                        R"({"new_password":")" + std::string(kSettingsAdminPassword) + R"("})")
                  .status,
              200);
    ASSERT_EQ(local
                  .call("PUT", "/api/settings/client",
                        std::string(R"({"tools.speechToText":)") + kSpeech + "}")
                  .body,
              R"({"success":true})");
  }
  {
    auto remote = ServerProcess::remote(data.path());
    const auto headers = log_in(remote);
    auto got = remote.request("GET", "/api/settings/client", headers);
    Json speech = success_data(got)["tools.speechToText"];
    EXPECT_EQ(speech["openai"]["api_key"], "sk-openai-e2e-secret-***1111");
    EXPECT_EQ(speech["deepgram"]["api_key"], "dg-e2e-secret-***2222");
    EXPECT_EQ(got.body.find("secret-1111"), std::string::npos);

    // The UI saves the settings it was shown, with another provider chosen.
    speech["provider"] = "openai";
    auto saved = remote.request("PUT", "/api/settings/client", headers,
                                Json{{"tools.speechToText", speech}}.dump());
    EXPECT_EQ(saved.body, R"({"success":true})");
  }
  auto local = ServerProcess::local(data.path());
  Json speech = success_data(local.call("GET", "/api/settings/client"))["tools.speechToText"];
  EXPECT_EQ(speech["provider"], "openai");
  EXPECT_EQ(speech["openai"]["api_key"], "sk-openai-e2e-secret-1111");
  EXPECT_EQ(speech["deepgram"]["api_key"], "dg-e2e-secret-2222");
}

}  // namespace
}  // namespace e2e
