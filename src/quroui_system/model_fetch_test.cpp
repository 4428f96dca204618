#include "quroui_system/model_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/testing.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/provider_repository.h"
#include "quroui_system/provider.h"
#include "quroui_system/test_support.h"
#include "support/model_list_mock.h"

namespace quroui::system {
namespace {

using namespace std::chrono_literals;
using base::testing::run_task;
using testkit::ModelListMock;
using Kind = SystemError::Kind;
using Reply = ModelListMock::Reply;

constexpr std::string_view kFetchKey = "sk-fetch-test-5b1c7e";
const auto kFetchDbKey = common::derive_encryption_key("model-fetch-test");

std::vector<std::string> model_ids(const std::vector<ModelInfo>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// "METHOD /path?query" of every request the mock saw.
std::vector<std::string> seen_lines(const ModelListMock& mock) {
  std::vector<std::string> out;
  for (const auto& r : mock.requests()) {
    out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  }
  return out;
}

// A proxy set in the environment must not catch loopback requests.
void avoid_proxies() {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

ModelFetchService fetch_service(std::chrono::milliseconds timeout = 5s,
                                std::shared_ptr<db::IProviderRepository> repository = nullptr) {
  return ModelFetchService(std::move(repository), base::http::Client(base::http::ClientOptions{}),
                           kFetchDbKey, timeout);
}

FetchConfig fetch_config(std::string platform, std::string base_url,
                         std::string api_key = std::string(kFetchKey)) {
  return FetchConfig{std::move(platform), std::move(base_url), std::move(api_key), std::nullopt};
}

class ModelFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { avoid_proxies(); }
  static ModelFetchService service(std::chrono::milliseconds timeout = 5s) {
    return fetch_service(timeout);
  }
  static FetchConfig config(std::string platform, std::string base_url,
                            std::string api_key = std::string(kFetchKey)) {
    return fetch_config(std::move(platform), std::move(base_url), std::move(api_key));
  }

  base::testing::LogCapture logs_;
};

// Every platform's branch against the mock: what it answers, and exactly
// which requests it sent (none for the fixed lists).
TEST_F(ModelFetchTest, EachPlatformTakesItsBranch) {
  struct Case {
    std::string platform;
    std::string base_path;  // after the mock's address
    std::vector<std::pair<std::string, Reply>> script;
    std::vector<std::string> models;
    std::optional<SystemError> error;
    std::vector<std::string> requests;
    bool error_is_prefix = false;  // the message only starts with `error`'s
  };
  const std::string openai_list = ModelListMock::openai_list({"m-2", "m-1"});
  const Case cases[] = {
      {"openai", "", {{"/models", {.body = openai_list}}}, {"m-2", "m-1"}, {}, {"GET /models"}},
      {"openai",
       "/v1///",
       {{"/v1/models", {.body = openai_list}}},
       {"m-2", "m-1"},
       {},
       {"GET /v1/models"}},
      {"new-api",
       "/v1/",
       {{"/v1/models", {.body = openai_list}}},
       {"m-2", "m-1"},
       {},
       {"GET /v1/models"}},
      {"new-api",
       "",
       {{"/v1/models", {.body = openai_list}}},
       {"m-2", "m-1"},
       {},
       {"GET /v1/models"}},
      {"anthropic",
       "/",
       {{"/v1/models", {.body = ModelListMock::anthropic_list({"claude-a"})}}},
       {"claude-a"},
       {},
       {"GET /v1/models"}},
      {"claude",
       "",
       {{"/v1/models", {.body = ModelListMock::anthropic_list({"claude-b", "claude-c"})}}},
       {"claude-b", "claude-c"},
       {},
       {"GET /v1/models"}},
      // An endpoint that ignores `after_id` serves its first page again: the
      // names come once, and the paging stops at the page that adds none.
      {"anthropic",
       "",
       {{"/v1/models",
         {.body = R"({"data":[{"id":"claude-a","type":"model"},{"id":"claude-b","type":"model"}],)"
                  R"("has_more":true,"first_id":"claude-a","last_id":"claude-b"})"}}},
       {"claude-a", "claude-b"},
       {},
       {"GET /v1/models", "GET /v1/models?after_id=claude-b"}},
      {"openai",
       "",
       {{"/models", {.body = ModelListMock::openai_list({"m-1", "m-2", "m-1"})}}},
       {"m-1", "m-2"},
       {},
       {"GET /models"}},
      {"gemini",
       "",
       {{"/v1beta/models", {.body = ModelListMock::gemini_list({"models/g1", "x2"})}}},
       {"g1", "x2"},
       {},
       {"GET /v1beta/models?key=" + std::string(kFetchKey)}},
      {"vertex-ai", "", {}, {"gemini-2.5-pro", "gemini-2.5-flash"}, {}, {}},
      {"minimax", "", {}, {"MiniMax-Text-01", "abab6.5s-chat", "abab6.5-chat"}, {}, {}},
      {"dashscope-coding",
       "",
       {{"/chat/completions", {.body = "{}"}}},
       {"qwen-coder-plus", "qwen-coder-turbo"},
       {},
       {"POST /chat/completions"}},
      // A server error says nothing about the key.
      {"dashscope-coding",
       "",
       {{"/chat/completions", {.status = 500}}},
       {"qwen-coder-plus", "qwen-coder-turbo"},
       {},
       {"POST /chat/completions"}},
      {"dashscope-coding",
       "",
       {{"/chat/completions", {.status = 401}}},
       {},
       SystemError::BadGateway("Dashscope API key validation failed: 401 Unauthorized"),
       {"POST /chat/completions"}},
      // Dispatch compares exactly: these fall to the OpenAI-style list.
      {" gemini", "", {{"/models", {.body = openai_list}}}, {"m-2", "m-1"}, {}, {"GET /models"}},
      {"Anthropic", "", {{"/models", {.body = openai_list}}}, {"m-2", "m-1"}, {}, {"GET /models"}},
      {"openai",
       "",
       {{"/models", {.status = 403}}},
       {},
       SystemError::BadGateway("Remote API returned 403 Forbidden"),
       {"GET /models"}},
      {"openai", "", {{"/models", {.body = R"({"data":[]})"}}}, {}, {}, {"GET /models"}},
      {"openai",
       "",
       {{"/models", {.body = R"({"object":"list"})"}}},
       {},
       SystemError::BadGateway("Failed to parse models response: missing field `data`"),
       {"GET /models"}},
      // A 2xx answer that is not JSON is an error, not a fallback.
      {"anthropic",
       "",
       {{"/v1/models", {.body = "<html>ok</html>"}}},
       {},
       SystemError::BadGateway("Failed to parse Anthropic response: "),
       {"GET /v1/models"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.base_path);
    ModelListMock mock{std::string(kFetchKey)};
    for (const auto& [path, reply] : c.script) mock.on(path, reply);
    auto got =
        run_task(service().fetch_for_platform(config(c.platform, mock.base_url() + c.base_path)));
    if (c.error) {
      ASSERT_FALSE(got) << "answered " << got->size() << " models";
      if (c.error_is_prefix) {
        EXPECT_EQ(got.error().kind(), c.error->kind());
        EXPECT_TRUE(got.error().message().starts_with(c.error->message())) << got.error().message();
      } else {
        EXPECT_EQ(got.error(), *c.error) << got.error().to_string();
      }
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(model_ids(*got), c.models);
    }
    EXPECT_EQ(seen_lines(mock), c.requests);
  }
}

// The request each vendor's API expects: its path, its way of carrying the
// key, and nothing of the others'.
TEST_F(ModelFetchTest, EachVendorGetsTheKeyItsWay) {
  ModelListMock mock{std::string(kFetchKey)};
  mock.on("/models", {.body = ModelListMock::openai_list({"a"})});
  mock.on("/v1/models", {.body = ModelListMock::anthropic_list({"b"})});
  mock.on("/v1beta/models", {.body = ModelListMock::gemini_list({"models/c"})});
  mock.on("/chat/completions", {.body = "{}"});
  for (const char* platform : {"openai", "anthropic", "gemini", "dashscope-coding"}) {
    auto got = run_task(service().fetch_for_platform(config(platform, mock.base_url())));
    ASSERT_TRUE(got) << platform << ": " << got.error().to_string();
  }
  const auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::string bearer = "Bearer " + std::string(kFetchKey);

  EXPECT_EQ(seen[0].header("authorization"), bearer);
  EXPECT_EQ(seen[0].header("x-api-key"), "");

  EXPECT_EQ(seen[1].header("x-api-key"), kFetchKey);
  EXPECT_EQ(seen[1].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[1].header("authorization"), "");

  EXPECT_EQ(seen[2].query, "key=" + std::string(kFetchKey));
  EXPECT_EQ(seen[2].header("authorization"), "");
  EXPECT_EQ(seen[2].header("x-api-key"), "");

  EXPECT_EQ(seen[3].header("authorization"), bearer);
  EXPECT_EQ(seen[3].header("content-type"), "application/json");
  EXPECT_EQ(base::Json::parse(seen[3].body),
            base::Json::parse(R"({"model":"qwen-coder-plus","max_tokens":1,)"
                              R"("messages":[{"role":"user","content":"hi"}]})"));
}

// Anthropic and Gemini answer their fallback lists when the list cannot be
// had, with a warning that says why; the others answer the failure.
TEST_F(ModelFetchTest, UnreachableOrRefusedListsFallBackWithAWarning) {
  struct Case {
    std::string platform;
    bool reachable;  // false: a closed port on loopback
    int status;
    std::vector<std::string> models;
    std::string warning;
  };
  const std::vector<std::string> anthropic = {"claude-sonnet-4-20250514", "claude-opus-4-20250514",
                                              "claude-3-7-sonnet-20250219"};
  const std::vector<std::string> gemini = {"gemini-2.5-pro", "gemini-2.5-flash"};
  const Case cases[] = {
      {"anthropic", false, 0, anthropic, "Anthropic models API unreachable, using fallback list"},
      {"claude", true, 500, anthropic, "Anthropic models API failed, using fallback list"},
      {"gemini", false, 0, gemini, "Gemini models API unreachable, using fallback list"},
      {"gemini", true, 404, gemini, "Gemini models API failed, using fallback list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + std::to_string(c.status));
    logs_.clear();
    ModelListMock mock{std::string(kFetchKey)};
    mock.on("/v1/models", {.status = c.status});
    mock.on("/v1beta/models", {.status = c.status});
    const std::string base = c.reachable ? mock.base_url() : "http://127.0.0.1:9";
    auto got = run_task(service().fetch_for_platform(config(c.platform, base)));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(model_ids(*got), c.models);
    const auto warnings = logs_.with_message(c.warning);
    ASSERT_EQ(warnings.size(), 1u) << logs_.all_text();
    EXPECT_EQ(warnings[0].level, "warning");
    if (c.reachable) {
      EXPECT_EQ(
          warnings[0].fields.value("status", ""),
          std::to_string(c.status) + (c.status == 500 ? " Internal Server Error" : " Not Found"));
    } else {
      EXPECT_FALSE(warnings[0].fields.value("error", "").empty()) << logs_.all_text();
    }
  }

  // The OpenAI-style list has no fallback.
  auto refused = run_task(service().fetch_for_platform(config("openai", "http://127.0.0.1:9")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::BadGateway);
  EXPECT_TRUE(refused.error().message().starts_with("Remote API request failed: "))
      << refused.error().message();
}

// Each request is one attempt bounded by the service's limit: the OpenAI
// style list and the DashScope check time out, Anthropic falls back.
TEST_F(ModelFetchTest, ARequestPastTheLimitTimesOut) {
  ModelListMock mock{std::string(kFetchKey)};
  for (const char* path : {"/models", "/chat/completions", "/v1/models"}) {
    mock.on(path, {.body = ModelListMock::openai_list({"late"}), .delay = 5s});
  }
  const auto limited = service(300ms);
  for (const char* platform : {"openai", "dashscope-coding"}) {
    auto got = run_task(limited.fetch_for_platform(config(platform, mock.base_url())));
    ASSERT_FALSE(got) << platform;
    EXPECT_EQ(got.error(), SystemError::Timeout("Remote API request timed out")) << platform;
  }
  auto anthropic = run_task(limited.fetch_for_platform(config("anthropic", mock.base_url())));
  ASSERT_TRUE(anthropic) << anthropic.error().to_string();
  EXPECT_EQ(model_ids(*anthropic).size(), 3u);
  // One attempt each, and the client hung up on each.
  ASSERT_TRUE(mock.wait_for_settled(3, 30s));
  for (const auto& seen : mock.requests()) EXPECT_TRUE(seen.closed_early) << seen.path;
}

// The key is in the Gemini URL, the others' headers and possibly in what a
// hostile provider sends back; it never reaches an error text or a log
// line, and a key that would break its header line is not sent.
TEST_F(ModelFetchTest, TheKeyNeverReachesAnErrorTextOrALogLine) {
  ModelListMock mock{std::string(kFetchKey)};
  const std::string echo = R"({"data":")" + std::string(kFetchKey) + R"("})";
  mock.on("/models", {.body = echo});
  mock.on("/v1/models", {.body = echo});
  mock.on("/v1beta/models", {.body = R"({"models":")" + std::string(kFetchKey) + R"("})"});
  std::string texts;
  for (const char* platform : {"openai", "anthropic", "gemini"}) {
    auto got = run_task(service().fetch_for_platform(config(platform, mock.base_url())));
    ASSERT_FALSE(got) << platform;
    EXPECT_NE(got.error().message().find("***"), std::string::npos) << got.error().message();
    texts += got.error().to_string() + "\n";
  }
  for (const char* platform : {"gemini", "anthropic", "openai"}) {
    auto got = run_task(service().fetch_for_platform(config(platform, "http://127.0.0.1:9")));
    if (!got) texts += got.error().to_string() + "\n";
  }
  texts += logs_.all_text();
  EXPECT_EQ(texts.find(kFetchKey), std::string::npos) << texts;
  EXPECT_FALSE(logs_.with_message("Gemini models API unreachable, using fallback list").empty());

  const std::size_t before = mock.requests().size();
  auto injected = run_task(service().fetch_for_platform(
      config("openai", mock.base_url(), std::string(kFetchKey) + "\r\nX-Injected: 1")));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), SystemError::BadGateway("Remote API request failed: the "
                                                      "Authorization header holds a control "
                                                      "character"));
  EXPECT_EQ(mock.requests().size(), before);
}

TEST_F(ModelFetchTest, BedrockGoesToTheListerWithItsSettings) {
  auto none = run_task(service().fetch_for_platform(config("bedrock", "")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SystemError::Internal("Bedrock model listing is not available"));

  auto fetcher = service();
  std::vector<std::optional<api_types::BedrockConfig>> given;
  fetcher.set_bedrock_lister([&](std::optional<api_types::BedrockConfig> settings)
                                 -> base::Task<SystemResult<std::vector<ModelInfo>>> {
    given.push_back(std::move(settings));
    co_return fallback_models({"anthropic.claude-x"});
  });
  FetchConfig bedrock = config("bedrock", "https://ignored.test", "");
  bedrock.bedrock_config = api_types::BedrockConfig{.region = "eu-west-1", .profile = "work"};
  auto listed = run_task(fetcher.fetch_with_config(bedrock, true));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(model_ids(listed->models), std::vector<std::string>{"anthropic.claude-x"});
  EXPECT_FALSE(listed->fixed_base_url);
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0], bedrock.bedrock_config);
}

// With `try_fix`, only a failed OpenAI-style first attempt is repaired; the
// repair starts from the base as configured.
TEST_F(ModelFetchTest, TryFixRepairsOnlyOpenAiStyleFailures) {
  struct Case {
    std::string platform;
    std::string base_path;
    bool try_fix;
    std::optional<std::string> fixed_path;  // after the mock's address
  };
  const Case cases[] = {
      {"openai", "", true, "/api/paas/v4"},
      {"openai", "//", true, "/api/paas/v4"},
      // "new-api" first asked ".../x/v1/models"; the candidates are built on
      // ".../x", not on its "/v1" form.
      {"new-api", "/x/", true, "/x/api/paas/v4"},
      {"openai", "", false, std::nullopt},
      // A Gemini answer that does not read fails without a repair.
      {"gemini", "", true, std::nullopt},
      {"dashscope-coding", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.base_path);
    ModelListMock mock{std::string(kFetchKey)};
    mock.on("/api/paas/v4/models", {.body = ModelListMock::openai_list({"glm-4"})});
    mock.on("/x/api/paas/v4/models", {.body = ModelListMock::openai_list({"glm-4"})});
    mock.on("/v1beta/models", {.body = "not json"});
    mock.on("/chat/completions", {.status = 403});
    auto got = run_task(
        service().fetch_with_config(config(c.platform, mock.base_url() + c.base_path), c.try_fix));
    if (c.fixed_path) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(model_ids(got->models), std::vector<std::string>{"glm-4"});
      EXPECT_EQ(got->fixed_base_url, mock.base_url() + *c.fixed_path);
      // The first attempt, then the probes (a loser may be cancelled before
      // it reaches the mock).
      EXPECT_GT(mock.requests().size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Kind::BadGateway) << got.error().to_string();
      EXPECT_EQ(mock.requests().size(), 1u);
    }
  }
}

// When no variant answers, the first attempt's own error is the answer:
// its status, or its time-out.
TEST_F(ModelFetchTest, AFailedRepairAnswersTheFirstAttemptsError) {
  ModelListMock refusing{std::string(kFetchKey)};
  refusing.on("/models", {.status = 429});
  auto refused = run_task(service().fetch_with_config(config("openai", refusing.base_url()), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SystemError::BadGateway("Remote API returned 429 Too Many Requests"));
  EXPECT_EQ(refusing.requests().size(), 9u);

  ModelListMock slow{std::string(kFetchKey)};
  slow.on("/models", {.body = ModelListMock::openai_list({"late"}), .delay = 5s});
  auto timed_out =
      run_task(service(300ms).fetch_with_config(config("openai", slow.base_url()), true));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), SystemError::Timeout("Remote API request timed out"));
  EXPECT_EQ(slow.requests().size(), 9u);
}

TEST(AnonymousModelFetch, ValidationNamesTheFirstMissingSetting) {
  struct Case {
    std::string platform, base_url, api_key;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {" ", "", "", "platform is required"},
      {"\u3000", "https://h", "k", "platform is required"},
      {"openai", " \t", "k", "baseUrl is required"},
      {"openai", "https://h", "\u00a0", "apiKey is required"},
      // Bedrock needs no key but still a base URL.
      {"bedrock", "https://h", "", std::nullopt},
      {"bedrock", "", "", "baseUrl is required"},
      {"Bedrock", "https://h", "", "apiKey is required"},
      // Only blankness is checked here: no scheme rule.
      {"openai", "h", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    auto valid = validate_anonymous_request({c.platform, c.base_url, c.api_key, {}, false});
    if (c.error) {
      ASSERT_FALSE(valid) << c.platform;
      EXPECT_EQ(valid.error(), SystemError::BadRequest(*c.error));
    } else {
      EXPECT_TRUE(valid) << c.platform << ": " << valid.error().to_string();
    }
  }
}

// The stored-provider listing over the real provider store: every check of
// the row comes before any request.
class StoredModelFetchTest : public testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() { avoid_proxies(); }
  void SetUp() override {
    DatabaseTest::SetUp();
    repository_ = std::make_shared<db::SqliteProviderRepository>(db());
  }

  std::string create(const std::string& body) const {
    const ProviderService providers(repository_, kFetchDbKey, true);
    auto made =
        run_task(providers.create(base::read_json<api_types::CreateProviderRequest>(body).value()));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? made->id : "";
  }
  void set_column(const std::string& id, const std::string& assignment) const {
    exec("UPDATE providers SET " + assignment + " WHERE id = '" + id + "'");
  }
  ModelFetchService stored_service() const { return fetch_service(5s, repository_); }

  base::testing::LogCapture logs_;
  std::shared_ptr<db::IProviderRepository> repository_;
};

TEST_F(StoredModelFetchTest, ARowThatFailsItsChecksSendsNothing) {
  ModelListMock mock{std::string(kFetchKey)};
  mock.on("/models", {.body = ModelListMock::openai_list({"m"})});
  const std::string url = mock.base_url();
  const std::string blank = create(R"({"id":"blank","platform":"openai","name":"n","base_url":")" +
                                   url + R"(","api_key":"k"})");
  set_column(blank,
             "api_key_encrypted = '" + common::encrypt_string(" \t", kFetchDbKey).value() + "'");
  const std::string other_key =
      create(R"({"id":"rekeyed","platform":"openai","name":"n","base_url":")" + url +
             R"(","api_key":"k"})");
  set_column(other_key,
             "api_key_encrypted = '" +
                 common::encrypt_string("k", common::derive_encryption_key("x")).value() + "'");
  const std::string broken =
      create(R"({"id":"broken","platform":"openai","name":"n","base_url":")" + url +
             R"(","api_key":")" + std::string(kFetchKey) + R"("})");
  set_column(broken, "bedrock_config = '{\"region\":\"r\"}'");

  struct Case {
    std::string id;
    SystemError error;
  };
  const Case cases[] = {
      {"nope", SystemError::NotFound("Provider nope not found")},
      // The path id is used as received.
      {" blank", SystemError::NotFound("Provider  blank not found")},
      {"blank", SystemError::BadRequest("API key is empty")},
      {"rekeyed", SystemError::BadRequest("Decryption failed: invalid key or corrupted data")},
      {"broken",
       SystemError::Internal("Failed to parse bedrock_config JSON: missing field `auth_method`")},
  };
  for (const auto& c : cases) {
    auto got = run_task(stored_service().fetch_models(c.id, true));
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error(), c.error) << got.error().to_string();
  }
  EXPECT_TRUE(mock.requests().empty());
}

TEST_F(StoredModelFetchTest, AStoredProviderIsListedWithItsDecryptedKey) {
  ModelListMock mock{std::string(kFetchKey)};
  mock.on("/api/v3/models", {.body = ModelListMock::openai_list({"doubao"})});
  const std::string id =
      create(R"({"platform":"openai","name":"n","base_url":")" + mock.base_url() +
             R"(/","api_key":")" + std::string(kFetchKey) + R"("})");
  auto got = run_task(stored_service().fetch_models(id, true));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(model_ids(got->models), std::vector<std::string>{"doubao"});
  EXPECT_EQ(got->fixed_base_url, mock.base_url() + "/api/v3");
  // The repair is only answered: the row keeps its base URL.
  auto row = run_task(repository_->find_by_id(id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->base_url, mock.base_url() + "/");

  auto plain = run_task(stored_service().fetch_models(id, false));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), SystemError::BadGateway("Remote API returned 404 Not Found"));
}

// A Bedrock provider may be stored without a key; its listing gets the
// stored settings with the secret unsealed.
TEST_F(StoredModelFetchTest, AKeylessBedrockProviderReachesTheListerUnsealed) {
  const std::string id =
      create(R"({"platform":"bedrock","name":"aws","base_url":"","api_key":"",)"
             R"("bedrock_config":{"auth_method":"accessKey","region":"us-east-1",)"
             R"("access_key_id":"AKIA1","secret_access_key":"wJalr-secret"}})");
  auto fetcher = stored_service();
  std::optional<api_types::BedrockConfig> given;
  fetcher.set_bedrock_lister([&](std::optional<api_types::BedrockConfig> settings)
                                 -> base::Task<SystemResult<std::vector<ModelInfo>>> {
    given = std::move(settings);
    co_return std::vector<ModelInfo>{};
  });
  auto got = run_task(fetcher.fetch_models(id, false));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->models.empty());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->region, "us-east-1");
  EXPECT_EQ(given->access_key_id, "AKIA1");
  EXPECT_EQ(given->secret_access_key, "wJalr-secret");
}

}  // namespace
}  // namespace quroui::system
