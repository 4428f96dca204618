// Model discovery through the binary: POST /api/providers/fetch-models and
// POST /api/providers/{id}/models against one loopback stand-in of the
// providers' list endpoints (tests/support/model_list_mock.h). Each server
// runs with a per-request limit of its own (QUROUI_MODEL_FETCH_TIMEOUT_MS) and
// debug logging; after every test, no key used in it may appear in the
// server's output or anywhere in its data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/model_list_mock.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using quroui::testkit::ModelListMock;
using quroui::testkit::ScopedEnv;

constexpr std::string_view kDiscoveryKey = "sk-e2e-discovery-key-6a2f91";
constexpr std::string_view kWrongDiscoveryKey = "sk-e2e-wrong-key-0c55e3";

std::string discovery_error(std::string_view error, std::string_view code) {
  return R"({"success":false,"error":")" + std::string(error) + R"(","code":")" +
         std::string(code) + R"("})";
}
const std::string kDiscoveryUpstreamUnavailable =
    discovery_error("Upstream service unavailable.", "BAD_GATEWAY");

std::vector<std::string> model_names(const Json& data) {
  std::vector<std::string> out;
  for (const auto& m : data.value("models", Json::array())) out.push_back(m.get<std::string>());
  return out;
}

class ModelDiscovery : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy set in the environment must not catch the server's loopback
    // requests (the server inherits these).
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  // The server, with `timeout_ms` as its per-request limit of discovery: by
  // default one that a loaded machine's answers stay far below.
  void start(std::string timeout_ms = "30000") {
    ScopedEnv limit("QUROUI_MODEL_FETCH_TIMEOUT_MS", timeout_ms);
    server_.emplace(ServerProcess::local(data_, {"--log-level", "debug"}));
  }

  void TearDown() override {
    if (!server_) return;
    server_->stop();
    const std::string output = server_->out() + server_->err();
    for (std::string_view key : {kDiscoveryKey, kWrongDiscoveryKey}) {
      EXPECT_EQ(output.find(key), std::string::npos) << "the server logged a key";
      EXPECT_EQ(files_holding(data_, key), std::vector<std::string>{});
    }
  }

  HttpResult fetch(Json body) {
    return server_->call("POST", "/api/providers/fetch-models", body.dump());
  }
  static Json anonymous(std::string platform, std::string base_url,
                        std::string_view key = kDiscoveryKey, bool try_fix = false) {
    return Json{{"platform", std::move(platform)},
                {"base_url", std::move(base_url)},
                {"api_key", std::string(key)},
                {"try_fix", try_fix}};
  }
  // Everything the server wrote so far.
  std::string server_log() {
    server_->wait_for_output([](const std::string&) { return false; }, 200ms);
    return server_->out() + server_->err();
  }

  TempDir dir_{"e2e-model-discovery"};
  fs::path data_ = dir_.path() / "data";
  ModelListMock mock_{std::string(kDiscoveryKey)};
  std::optional<ServerProcess> server_;
};

// One case per branch, each under a path prefix of its own on the one mock:
// the answer, and the requests that reached the mock under that prefix.
TEST_F(ModelDiscovery, EachPlatformIsAnsweredByItsBranch) {
  start();
  struct Case {
    std::string platform;
    std::string prefix;  // the case's base path on the mock; "-" for a closed port
    std::vector<std::pair<std::string, ModelListMock::Reply>> script;  // paths under prefix
    int status;
    std::vector<std::string> models;  // for 200
    std::string error;                // the whole answer otherwise
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"minimax",
       "/minimax",
       {},
       200,
       {"MiniMax-Text-01", "abab6.5s-chat", "abab6.5-chat"},
       "",
       {}},
      {"vertex-ai", "/vertex", {}, 200, {"gemini-2.5-pro", "gemini-2.5-flash"}, "", {}},
      {"anthropic",
       "-",
       {},
       200,
       {"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-7-sonnet-20250219"},
       "",
       {}},
      {"anthropic",
       "/ant-bad",
       {{"/v1/models", {.body = "<html>not json</html>"}}},
       502,
       {},
       kDiscoveryUpstreamUnavailable,
       {"GET /ant-bad/v1/models"}},
      {"gemini",
       "/gem",
       {{"/v1beta/models", {.body = ModelListMock::gemini_list({"models/g1", "x2"})}}},
       200,
       {"g1", "x2"},
       "",
       {"GET /gem/v1beta/models"}},
      {"new-api",
       "/newapi/v1/",
       {{"/v1/models", {.body = ModelListMock::openai_list({"n1"})}}},
       200,
       {"n1"},
       "",
       {"GET /newapi/v1/models"}},
      {"dashscope-coding",
       "/ds500",
       {{"/chat/completions", {.status = 500}}},
       200,
       {"qwen-coder-plus", "qwen-coder-turbo"},
       "",
       {"POST /ds500/chat/completions"}},
      {"dashscope-coding",
       "/ds401",
       {{"/chat/completions", {.status = 401}}},
       502,
       {},
       kDiscoveryUpstreamUnavailable,
       {"POST /ds401/chat/completions"}},
      {" gemini",
       "/blank-gemini",
       {{"/models", {.body = ModelListMock::openai_list({"o1", "o2"})}}},
       200,
       {"o1", "o2"},
       "",
       {"GET /blank-gemini/models"}},
      {" ", "/blank", {}, 400, {}, discovery_error("platform is required", "BAD_REQUEST"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.prefix);
    const std::string base = c.prefix == "-" ? "http://127.0.0.1:9" : mock_.base_url() + c.prefix;
    // The scripts hang under the prefix without its trailing "/v1/" (the
    // "new-api" case names its own "/v1").
    std::string root = c.prefix == "-" ? "" : c.prefix;
    if (root.ends_with("/v1/")) root.resize(root.size() - 4);
    for (const auto& [path, reply] : c.script) mock_.on(root + path, reply);

    const auto r = fetch(anonymous(c.platform, base));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      const Json data = success_data(r, true);
      EXPECT_EQ(model_names(data), c.models);
      EXPECT_FALSE(data.contains("fixed_base_url")) << data.dump();
    } else {
      EXPECT_EQ(r.body, c.error);
    }
    std::vector<std::string> seen;
    for (const auto& s : mock_.requests()) {
      if (!root.empty() && s.path.starts_with(root + "/")) seen.push_back(s.method + " " + s.path);
    }
    EXPECT_EQ(seen, c.requests);
  }
  // The fallback is announced at WARN; the unreadable answer's detail is
  // logged for the operator, never answered.
  const std::string log = server_log();
  EXPECT_NE(log.find("Anthropic models API unreachable, using fallback list"), std::string::npos);
  EXPECT_NE(log.find("Failed to parse Anthropic response"), std::string::npos);
}

TEST_F(ModelDiscovery, RefusedBodiesAndMissingSettingsNeverLeaveTheServer) {
  start();
  struct Case {
    std::string body;
    bool json;
    int status;
    std::string answer;
  };
  const std::string invalid = discovery_error("Invalid JSON request body.", "BAD_REQUEST");
  const std::string base = mock_.base_url();
  const Case cases[] = {
      {anonymous("openai", base).dump(), false, 415,
       discovery_error("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE")},
      {R"({"platform":"openai","base_url":"x"})", true, 400, invalid},
      {R"({"platform":"openai","base_url":"x","api_key":"k","try_fix":null})", true, 400, invalid},
      {anonymous("openai", " ").dump(), true, 400,
       discovery_error("baseUrl is required", "BAD_REQUEST")},
      {anonymous("openai", base, "  ").dump(), true, 400,
       discovery_error("apiKey is required", "BAD_REQUEST")},
  };
  for (const auto& c : cases) {
    quroui::testkit::HttpHeaders headers;
    if (c.json) headers.emplace_back("Content-Type", "application/json");
    const auto r = server_->request("POST", "/api/providers/fetch-models", headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_TRUE(mock_.requests().empty());
}

// Accounts with more models than one page: the vendors' own paging is
// followed to the end, in their order; a later page that fails keeps what
// was listed before it.
TEST_F(ModelDiscovery, PagedListsComeBackWhole) {
  start();
  const auto ids = [](std::string_view stem, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::string(stem) + std::to_string(i));
    return out;
  };
  mock_.paged("/anthropic/v1/models", ids("claude-", 25));
  std::vector<std::string> gemini_names;
  for (const auto& id : ids("gemini-", 60)) gemini_names.push_back("models/" + id);
  mock_.paged("/gemini/v1beta/models", gemini_names);
  struct Case {
    const char* platform;
    const char* prefix;
    std::vector<std::string> models;
    std::size_t pages;
  };
  const Case cases[] = {
      {"anthropic", "/anthropic", ids("claude-", 25), 2},
      {"gemini", "/gemini", ids("gemini-", 60), 2},
  };
  for (const auto& c : cases) {
    auto r = fetch(anonymous(c.platform, mock_.base_url() + c.prefix));
    ASSERT_EQ(r.status, 200) << c.platform << ": " << r.body;
    EXPECT_EQ(model_names(success_data(r)), c.models) << c.platform;
    const std::string path =
        std::string(c.prefix) +
        (std::string_view(c.platform) == "gemini" ? "/v1beta/models" : "/v1/models");
    EXPECT_EQ(mock_.requests_to(path).size(), c.pages) << c.platform;
  }

  // The second page of a 45-model list fails: the first page stays.
  mock_.paged("/broken/v1/models", ids("claude-", 45), 1);
  auto partial = fetch(anonymous("anthropic", mock_.base_url() + "/broken"));
  ASSERT_EQ(partial.status, 200) << partial.body;
  EXPECT_EQ(model_names(success_data(partial)), ids("claude-", 20));
  EXPECT_EQ(mock_.requests_to("/broken/v1/models").size(), 2u);
  EXPECT_NE(server_log().find("Anthropic models API page failed, keeping the pages read"),
            std::string::npos);
}

// The repair: every candidate delays its answer, and only one has a list.
// All eight are asked before any answers (they run at once), the working
// one is answered as `fixed_base_url` with its models.
TEST_F(ModelDiscovery, TryFixProbesTheVariantsAtOnceAndAnswersTheWorkingOne) {
  start();
  for (std::string_view suffix : {"/v1", "/api/v1", "/openai/v1", "/compatible-mode/v1", "/v2",
                                  "/api/v3", "/compatibility/v1"}) {
    mock_.on("/zhipu" + std::string(suffix) + "/models", {.status = 404, .delay = 5s});
  }
  mock_.on("/zhipu/api/paas/v4/models",
           {.body = ModelListMock::openai_list({"glm-4", "glm-4-air"}), .delay = 5s});
  const auto r = fetch(anonymous("openai", mock_.base_url() + "/zhipu/", kDiscoveryKey, true));
  const Json data = success_data(r, true);
  EXPECT_EQ(data.value("fixed_base_url", ""), mock_.base_url() + "/zhipu/api/paas/v4");
  EXPECT_EQ(model_names(data), (std::vector<std::string>{"glm-4", "glm-4-air"}));

  ASSERT_TRUE(mock_.wait_for_settled(9, 30s));
  const auto seen = mock_.requests();
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0].path, "/zhipu/models");  // the first attempt, answered 404 at once
  auto first_answer = std::chrono::steady_clock::time_point::max();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i].answered) first_answer = std::min(first_answer, *seen[i].answered);
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LT(seen[i].arrived, first_answer) << seen[i].path << " was asked after an answer";
  }
  const std::string log = server_log();
  EXPECT_NE(log.find("Starting URL auto-fix probe"), std::string::npos);
  EXPECT_NE(log.find("URL auto-fix succeeded"), std::string::npos);
}

TEST_F(ModelDiscovery, ARepairThatFindsNothingOrIsNotAskedForAnswersTheFirstError) {
  start();
  mock_.on("/api/paas/v4/models", {.body = ModelListMock::openai_list({"glm-4"})});
  // Every variant refuses the wrong key: the first attempt's 502, no URL.
  const auto refused =
      fetch(anonymous("openai", mock_.base_url(), kWrongDiscoveryKey, /*try_fix=*/true));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, kDiscoveryUpstreamUnavailable);
  EXPECT_EQ(mock_.requests().size(), 9u);

  // Without try_fix, or on a platform with its own API, no variant is tried.
  struct Case {
    Json body;
    std::size_t requests;
  };
  mock_.on("/gem/v1beta/models", {.body = "garbage"});
  const Case cases[] = {
      {anonymous("openai", mock_.base_url(), kDiscoveryKey, false), 1},
      {anonymous("gemini", mock_.base_url() + "/gem", kDiscoveryKey, true), 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = mock_.requests().size();
    const auto r = fetch(c.body);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.body, kDiscoveryUpstreamUnavailable);
    EXPECT_EQ(mock_.requests().size() - before, c.requests) << c.body.dump();
  }
}

// A first attempt past the server's limit is 504, also when the repair
// that follows finds nothing.
TEST_F(ModelDiscovery, AFirstAttemptPastTheLimitAnswersGatewayTimeout) {
  start("400");
  mock_.on("/slow/models", {.body = ModelListMock::openai_list({"late"}), .delay = 5s});
  for (bool try_fix : {false, true}) {
    const auto r = fetch(anonymous("openai", mock_.base_url() + "/slow", kDiscoveryKey, try_fix));
    EXPECT_EQ(r.status, 504) << r.body;
    EXPECT_EQ(r.body, discovery_error("Request timed out.", "GATEWAY_TIMEOUT"));
  }
  // The server hung up on the slow answer instead of waiting for it.
  ASSERT_TRUE(mock_.wait_for_settled(mock_.requests().size(), 30s));
  for (const auto& s : mock_.requests_to("/slow/models")) EXPECT_TRUE(s.closed_early);
}

class StoredModelDiscovery : public ModelDiscovery {
 protected:
  std::string create(const Json& body) {
    const auto r = server_->call("POST", "/api/providers", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Json::parse(r.body, nullptr, false)["data"].value("id", "");
  }
  HttpResult list_models(const std::string& id, std::string body = "{}") {
    return server_->call("POST", "/api/providers/" + id + "/models", body);
  }
};

TEST_F(StoredModelDiscovery, AStoredProviderIsListedAndItsRepairIsOnlyAnswered) {
  start();
  mock_.on("/api/v3/models", {.body = ModelListMock::openai_list({"doubao-pro"})});
  const std::string id = create({{"platform", "openai"},
                                 {"name", "Volcano"},
                                 {"base_url", mock_.base_url()},
                                 {"api_key", kDiscoveryKey},
                                 {"models", {"old-model"}}});
  const std::string before = server_->call("GET", "/api/providers").body;

  // {} asks for no repair.
  EXPECT_EQ(list_models(id).body, kDiscoveryUpstreamUnavailable);
  const Json data = success_data(list_models(id, R"({"try_fix":true})"), true);
  EXPECT_EQ(data.value("fixed_base_url", ""), mock_.base_url() + "/api/v3");
  EXPECT_EQ(model_names(data), std::vector<std::string>{"doubao-pro"});
  EXPECT_EQ(server_->call("GET", "/api/providers").body, before);
  // The stored key went out, decrypted.
  for (const auto& s : mock_.requests()) {
    EXPECT_EQ(s.header("authorization"), "Bearer " + std::string(kDiscoveryKey));
  }
}

TEST_F(StoredModelDiscovery, ARefusedProviderSendsNoRequest) {
  start();
  const std::string id = create({{"platform", "openai"},
                                 {"name", "Keyless"},
                                 {"base_url", mock_.base_url()},
                                 {"api_key", kDiscoveryKey}});
  const auto emptied = server_->call("PUT", "/api/providers/" + id, R"({"api_key":""})");
  ASSERT_EQ(emptied.status, 200) << emptied.body;

  struct Case {
    std::string id;
    std::string body;
    bool json;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"nope", "{}", true, 404, discovery_error("Provider nope not found", "NOT_FOUND")},
      {id, R"({"try_fix":true})", true, 400, discovery_error("API key is empty", "BAD_REQUEST")},
      {id, "", false, 415, discovery_error("Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE")},
      {id, R"({"try_fix":"yes"})", true, 400,
       discovery_error("Invalid JSON request body.", "BAD_REQUEST")},
  };
  for (const auto& c : cases) {
    quroui::testkit::HttpHeaders headers;
    if (c.json) headers.emplace_back("Content-Type", "application/json");
    const auto r = server_->request("POST", "/api/providers/" + c.id + "/models", headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.id << " " << c.body;
  }
  EXPECT_TRUE(mock_.requests().empty());
}

}  // namespace
}  // namespace e2e
