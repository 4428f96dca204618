#include <gtest/gtest.h>

#include "base/record.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/error.h"
#include "quroui_channel/routes.h"

namespace quroui::channel {
namespace {

using api_types::PluginConfig;

TEST(ChannelTypes, PluginTypeNamesAreExact) {
  for (const char* name : {"telegram", "lark", "dingtalk", "weixin", "slack", "discord"}) {
    auto t = api_types::plugin_type_from_str(name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(api_types::to_string(*t), name);
  }
  for (const char* name : {"Lark", "feishu", "wechat", "", "wecom", "telegram "}) {
    EXPECT_FALSE(api_types::plugin_type_from_str(name)) << name;
  }
}

TEST(ChannelTypes, PluginConfigReadingAndWriting) {
  struct Case {
    const char* text;
    const char* error;    // empty: reads
    const char* written;  // what it writes back
  };
  const Case cases[] = {
      {R"({"credentials":{}})", "", R"({"credentials":{},"config":null})"},
      {R"({"config":{}})", "missing field `credentials`", ""},
      {R"({"credentials":{"bot_token":"b","base_url":"u"},"x":1})", "",
       R"({"credentials":{"bot_token":"b","base_url":"u"},"config":null})"},
      {R"({"credentials":{"token":"a","token":"b"}})", "duplicate field `token`", ""},
      {R"({"credentials":{"token":null,"app_id":"i"},"config":null})", "",
       R"({"credentials":{"app_id":"i"},"config":null})"},
      {R"({"credentials":{},"config":{"rate_limit":4294967295,"mode":"polling","k":[1]}})", "",
       R"({"credentials":{},"config":{"mode":"polling","rate_limit":4294967295,"k":[1]}})"},
      {R"({"credentials":{},"config":{"rate_limit":4294967296}})",
       "invalid value: integer `4294967296`, expected u32", ""},
      {R"({"credentials":{},"config":{"rate_limit":-1}})",
       "invalid value: integer `-1`, expected u32", ""},
      {R"({"credentials":{},"config":{"mode":"Polling"}})",
       "unknown variant `Polling`, expected one of `polling`, `webhook`, `websocket`", ""},
      {R"({"credentials":{"token":5}})", "invalid type: integer `5`, expected a string", ""},
      {R"({"credentials":{},"config":{"require_mention":true,"require_mention":false}})",
       "duplicate field `require_mention`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text_read = base::read_json<PluginConfig>(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(text_read);
      EXPECT_EQ(text_read.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(text_read) << text_read.error().message;
    EXPECT_EQ(base::write_json(*text_read), c.written);
    // A parsed value reads alike, and what was written reads back the same.
    auto value_read = base::read_value<PluginConfig>(base::Json::parse(c.text));
    ASSERT_TRUE(value_read);
    EXPECT_EQ(*value_read, *text_read);
    EXPECT_EQ(base::read_json<PluginConfig>(c.written).value(), *text_read);
  }
}

TEST(ChannelTypes, ErrorTextsAndTheirHttpAnswers) {
  using K = ChannelError::Kind;
  struct Case {
    ChannelError error;
    const char* message;
    int status;
    const char* client_text;
  };
  const Case cases[] = {
      {ChannelError::make(K::PluginNotFound, "x"), "Plugin not found: x", 404, "x"},
      {ChannelError::make(K::InvalidPluginType, "x"), "Invalid plugin type: x", 400, "x"},
      {ChannelError::make(K::PluginAlreadyRunning, "x"), "Plugin already running: x", 409, "x"},
      {ChannelError::make(K::InvalidConfig, "x"), "Invalid plugin configuration: x", 400, "x"},
      {ChannelError::make(K::ConnectionFailed, "x"), "Plugin connection failed: x", 502,
       "Upstream service unavailable."},
      {ChannelError::make(K::PairingCodeNotFound, "1"), "Pairing code not found: 1", 404, "1"},
      {ChannelError::make(K::PairingCodeExpired, "1"), "Pairing code expired: 1", 400, "1"},
      {ChannelError::make(K::PairingCodeAlreadyProcessed, "1"), "Pairing code already processed: 1",
       400, "1"},
      {ChannelError::make(K::UserNotFound, "u"), "User not found: u", 404, "u"},
      {ChannelError::make(K::UserNotAuthorized, "u"), "User not authorized: u", 403, "Forbidden."},
      {ChannelError::make(K::SessionNotFound, "s"), "Session not found: s", 404, "s"},
      {ChannelError::make(K::EncryptionFailed, "e"), "Credential encryption failed: e", 500,
       "Internal server error."},
      {ChannelError::make(K::DecryptionFailed, "e"), "Credential decryption failed: e", 500,
       "Internal server error."},
      {ChannelError::make(K::PlatformApi, "p"), "Platform API error: p", 502,
       "Upstream service unavailable."},
      {ChannelError::make(K::SendFailed, "p"), "Message send failed: p", 500,
       "Internal server error."},
      {ChannelError::database(db::DbError::NotFound("Plugin 'a' not found")),
       "Record not found: Plugin 'a' not found", 404, "Plugin 'a' not found"},
      {ChannelError::make(K::Json, "bad"), "JSON error: bad", 500, "Internal server error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    auto api = channel_error_to_api_error(c.error);
    EXPECT_EQ(api.status(), c.status);
    auto body = base::Json::parse(api.into_response().body);
    EXPECT_EQ(body.at("error"), c.client_text);
  }
}

TEST(ChannelTypes, PluginListMergesStoredPluginsContributionsAndPlaceholders) {
  api_types::PluginStatusResponse stored_telegram{
      "telegram", "telegram", "Telegram Bot", true, "running",    5,
      1,          2,          true,           true, std::nullopt, 0};
  api_types::PluginStatusResponse orphan{"gone", "gone", "Gone", true, "stopped",    std::nullopt,
                                         1,      1,      false,  true, std::nullopt, 0};
  extension::ResolvedChannelPlugin echo;
  echo.extension_name = "echo-ext";
  echo.id = "echo";
  echo.name = "Echo";
  extension::ResolvedChannelPlugin shadow;
  shadow.extension_name = "shadow-ext";
  shadow.id = "slack";
  shadow.name = "Shadow Slack";
  auto list = merge_plugin_list({stored_telegram, orphan}, {echo, shadow});
  std::vector<std::string> types;
  for (const auto& v : list) types.push_back(v.type);
  EXPECT_EQ(types, (std::vector<std::string>{"dingtalk", "discord", "echo", "lark", "slack",
                                             "telegram", "wecom", "weixin"}));
  const base::Json json = base::Json::parse(base::write_json(list));
  EXPECT_EQ(json[2].at("extension_meta"), base::Json::parse(R"({"extensionName":"echo-ext"})"));
  EXPECT_EQ(json[2].at("is_extension"), true);
  // An extension whose id equals a built-in one, with no stored plugin, is
  // listed as the extension.
  EXPECT_EQ(json[4].at("name"), "Shadow Slack");
  EXPECT_FALSE(json[5].contains("is_extension"));
  EXPECT_EQ(json[5].at("created_at"), 1);
  EXPECT_EQ(json[7], base::Json::parse(
                         R"({"plugin_id":"weixin","type":"weixin","name":"WeChat","enabled":false,
                             "status":"stopped","connected":false,"has_token":false,
                             "active_users":0,"is_extension":false})"));
}

TEST(ChannelTypes, CredentialTestAndExtensionConfigurations) {
  api_types::TestPluginRequest req{"weixin", "tok",
                                   api_types::TestPluginExtraConfig{"acct", "sec"}};
  auto wx = build_test_config(req);
  EXPECT_EQ(wx.credentials.bot_token, "tok");
  EXPECT_EQ(wx.credentials.account_id, "acct");
  EXPECT_FALSE(wx.credentials.token);
  req.plugin_id = "dingtalk";
  auto dt = build_test_config(req);
  EXPECT_EQ(dt.credentials.client_id, "tok");
  EXPECT_EQ(dt.credentials.client_secret, "sec");
  req.plugin_id = "lark";
  req.extra_config.reset();
  auto lark = build_test_config(req);
  EXPECT_EQ(lark.credentials.token, "tok");
  EXPECT_FALSE(lark.credentials.app_id);

  extension::ResolvedChannelPlugin ext;
  ext.credential_fields = {base::Json::parse(R"({"key":"apiKey"})"),
                           base::Json::parse(R"({"label":"no key"})")};
  ext.config_fields = {base::Json::parse(R"({"key":"room","default":"general"})"),
                       base::Json::parse(R"({"key":"room","default":"second"})"),
                       base::Json::parse(R"({"key":"limit","default":3})")};
  auto built = build_extension_config(
      ext, base::Json::parse(R"({"apiKey":"k","limit":9,"undeclared":true})"));
  ASSERT_TRUE(built);
  EXPECT_EQ(
      base::write_json(*built),
      R"({"credentials":{"apiKey":"k"},"config":{"limit":9,"room":"general","undeclared":true}})");
  auto empty = build_extension_config(ext, base::Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::write_json(*empty),
            R"({"credentials":{},"config":{"limit":3,"room":"general"}})");
  auto refused = build_extension_config(ext, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Invalid plugin configuration: Extension plugin config must be an object");
}

}  // namespace
}  // namespace quroui::channel
