// The chat-channel management API through the `pellixcore` binary: the
// plugin list, enable and disable with the rows they store and the status
// events they send, the restore after a restart, and the pairing, user and
// session routes over rows written from outside with sqlite3.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server_process.h"
#include "sqlite_cli.h"
#include "ws_client.h"

namespace e2e {
namespace channel_api_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kChannelDatabaseFile = "pellix-backend.db";

std::int64_t channel_e2e_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Status events read within a short while: the ones already sent.
std::vector<Json> channel_status_events(WsClient& ws) {
  std::vector<Json> out;
  while (auto event = await_event(
             ws, "channel.plugin-status-changed", [](const Json&) { return true; },
             std::chrono::milliseconds(1500))) {
    out.push_back(*event);
  }
  return out;
}

class ChannelApiE2E : public ::testing::Test {
 protected:
  fs::path database() const { return data_.path() / kChannelDatabaseFile; }
  std::string sql(const std::string& statements) const {
    return sqlite::run_sql(database(), statements);
  }

  TempDir data_{"channel-e2e"};
};

TEST_F(ChannelApiE2E, PluginListEnableDisableAndRestore) {
  {
    auto server = ServerProcess::local(data_.path());
    auto ws = registered_ws_client(server.port());

    auto list = server.get("/api/channel/plugins");
    ASSERT_EQ(list.status, 200) << list.body;
    const Json plugins = success_data(list, true);
    ASSERT_EQ(plugins.size(), 7u) << list.body;
    const char* const types[] = {"dingtalk", "discord", "lark",  "slack",
                                 "telegram", "wecom",   "weixin"};
    for (std::size_t i = 0; i < 7; ++i) {
      SCOPED_TRACE(types[i]);
      const Json& p = plugins[i];
      EXPECT_EQ(p["type"], types[i]);
      EXPECT_EQ(p["plugin_id"], types[i]);
      EXPECT_EQ(p["status"], "stopped");
      EXPECT_EQ(p["enabled"], false);
      EXPECT_EQ(p["connected"], false);
      EXPECT_EQ(p["has_token"], false);
      EXPECT_EQ(p["active_users"], 0);
      EXPECT_EQ(p["is_extension"], false);
    }
    EXPECT_EQ(plugins[6]["name"], "WeChat");

    auto wecom = server.call("POST", "/api/channel/plugins/enable",
                             R"({"plugin_id":"wecom","config":{"credentials":{}}})");
    EXPECT_EQ(wecom.status, 200);
    EXPECT_EQ(wecom.body,
              R"({"success":true,"data":{"success":false,"error":"Invalid plugin type: wecom"}})");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_plugins;"), "0");

    auto slack = server.call(
        "POST", "/api/channel/plugins/enable",
        R"({"plugin_id":"slack","config":{"credentials":{"token":"xoxb-secret-e2e"}}})");
    EXPECT_EQ(
        slack.body,
        R"({"success":true,"data":{"success":false,"error":"Invalid plugin type: No implementation for slack"}})");
    EXPECT_EQ(sql("SELECT enabled||'|'||status||'|'||type FROM assistant_plugins;"),
              "1|created|slack");
    const std::string sealed = sql("SELECT config FROM assistant_plugins;");
    EXPECT_EQ(sealed.find("credentials"), std::string::npos);
    EXPECT_EQ(sealed.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << sealed;
    EXPECT_TRUE(files_holding(data_.path(), "xoxb-secret-e2e").empty());
    const Json listed = success_data(server.get("/api/channel/plugins"));
    EXPECT_EQ(listed[3]["plugin_id"], "slack");
    EXPECT_EQ(listed[3]["has_token"], true);
    EXPECT_EQ(listed[3]["name"], "Slack Bot");
    EXPECT_TRUE(listed[3].contains("created_at"));
    EXPECT_FALSE(listed[3].contains("is_extension"));
    EXPECT_EQ(server.stop(), 0);
  }
  {
    // Restarted: the enabled slack row cannot start and is marked.
    auto server = ServerProcess::local(data_.path());
    ASSERT_TRUE(server.wait_for_output(
        [](const std::string& out) {
          return out.find("failed to restore plugin, marking as error") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << server.out() << server.err();
    // The warning comes before the row is marked: wait for the mark.
    std::string restored_status;
    for (int i = 0; i < 50 && restored_status != "error"; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      restored_status = success_data(server.get("/api/channel/plugins"))[3].value("status", "");
    }
    EXPECT_EQ(restored_status, "error");
    EXPECT_EQ(sql("SELECT enabled||'|'||status FROM assistant_plugins;"), "1|error");
    auto ws = registered_ws_client(server.port());

    auto discord =
        server.call("POST", "/api/channel/plugins/disable", R"({"plugin_id":"discord"})");
    EXPECT_EQ(
        discord.body,
        R"({"success":true,"data":{"success":false,"error":"Record not found: Plugin 'discord' not found"}})");
    auto off = server.call("POST", "/api/channel/plugins/disable", R"({"plugin_id":"slack"})");
    EXPECT_EQ(off.body, R"({"success":true,"data":{"success":true,"message":"Plugin disabled"}})");
    EXPECT_EQ(sql("SELECT enabled||'|'||status FROM assistant_plugins;"), "0|stopped");
    const auto events = channel_status_events(ws);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["plugin_id"], "slack");
    EXPECT_EQ(events[0]["status"]["status"], "stopped");
    EXPECT_EQ(events[0]["status"]["enabled"], false);

    auto twice = server.call("POST", "/api/channel/plugins/disable",
                             R"({"plugin_id":"slack","plugin_id":"slack"})");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(server.stop(), 0);
  }
}

TEST_F(ChannelApiE2E, PairingUsersAndSessions) {
  auto server = ServerProcess::local(data_.path());
  auto ws = registered_ws_client(server.port());
  const std::int64_t now = channel_e2e_now_ms();
  const std::string later = std::to_string(now + 600'000);
  const std::string past = std::to_string(now - 1);
  sql("INSERT INTO assistant_pairing_codes VALUES ('111111','tg-1','telegram',NULL," +
      std::to_string(now) + "," + later + ",'pending');" +
      "INSERT INTO assistant_pairing_codes VALUES ('222222','tg-2','telegram','Bo'," +
      std::to_string(now - 600'001) + "," + past + ",'pending');");

  const Json pending = success_data(server.get("/api/channel/pairings"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["code"], "111111");
  EXPECT_FALSE(pending[0].contains("display_name"));

  auto unknown = server.call("POST", "/api/channel/pairings/approve", R"({"code":"123456"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"success":false,"error":"123456","code":"NOT_FOUND"})");

  auto approved = server.call("POST", "/api/channel/pairings/approve", R"({"code":"111111"})");
  EXPECT_EQ(approved.body,
            R"({"success":true,"data":{"success":true,"message":"Pairing approved"}})");
  auto authorized = await_event(ws, "channel.user-authorized");
  ASSERT_TRUE(authorized);
  EXPECT_EQ(authorized->value("platform_user_id", ""), "tg-1");
  EXPECT_FALSE(authorized->contains("display_name"));
  const std::string user_id = sql("SELECT id FROM assistant_users;");
  EXPECT_EQ((*authorized)["id"], user_id);

  auto again = server.call("POST", "/api/channel/pairings/approve", R"({"code":"111111"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"success":false,"error":"111111","code":"BAD_REQUEST"})");
  auto expired = server.call("POST", "/api/channel/pairings/approve", R"({"code":"222222"})");
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.body, R"({"success":false,"error":"222222","code":"BAD_REQUEST"})");
  EXPECT_EQ(sql("SELECT status FROM assistant_pairing_codes WHERE code='222222';"), "expired");
  EXPECT_EQ(success_data(server.get("/api/channel/pairings")), Json::array());

  const Json users = success_data(server.get("/api/channel/users"));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(users[0].contains("last_active"));
  EXPECT_TRUE(users[0]["last_active"].is_null());
  auto revoke = server.call("POST", "/api/channel/users/revoke", R"({"user_id":"nobody"})");
  EXPECT_EQ(revoke.body, R"({"success":true,"data":{"success":true,"message":"User revoked"}})");

  sql("INSERT INTO assistant_sessions (id, user_id, agent_type, chat_id, created_at, "
      "last_activity) VALUES ('s1'," +
      sqlite::sql_text(user_id) + ",'acp','chat-1',1,2);");
  const Json sessions = success_data(server.get("/api/channel/sessions"));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["chat_id"], "chat-1");
  EXPECT_FALSE(sessions[0].contains("conversation_id"));
  auto bad = server.call("POST", "/api/channel/settings/sync", R"({"platform":"Lark"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"success":false,"error":"Invalid platform: Lark","code":"BAD_REQUEST"})");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_sessions;"), "1");
  auto sync = server.call("POST", "/api/channel/settings/sync", R"({"platform":"lark"})");
  EXPECT_EQ(sync.body,
            R"({"success":true,"data":{"success":true,"message":"Sessions cleared for lark"}})");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_sessions;"), "0");
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace channel_api_e2e
}  // namespace e2e
