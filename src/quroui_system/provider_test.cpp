#include "quroui_system/provider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/testing.h"
#include "quroui_common/secret_text.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/provider_repository.h"
#include "support/temp_dir.h"

namespace quroui::system {
namespace {

using api_types::CreateProviderRequest;
using api_types::ProviderResponse;
using api_types::UpdateProviderRequest;
using base::testing::run_task;
using Kind = SystemError::Kind;

const auto kKey = common::derive_encryption_key("provider-service-test");
constexpr std::string_view kSecret = "wJalrXUtnFEMI-K7MDENG-bPxRfiCYEX";
constexpr std::string_view kBedrock =
    R"({"auth_method":"accessKey","region":"eu-west-1","access_key_id":"AKIA1",)"
    R"("secret_access_key":"wJalrXUtnFEMI-K7MDENG-bPxRfiCYEX"})";

template <class T>
T read(std::string_view text) {
  auto r = base::read_json<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r.value_or(T{});
}

// A create body with these three members, the name "n", and `more` (which
// must not repeat a member: the records refuse a key given twice).
std::string body(std::string_view platform, std::string_view base_url, std::string_view api_key,
                 std::string_view more = {}) {
  return std::string(R"({"platform":")") + std::string(platform) + R"(","name":"n","base_url":")" +
         std::string(base_url) + R"(","api_key":")" + std::string(api_key) + "\"" +
         std::string(more) + "}";
}

// A migrated database of its own per test, the provider repository over
// it, and direct SQL to arrange and read rows.
class ProviderServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_sync(dir_.path() / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    repository_ = std::make_shared<db::SqliteProviderRepository>(*db_);
  }
  void TearDown() override {
    if (db_) db_->close_sync();
  }

  void exec(const std::string& sql) const {
    auto done = db_->run_sync([&](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto ran = c.execute_batch(sql); !ran) {
        return std::unexpected(db::DbError::Query(ran.error()));
      }
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  template <class T>
  std::optional<T> one(const std::string& sql) const {
    auto got =
        db_->run_sync([&](db::Connection& c) -> std::expected<std::optional<T>, db::DbError> {
          auto v = c.fetch_optional<T>(sql);
          if (!v) return std::unexpected(db::DbError::Query(v.error()));
          return std::move(*v);
        });
    EXPECT_TRUE(got) << sql << ": " << got.error().message();
    return got ? std::move(*got) : std::nullopt;
  }
  std::int64_t count(const std::string& sql) const { return one<std::int64_t>(sql).value_or(-1); }

  // The service in local mode (secrets answered in clear) or remote mode.
  ProviderService service(bool readable = true) const {
    return ProviderService(repository_, kKey, readable);
  }

  SystemResult<ProviderResponse> create(const std::string& text, bool readable = true) const {
    return run_task(service(readable).create(read<CreateProviderRequest>(text)));
  }
  ProviderResponse created(const std::string& text, bool readable = true) const {
    auto r = create(text, readable);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r.value_or(ProviderResponse{});
  }
  SystemResult<ProviderResponse> update(const std::string& id, const std::string& text,
                                        bool readable = true) const {
    return run_task(service(readable).update(id, read<UpdateProviderRequest>(text)));
  }
  SystemResult<std::vector<ProviderResponse>> list(bool readable = true) const {
    return run_task(service(readable).list());
  }

  std::string column(const std::string& column, const std::string& id) const {
    return one<std::string>("SELECT " + column + " FROM providers WHERE id = '" + id + "'")
        .value_or("<no row>");
  }
  bool is_null(const std::string& column, const std::string& id) const {
    return count("SELECT COUNT(*) FROM providers WHERE id = '" + id + "' AND " + column +
                 " IS NULL") == 1;
  }

  base::testing::LogCapture quiet_;
  testkit::TempDir dir_{"quroui-providers"};
  std::optional<db::Database> db_;
  std::shared_ptr<db::IProviderRepository> repository_;
};

void expect_error(const SystemResult<ProviderResponse>& r, Kind kind, std::string_view message) {
  ASSERT_FALSE(r) << "expected: " << message;
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_EQ(r.error().message(), message);
}

// Each body breaks one rule (or several, of which the first in the
// validation order is the one reported); nothing is stored for any of them.
TEST_F(ProviderServiceTest, CreateRefusalsNameTheFirstBrokenRule) {
  const std::string long_id(129, 'a');
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {body("openai", " https://a", "k"), "baseUrl must start with http:// or https://"},
      {body("openai", "HTTPS://a", "k"), "baseUrl must start with http:// or https://"},
      {body("openai", "ftp://a", "k"), "baseUrl must start with http:// or https://"},
      {body("openai", " \\t", "k"), "baseUrl is required"},
      {body("openai", "https://a", " "), "apiKey is required"},
      {body("openai", "https://a", "k", R"(,"id":")" + long_id + "\""),
       "id must be at most 128 characters"},
      // The length test comes before the character test.
      {body("openai", "https://a", "k", R"(,"id":")" + long_id + ".\""),
       "id must be at most 128 characters"},
      {body("openai", "https://a", "k", R"(,"id":"a.b")"),
       "id may only contain alphanumerics, '-', or '_'"},
      {body("openai", "https://a", "k", R"(,"id":"é")"),
       "id may only contain alphanumerics, '-', or '_'"},
      {body("openai", "https://a", "k", R"(,"id":"")"), "id must not be empty"},
      {body("openai", "https://a", "k", R"(,"id":"  ")"), "id must not be empty"},
      // The id is checked first, then platform, then name.
      {R"({"id":"a b","platform":"","name":"","base_url":"","api_key":""})",
       "id may only contain alphanumerics, '-', or '_'"},
      {R"({"platform":"\u00a0","name":"","base_url":"","api_key":""})", "platform is required"},
      {R"({"platform":"openai","name":" ","base_url":"","api_key":""})", "name is required"},
      // Only the exact platform "bedrock" is Bedrock.
      {body("Bedrock", "", "", R"(,"bedrock_config":{"auth_method":"profile","region":"r"})"),
       "baseUrl is required"},
      {body("Bedrock", "https://a", "",
            R"(,"bedrock_config":{"auth_method":"profile","region":"r"})"),
       "apiKey is required"},
      {body("bedrock", "", ""), "bedrockConfig is required for bedrock platform"},
      {body("bedrock", " https://a", "",
            R"(,"bedrock_config":{"auth_method":"profile","region":"r"})"),
       "baseUrl must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_error(create(c.body), Kind::BadRequest, c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);
}

TEST_F(ProviderServiceTest, CreateStoresTheRequestAndAnswersIt) {
  // A made id: "prov_" and a hyphenated version 7 UUID.
  const ProviderResponse made = created(body("openai", "https://a ", " sk-1 "));
  ASSERT_EQ(made.id.size(), 5u + 36u) << made.id;
  EXPECT_TRUE(made.id.starts_with("prov_")) << made.id;
  EXPECT_EQ(made.id[5 + 14], '7') << made.id;
  EXPECT_EQ(made.id[5 + 8], '-');
  // Base URL and key as received: the trailing space passes and is kept,
  // the key is encrypted untrimmed.
  EXPECT_EQ(made.base_url, "https://a ");
  EXPECT_EQ(made.api_key, " sk-1 ");
  const std::string stored_key = column("api_key_encrypted", made.id);
  EXPECT_EQ(stored_key.find("sk-1"), std::string::npos);
  EXPECT_EQ(common::decrypt_string(stored_key, kKey).value_or(""), " sk-1 ");
  EXPECT_TRUE(made.enabled);
  EXPECT_FALSE(made.is_full_url);
  EXPECT_EQ(made.created_at, made.updated_at);
  EXPECT_EQ(column("models", made.id), "[]");
  EXPECT_EQ(column("capabilities", made.id), "[]");
  EXPECT_TRUE(is_null("model_health", made.id));
  EXPECT_EQ(base::write_json(made).find("context_limit"), std::string::npos);

  // A given id is trimmed; 128 bytes are allowed.
  EXPECT_EQ(created(body("openai", "https://a", "k", R"(,"id":"  p-1_X  ")")).id, "p-1_X");
  const std::string longest(128, 'z');
  EXPECT_EQ(created(body("openai", "https://a", "k", R"(,"id":")" + longest + "\"")).id, longest);

  // Bedrock needs neither a key nor a base URL.
  const ProviderResponse bedrock = created(
      body("bedrock", "", "",
           R"(,"id":"b","models":["m"],"enabled":false,)"
           R"("capabilities":[{"type":"vision","is_user_selected":true}],)"
           R"("context_limit":9,"model_protocols":{"m":"anthropic"},"model_enabled":{"m":true},)"
           R"("model_health":{"m":{"status":"healthy","latency":3}},"is_full_url":true,)"
           R"("bedrock_config":)" +
               std::string(kBedrock)));
  EXPECT_EQ(bedrock.api_key, "");
  EXPECT_EQ(column("models", "b"), R"(["m"])");
  EXPECT_EQ(column("capabilities", "b"), R"([{"type":"vision","is_user_selected":true}])");
  EXPECT_EQ(column("model_health", "b"), R"({"m":{"status":"healthy","latency":3}})");
  EXPECT_EQ(column("enabled || is_full_url || context_limit", "b"), "019");
  EXPECT_EQ(base::write_json(bedrock),
            R"({"id":"b","platform":"bedrock","name":"n","base_url":"","api_key":"",)"
            R"("models":["m"],"enabled":false,"capabilities":[{"type":"vision",)"
            R"("is_user_selected":true}],"context_limit":9,"model_protocols":{"m":"anthropic"},)"
            R"("model_enabled":{"m":true},"model_health":{"m":{"status":"healthy","latency":3}},)"
            R"("bedrock_config":)" +
                std::string(kBedrock) + R"(,"is_full_url":true,"created_at":)" +
                std::to_string(bedrock.created_at) + R"(,"updated_at":)" +
                std::to_string(bedrock.updated_at) + "}");

  // In creation order.
  auto all = list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0], made);
  EXPECT_EQ((*all)[3], bedrock);
}

TEST_F(ProviderServiceTest, TakenAndUnknownIds) {
  created(body("openai", "https://a", "k", R"(,"id":"p1")"));
  expect_error(create(body("anthropic", "https://b", "k2", R"(,"id":" p1")")), Kind::Conflict,
               "Provider with id 'p1' already exists");
  EXPECT_EQ(column("platform", "p1"), "openai");

  // Both modes, with and without a secret in the update (the masking
  // service reads the row first when one is given).
  for (bool readable : {true, false}) {
    for (const char* text : {"{}", R"({"api_key":"k"})"}) {
      SCOPED_TRACE(std::string(text) + (readable ? " local" : " remote"));
      expect_error(update("x", text, readable), Kind::NotFound, "Provider 'x' not found");
    }
    auto removed = run_task(service(readable).remove("x"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), SystemError::NotFound("Provider 'x' not found"));
  }
  // The path id is used as received: " p1" is another provider.
  expect_error(update(" p1", "{}"), Kind::NotFound, "Provider ' p1' not found");

  ASSERT_TRUE(run_task(service().remove("p1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);
}

TEST_F(ProviderServiceTest, AnUpdateChangesOnlyWhatItGives) {
  const ProviderResponse before = created(
      body("openai", "https://a", "sk-1",
           R"(,"id":"p1","models":["a","b"],"context_limit":7,"model_enabled":{"a":true})"));
  exec("UPDATE providers SET created_at = 1, updated_at = 1 WHERE id = 'p1'");
  const std::string all_columns =
      "platform || name || base_url || api_key_encrypted || models || enabled || capabilities || "
      "context_limit || model_enabled || is_full_url || created_at";
  const std::string stored = column(all_columns, "p1");

  // {} and nulls change nothing but updated_at.
  for (const char* text : {"{}", R"({"context_limit":null,"model_enabled":null,"name":null})"}) {
    SCOPED_TRACE(text);
    exec("UPDATE providers SET updated_at = 1 WHERE id = 'p1'");
    auto same = update("p1", text);
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_GE(same->updated_at, before.updated_at);
    ProviderResponse expected = before;
    expected.created_at = 1;
    expected.updated_at = same->updated_at;
    EXPECT_EQ(*same, expected);
    EXPECT_EQ(column(all_columns, "p1"), stored);
    EXPECT_TRUE(is_null("model_protocols", "p1"));
  }

  // Given fields replace the stored ones whole; an empty key and an empty
  // base URL are accepted.
  auto changed = update("p1", R"({"api_key":"","base_url":"","models":["c"],)"
                              R"("model_enabled":{"c":false},"is_full_url":true})");
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->api_key, "");
  EXPECT_EQ(changed->base_url, "");
  EXPECT_EQ(changed->models, std::vector<std::string>{"c"});
  EXPECT_EQ(column("model_enabled", "p1"), R"({"c":false})");
  EXPECT_EQ(changed->context_limit, 7);
  EXPECT_TRUE(changed->is_full_url);

  struct Refusal {
    const char* body;
    const char* message;
  };
  const Refusal refusals[] = {
      {R"({"platform":"  "})", "platform cannot be empty"},
      {R"({"name":""})", "name cannot be empty"},
      {R"({"base_url":"HTTPS://a"})", "baseUrl must start with http:// or https://"},
      {R"({"platform":" ","name":"","base_url":"x"})", "platform cannot be empty"},
  };
  const std::string after = column(all_columns + " || updated_at", "p1");
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    expect_error(update("p1", r.body), Kind::BadRequest, r.message);
  }
  EXPECT_EQ(column(all_columns + " || updated_at", "p1"), after);
}

// Remote mode: answers carry masks, and a mask sent back keeps the secret.
TEST_F(ProviderServiceTest, MaskedSecretsAreKeptWhenSentBack) {
  const std::string key = "sk-ant-api03-abcdef123456";
  const std::string masked_key = common::mask_api_key(key);
  const std::string masked_secret = common::mask_api_key(kSecret);
  ASSERT_EQ(masked_key, "sk-ant-api03-***3456");
  ASSERT_EQ(masked_secret, "wJalrXUtnFEMI-K7MDENG-***CYEX");

  const ProviderResponse remote = created(
      body("bedrock", "", key, R"(,"id":"p1","bedrock_config":)" + std::string(kBedrock)), false);
  EXPECT_EQ(remote.api_key, masked_key);
  ASSERT_TRUE(remote.bedrock_config);
  EXPECT_EQ(remote.bedrock_config->secret_access_key, masked_secret);
  EXPECT_EQ(remote.bedrock_config->access_key_id, "AKIA1");
  auto listed = list(false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0), remote);

  const std::string mask_back = R"({"api_key":")" + masked_key +
                                R"(","bedrock_config":{"auth_method":"accessKey",)"
                                R"("region":"us-east-1","secret_access_key":")" +
                                masked_secret + R"("}})";
  auto kept = update("p1", mask_back, false);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->api_key, masked_key);
  auto clear = list(true);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->at(0).api_key, key);
  // The rest of the given settings replaced the stored ones.
  EXPECT_EQ(clear->at(0).bedrock_config,
            (api_types::BedrockConfig{.auth_method = api_types::BedrockAuthMethod::AccessKey,
                                      .region = "us-east-1",
                                      .secret_access_key = std::string(kSecret)}));

  // Anything else replaces the secrets, a mask of another secret included.
  auto replaced =
      update("p1",
             R"({"api_key":"sk-ant-***3457","bedrock_config":{"auth_method":"accessKey",)"
             R"("region":"r","secret_access_key":"new-secret-value"}})",
             false);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  clear = list(true);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->at(0).api_key, "sk-ant-***3457");
  EXPECT_EQ(clear->at(0).bedrock_config->secret_access_key, "new-secret-value");

  // Local mode stores what it is given, a mask as well.
  ASSERT_TRUE(update("p1", R"({"api_key":")" + key + "\"}"));
  ASSERT_TRUE(update("p1", R"({"api_key":")" + masked_key + "\"}"));
  EXPECT_EQ(list(true)->at(0).api_key, masked_key);
}

TEST_F(ProviderServiceTest, TheBedrockSecretIsStoredSealed) {
  const ProviderResponse made =
      created(body("bedrock", "", "", R"(,"id":"b","bedrock_config":)" + std::string(kBedrock)));
  EXPECT_EQ(made.bedrock_config->secret_access_key, kSecret);
  const std::string stored = column("bedrock_config", "b");
  EXPECT_EQ(stored.find(kSecret), std::string::npos) << stored;
  auto sealed = read<api_types::BedrockConfig>(stored);
  ASSERT_TRUE(sealed.secret_access_key);
  EXPECT_TRUE(sealed.secret_access_key->starts_with("enc:")) << stored;
  EXPECT_EQ(common::unseal_secret(*sealed.secret_access_key, kKey).value_or(""), kSecret);
  // The rest of the JSON is the record as given.
  sealed.secret_access_key = std::string(kSecret);
  EXPECT_EQ(base::write_json(sealed), kBedrock);

  // An older row with the secret in clear reads as it is, and is sealed at
  // the next write of the column.
  exec("UPDATE providers SET bedrock_config = '" + std::string(kBedrock) + "' WHERE id = 'b'");
  auto legacy = list();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->at(0).bedrock_config->secret_access_key, kSecret);
  ASSERT_TRUE(update("b", R"({"name":"renamed"})"));
  EXPECT_EQ(column("bedrock_config", "b"), kBedrock);
  ASSERT_TRUE(update("b", R"({"bedrock_config":)" + std::string(kBedrock) + "}"));
  EXPECT_TRUE(read<api_types::BedrockConfig>(column("bedrock_config", "b"))
                  .secret_access_key->starts_with("enc:"));

  // Sealed under another key: the answer is the crypto error's, like a key
  // that does not decrypt.
  auto foreign = common::seal_secret(kSecret, common::derive_encryption_key("other"));
  ASSERT_TRUE(foreign);
  sealed.secret_access_key = *foreign;
  exec("UPDATE providers SET bedrock_config = '" + base::write_json(sealed) + "' WHERE id = 'b'");
  auto broken = list();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            SystemError::BadRequest("Decryption failed: invalid key or corrupted data"));
}

// One row that does not convert fails the whole list with its error; the
// conversion reads the columns in a fixed order.
TEST_F(ProviderServiceTest, ARowThatDoesNotReadFailsTheWholeList) {
  struct Case {
    const char* change;
    Kind kind;
    const char* message_start;
  };
  const Case cases[] = {
      {"api_key_encrypted = 'not base64!', models = 'x'", Kind::BadRequest, "Invalid base64: "},
      {"models = 'x', capabilities = 'x'", Kind::Internal, "Failed to parse models JSON: "},
      {"models = '[1]'", Kind::Internal, "Failed to parse models JSON: invalid type: integer"},
      {"capabilities = '[{\"type\":\"audio\"}]'", Kind::Internal,
       "Failed to parse capabilities JSON: unknown variant `audio`"},
      {"model_protocols = '[]'", Kind::Internal, "Failed to parse model_protocols JSON: "},
      {"model_enabled = '{\"m\":\"yes\"}'", Kind::Internal, "Failed to parse model_enabled JSON: "},
      {"model_health = '{\"m\":{}}'", Kind::Internal,
       "Failed to parse model_health JSON: missing field `status`"},
      {"bedrock_config = '{\"region\":\"r\"}'", Kind::Internal,
       "Failed to parse bedrock_config JSON: missing field `auth_method`"},
  };
  created(body("openai", "https://a", "k", R"(,"id":"good")"));
  created(body("openai", "https://a", "k", R"(,"id":"bad")"));
  const std::string restore = "UPDATE providers SET api_key_encrypted = '" +
                              column("api_key_encrypted", "bad") +
                              "', models = '[]', capabilities = '[]', model_protocols = NULL, "
                              "model_enabled = NULL, model_health = NULL, bedrock_config = NULL "
                              "WHERE id = 'bad'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    exec(std::string("UPDATE providers SET ") + c.change + " WHERE id = 'bad'");
    auto r = list();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    exec(restore);
  }
  auto both = list();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
}

}  // namespace
}  // namespace quroui::system
