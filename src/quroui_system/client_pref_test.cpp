#include "quroui_system/client_pref.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/testing.h"
#include "quroui_common/secret_text.h"
#include "quroui_system/test_support.h"

namespace quroui::system {
namespace {

using base::Json;

const auto kPrefKey = common::derive_encryption_key("client-pref-test");

class ClientPrefServiceTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    repo_ = std::make_shared<db::SqliteClientPreferenceRepository>(db());
  }
  ClientPrefService service(bool secrets_readable = true) const {
    return ClientPrefService(repo_, kPrefKey, secrets_readable);
  }
  Preferences get(std::optional<std::string> keys, bool secrets_readable = true) const {
    auto got = base::testing::run_task(service(secrets_readable).get_preferences(std::move(keys)));
    EXPECT_TRUE(got) << got.error().to_string();
    return got.value_or(Preferences{});
  }
  Preferences for_client(bool secrets_readable) const {
    auto got =
        base::testing::run_task(service(secrets_readable).preferences_for_client(std::nullopt));
    EXPECT_TRUE(got) << got.error().to_string();
    return got.value_or(Preferences{});
  }
  void put(Preferences changes, bool secrets_readable = true) const {
    auto done =
        base::testing::run_task(service(secrets_readable).update_preferences(std::move(changes)));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  std::string stored_text(const std::string& key) {
    return one<std::string>("SELECT value FROM client_preferences WHERE key = '" + key + "'")
        .value_or("<none>");
  }

  std::shared_ptr<db::SqliteClientPreferenceRepository> repo_;
};

TEST_F(ClientPrefServiceTest, ValuesAreStoredAsCompactJsonAndReadBackAsJson) {
  put({{"a", 1}, {"b", "x"}, {"flag", true}, {"obj", Json::parse(R"({"k": [1, 2]})")}});
  EXPECT_EQ(stored_text("b"), R"("x")");
  EXPECT_EQ(stored_text("flag"), "true");
  EXPECT_EQ(stored_text("obj"), R"({"k":[1,2]})");
  EXPECT_EQ(
      get(std::nullopt),
      (Preferences{{"a", 1}, {"b", "x"}, {"flag", true}, {"obj", Json::parse(R"({"k":[1,2]})")}}));
  // Written by something else: not JSON, so answered as a string.
  exec("INSERT INTO client_preferences (key, value, updated_at) VALUES ('raw', 'hello', 1)");
  EXPECT_EQ(get("raw"), (Preferences{{"raw", "hello"}}));
}

TEST_F(ClientPrefServiceTest, TheKeyListIsSplitTrimmedAndEmptyPiecesDropped) {
  put({{"a", 1}, {"b", 2}, {"c", 3}});
  const Preferences all{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(get(" a , ,b"), (Preferences{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(get("a,a,missing"), (Preferences{{"a", 1}}));
  for (const char* none : {"", ",", " , ,\t"}) EXPECT_EQ(get(none), all) << '"' << none << '"';
  EXPECT_EQ(get(std::nullopt), all);
}

TEST_F(ClientPrefServiceTest, NullDeletesAndARefusedKeyChangesNothing) {
  put({{"keep", 1}, {"gone", 2}});
  put({{"gone", nullptr}, {"missing", nullptr}, {"new", 3}});
  EXPECT_EQ(get(std::nullopt), (Preferences{{"keep", 1}, {"new", 3}}));

  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\u20ac";  // 100 characters, 300 bytes
  struct Case {
    std::string key;
    std::string message;
  };
  const std::string too_long = "Preference key exceeds maximum length of 255 characters";
  const Case cases[] = {
      {"", "Preference key must not be empty"},
      {std::string(256, 'k'), too_long},
      {euros, too_long},
  };
  for (const auto& c : cases) {
    auto refused = base::testing::run_task(
        service().update_preferences({{"keep", nullptr}, {"other", 9}, {c.key, 1}}));
    ASSERT_FALSE(refused) << c.key.size();
    EXPECT_EQ(refused.error(), SystemError::BadRequest(c.message));
  }
  EXPECT_EQ(get(std::nullopt), (Preferences{{"keep", 1}, {"new", 3}}));
  put({{std::string(255, 'k'), 1}});
  EXPECT_EQ(get(std::string(255, 'k')).size(), 1u);
}

TEST_F(ClientPrefServiceTest, TheWritesAndDeletesOfOneRequestStandOrFallTogether) {
  put({{"a", 1}, {"b", 2}});
  exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON client_preferences WHEN OLD.key = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed =
      base::testing::run_task(service().update_preferences({{"a", 10}, {"c", 3}, {"b", nullptr}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SystemError::Kind::Internal);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to upsert preferences: "));
  EXPECT_EQ(get(std::nullopt), (Preferences{{"a", 1}, {"b", 2}}));
}

Json speech_settings(const std::string& openai_key, const std::string& deepgram_key) {
  return Json{{"enabled", true},
              {"provider", "openai"},
              {"openai", {{"api_key", openai_key}, {"model", "whisper-1"}}},
              {"deepgram", {{"api_key", deepgram_key}, {"model", "nova-2"}}}};
}

TEST_F(ClientPrefServiceTest, SpeechToTextKeysAreStoredSealedAndReadInClear) {
  const Json sent = speech_settings("sk-openai-secret-1234", "dg-secret-5678");
  put({{"tools.speechToText", sent}, {"speechToText", sent}, {"other", sent}});
  for (const char* key : {"tools.speechToText", "speechToText"}) {
    const std::string text = stored_text(key);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("api_key":"enc:)"), std::string::npos) << text;
    EXPECT_NE(text.find("whisper-1"), std::string::npos) << text;
  }
  // Only the speech-to-text values are looked into.
  EXPECT_NE(stored_text("other").find("sk-openai-secret-1234"), std::string::npos);
  EXPECT_EQ(get("tools.speechToText").at("tools.speechToText"), sent);
  EXPECT_EQ(get("speechToText").at("speechToText"), sent);
}

TEST_F(ClientPrefServiceTest, OlderClearAndUnreadableSealedKeysAreAnsweredAsStored) {
  exec(
      "INSERT INTO client_preferences (key, value, updated_at) VALUES ('tools.speechToText', "
      R"('{"enabled":true,"provider":"deepgram","openai":{"api_key":"enc:AAAA","model":"m"},)"
      R"("deepgram":{"api_key":"clear-old-key","model":"m"}}', 1))");
  const Json got = get("tools.speechToText").at("tools.speechToText");
  EXPECT_EQ(got["openai"]["api_key"], "enc:AAAA");
  EXPECT_EQ(got["deepgram"]["api_key"], "clear-old-key");
  // The next write seals the older key.
  put({{"tools.speechToText", got}});
  EXPECT_EQ(stored_text("tools.speechToText").find("clear-old-key"), std::string::npos);
  EXPECT_EQ(get("tools.speechToText").at("tools.speechToText")["deepgram"]["api_key"],
            "clear-old-key");
}

TEST_F(ClientPrefServiceTest, WhereSecretsAreNotReadableTheyAreMaskedAndTheMaskKeepsTheKey) {
  put({{"tools.speechToText", speech_settings("sk-openai-secret-1234", "dg-secret-5678")}});
  const Json masked = for_client(false).at("tools.speechToText");
  EXPECT_EQ(masked["openai"]["api_key"], "sk-openai-secret-***1234");
  EXPECT_EQ(masked["deepgram"]["api_key"], "dg-secret-***5678");
  EXPECT_EQ(for_client(true).at("tools.speechToText")["openai"]["api_key"],
            "sk-openai-secret-1234");

  // Sent back unchanged with another setting changed: the keys stay.
  Json edited = masked;
  edited["openai"]["model"] = "gpt-4o-transcribe";
  put({{"tools.speechToText", edited}}, false);
  Json clear = get("tools.speechToText").at("tools.speechToText");
  EXPECT_EQ(clear["openai"]["api_key"], "sk-openai-secret-1234");
  EXPECT_EQ(clear["deepgram"]["api_key"], "dg-secret-5678");
  EXPECT_EQ(clear["openai"]["model"], "gpt-4o-transcribe");

  // A new key replaces the stored one; so does a mask of something else.
  edited["openai"]["api_key"] = "sk-new-key-9999";
  edited["deepgram"]["api_key"] = "***0000";
  put({{"tools.speechToText", edited}}, false);
  clear = get("tools.speechToText").at("tools.speechToText");
  EXPECT_EQ(clear["openai"]["api_key"], "sk-new-key-9999");
  EXPECT_EQ(clear["deepgram"]["api_key"], "***0000");
}

}  // namespace
}  // namespace quroui::system
