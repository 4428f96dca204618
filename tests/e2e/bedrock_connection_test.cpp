// The Bedrock connection test through the binary, against the HTTPS mock
// (tests/providers/bedrock_mock.py), which re-signs every request with
// botocore and refuses what it cannot reproduce. The server reaches the
// mock through QUROUI_BEDROCK_CONTROL_ENDPOINT and trusts its CA through
// QUROUI_BEDROCK_CONTROL_CA_FILE; the AWS profile comes from temporary
// AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE. After every test the
// server's output and every file of its data directory are searched for the
// secrets it was given: none may appear.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/bedrock_test_support.h"
#include "server_process.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using quroui::testkit::bedrock::BedrockMock;

constexpr std::string_view kBedrockE2eAccessKey = "AKIAE2ECONNECTIONTST";
constexpr std::string_view kBedrockE2eSecret = "e2eConnection/Secret+KeyForTheMock00000777";
constexpr std::string_view kBedrockE2eWrongSecret = "e2eWrong/SecretThatTheMockRefuses+0000001";
constexpr std::string_view kBedrockE2eRegion = "eu-north-1";
constexpr std::string_view kBedrockE2eModelPath =
    "/foundation-models/anthropic.claude-sonnet-4-5-20250929-v1%3A0";
constexpr std::string_view kBedrockE2ePath = "/api/bedrock/test-connection";
constexpr std::string_view kBedrockE2ePassed =
    R"({"success":true,"message":"Connection successful"})";

// The error envelope, keys in the order the server writes them.
std::string bedrock_e2e_error(std::string_view error, std::string_view code) {
  return R"({"success":false,"error":")" + std::string(error) + R"(","code":")" +
         std::string(code) + R"("})";
}

std::string access_key_body(std::string_view secret) {
  return Json{{"bedrock_config",
               {{"auth_method", "accessKey"},
                {"region", kBedrockE2eRegion},
                {"access_key_id", kBedrockE2eAccessKey},
                {"secret_access_key", secret}}}}
      .dump();
}

std::string profile_body(std::string_view profile) {
  return Json{{"bedrock_config",
               {{"auth_method", "profile"}, {"region", kBedrockE2eRegion}, {"profile", profile}}}}
      .dump();
}

class BedrockConnectionE2e : public testing::Test {
 protected:
  void SetUp() override {
    mock_ = std::make_unique<BedrockMock>(
        BedrockMock::Keys{std::string(kBedrockE2eAccessKey), std::string(kBedrockE2eSecret),
                          std::nullopt, std::string(kBedrockE2eRegion)},
        Json::object(),
        Json{{"foundation_models",
              {{"anthropic.claude-sonnet-4-5-20250929-v1:0", Json::object()}}}});
    if (!mock_->skip_reason().empty()) GTEST_SKIP() << mock_->skip_reason();
    ASSERT_TRUE(mock_->failure().empty()) << mock_->failure();

    // One profile in each of the two shared files, and wrong keys in the
    // environment, which a named profile must not use.
    std::ofstream(dir_ / "credentials")
        << "[bedrock-e2e]\naws_access_key_id = " << kBedrockE2eAccessKey
        << "\naws_secret_access_key = " << kBedrockE2eSecret << "\n";
    std::ofstream(dir_ / "config") << "[profile bedrock-config-only]\nregion = us-east-1\n"
                                   << "aws_access_key_id = " << kBedrockE2eAccessKey
                                   << "\naws_secret_access_key = " << kBedrockE2eSecret << "\n";
    env_.emplace_back(
        std::make_unique<ScopedEnv>("QUROUI_BEDROCK_CONTROL_ENDPOINT", mock_->endpoint()));
    env_.emplace_back(
        std::make_unique<ScopedEnv>("QUROUI_BEDROCK_CONTROL_CA_FILE", mock_->ca_file()));
    env_.emplace_back(std::make_unique<ScopedEnv>("AWS_SHARED_CREDENTIALS_FILE",
                                                  (dir_ / "credentials").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("AWS_CONFIG_FILE", (dir_ / "config").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("AWS_ACCESS_KEY_ID", "AKIAFROMTHEENVIRONMENT"));
    env_.emplace_back(std::make_unique<ScopedEnv>("AWS_SECRET_ACCESS_KEY", "environmentSecret"));
  }

  // Neither secret in the server's output or in any file it wrote.
  void TearDown() override {
    if (!server_) return;
    const std::string written = server_text();
    for (std::string_view secret : {kBedrockE2eSecret, kBedrockE2eWrongSecret}) {
      EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    }
  }

  // The server stopped, its output and every file of its data directory
  // (the database, the logs) as one text.
  std::string server_text() {
    server_->stop();
    std::string text = server_->out() + server_->err();
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  ServerProcess& local() {
    server_.emplace(ServerProcess::local(data_));
    return *server_;
  }

  // The requests of this test the mock saw.
  std::vector<Json> seen() const { return mock_->requests(); }

  TempDir dir_{"e2e-bedrock"};
  fs::path data_ = dir_.path() / "data";
  std::unique_ptr<BedrockMock> mock_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::optional<ServerProcess> server_;
};

TEST_F(BedrockConnectionE2e, KeysAndProfilesSignTheFixedModelsPathAsBotocoreDoes) {
  auto& server = local();
  const std::string bodies[] = {access_key_body(kBedrockE2eSecret), profile_body("bedrock-e2e"),
                                profile_body("bedrock-config-only")};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto before = seen().size();
    const auto r = server.call("POST", std::string(kBedrockE2ePath), body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kBedrockE2ePassed);
    const auto requests = seen();
    ASSERT_EQ(requests.size(), before + 1);
    const Json& request = requests.back();
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], kBedrockE2eModelPath);
    EXPECT_TRUE(request.value("signature_ok", false)) << request.dump();
    EXPECT_FALSE(request["headers"].contains("x-amz-security-token"));
  }
}

TEST_F(BedrockConnectionE2e, AWrongSecretIsUnprocessableWithTheServicesReason) {
  auto& server = local();
  const auto r =
      server.call("POST", std::string(kBedrockE2ePath), access_key_body(kBedrockE2eWrongSecret));
  EXPECT_EQ(r.status, 422);
  const Json body = Json::parse(r.body, nullptr, false);
  EXPECT_EQ(body.value("code", ""), "UNPROCESSABLE_ENTITY") << r.body;
  EXPECT_EQ(body.value("success", true), false);
  EXPECT_TRUE(
      body.value("error", "")
          .starts_with(
              "Bedrock credentials invalid: InvalidSignatureException: The request signature we "
              "calculated does not match"))
      << r.body;
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0]["path"], kBedrockE2eModelPath);
  // The failure is logged where the secrets are searched for.
  EXPECT_NE(server_text().find("Bedrock connection test failed"), std::string::npos);
}

// The service takes the request and never answers: the 10-second limit of
// the whole call ends it.
TEST_F(BedrockConnectionE2e, ASilentEndpointIsUnprocessableWithinTheLimit) {
  mock_->set_control(Json{
      {"foundation_models", {{"anthropic.claude-sonnet-4-5-20250929-v1:0", {{"silent", true}}}}}});
  auto& server = local();
  const auto start = std::chrono::steady_clock::now();
  const auto r =
      server.call("POST", std::string(kBedrockE2ePath), access_key_body(kBedrockE2eSecret));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 422) << r.body;
  const Json body = Json::parse(r.body, nullptr, false);
  EXPECT_TRUE(
      body.value("error", "").starts_with("Bedrock credentials invalid: operation timed out"))
      << r.body;
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(BedrockConnectionE2e, RefusedSettingsNeverReachTheService) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string invalid = bedrock_e2e_error("Invalid JSON request body.", "BAD_REQUEST");
  const Case cases[] = {
      {R"({"bedrock_config":{"auth_method":"accessKey","region":"","access_key_id":"",)"
       R"("secret_access_key":""}})",
       400, bedrock_e2e_error("region is required", "BAD_REQUEST")},
      {R"({"bedrock_config":{"auth_method":"profile","region":"eu-north-1","profile":"",)"
       R"("access_key_id":"AKIA","secret_access_key":"s"}})",
       400, bedrock_e2e_error("profile is required for profile auth method", "BAD_REQUEST")},
      {R"({"bedrock_config":{"auth_method":"accessKey","region":"eu-north-1",)"
       R"("access_key_id":"","secret_access_key":""}})",
       400, bedrock_e2e_error("accessKeyId is required for accessKey auth method", "BAD_REQUEST")},
      {R"({"bedrock_config":{"auth_method":"accessKey","region":"eu-north-1",)"
       R"("access_key_id":"AKIA"}})",
       400,
       bedrock_e2e_error("secretAccessKey is required for accessKey auth method", "BAD_REQUEST")},
      {R"({"region":"eu-north-1"})", 400, invalid},
      {R"({"bedrock_config":{"auth_method":"accessKey"}})", 400, invalid},
      {"[", 400, invalid},
  };
  auto& server = local();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = server.call("POST", std::string(kBedrockE2ePath), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_TRUE(seen().empty());
}

// Model discovery's "bedrock" branch through the binary: the first page of
// inference profiles, signed as botocore signs it, filtered to Claude with
// or without a region prefix; the stored provider's sealed secret is
// unsealed for the call, and a provider stored without an API key still
// reaches the listing.
TEST_F(BedrockConnectionE2e, ModelDiscoveryListsTheAccountsClaudeProfiles) {
  mock_->set_control(Json{
      {"inference_profiles",
       {"anthropic.claude-3-5-haiku-20241022-v1:0", "us.anthropic.claude-sonnet-4-20250514-v1:0",
        "meta.llama3-70b", "us.meta.llama3-2-90b", "global.anthropic.claude-opus-4-1"}},
      {"next_token", "page-2"}});
  auto& server = local();
  const Json config{{"auth_method", "accessKey"},
                    {"region", kBedrockE2eRegion},
                    {"access_key_id", kBedrockE2eAccessKey},
                    {"secret_access_key", kBedrockE2eSecret}};
  const Json expected = {"anthropic.claude-3-5-haiku-20241022-v1:0",
                         "us.anthropic.claude-sonnet-4-20250514-v1:0",
                         "global.anthropic.claude-opus-4-1"};

  const auto anonymous = server.call("POST", "/api/providers/fetch-models",
                                     Json{{"platform", "bedrock"},
                                          {"base_url", "https://x"},
                                          {"api_key", ""},
                                          {"bedrock_config", config}}
                                         .dump());
  EXPECT_EQ(success_data(anonymous), (Json{{"models", expected}})) << anonymous.body;

  const auto created = server.call("POST", "/api/providers",
                                   Json{{"id", "br"},
                                        {"platform", "bedrock"},
                                        {"name", "Bedrock"},
                                        {"base_url", ""},
                                        {"api_key", ""},
                                        {"bedrock_config", config}}
                                       .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto stored = server.call("POST", "/api/providers/br/models", "{}");
  EXPECT_EQ(success_data(stored), (Json{{"models", expected}})) << stored.body;

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  for (const Json& request : requests) {
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], "/inference-profiles");
    EXPECT_TRUE(request.value("signature_ok", false)) << request.dump();
  }

  // The branch's own refusals, before any call.
  struct Refusal {
    Json config;
    std::string error;
  };
  const Refusal refusals[] = {
      {nullptr, "Bedrock requires bedrockConfig"},
      {{{"auth_method", "accessKey"}, {"region", kBedrockE2eRegion}}, "accessKeyId is required"},
      {{{"auth_method", "accessKey"},
        {"region", kBedrockE2eRegion},
        {"access_key_id", kBedrockE2eAccessKey}},
       "secretAccessKey is required"},
  };
  for (const auto& refusal : refusals) {
    Json body{{"platform", "bedrock"}, {"base_url", "https://x"}, {"api_key", ""}};
    if (!refusal.config.is_null()) body["bedrock_config"] = refusal.config;
    const auto r = server.call("POST", "/api/providers/fetch-models", body.dump());
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body, bedrock_e2e_error(refusal.error, "BAD_REQUEST"));
  }
  const auto no_base = server.call(
      "POST", "/api/providers/fetch-models",
      Json{{"platform", "bedrock"}, {"base_url", " "}, {"api_key", ""}, {"bedrock_config", config}}
          .dump());
  EXPECT_EQ(no_base.body, bedrock_e2e_error("baseUrl is required", "BAD_REQUEST"));
  EXPECT_EQ(seen().size(), 2u);
}

// In remote mode the route is behind the login: a request that passes the
// CSRF check but carries no session is refused before the service runs.
TEST_F(BedrockConnectionE2e, RemoteModeWithoutALoginIsUnauthorized) {
  server_.emplace(ServerProcess::remote(data_));
  const auto r = server_->request("POST", std::string(kBedrockE2ePath),
                                  {{"Content-Type", "application/json"},
                                   {"Cookie", "quroui-csrf-token=e2e-csrf"},
                                   {"x-csrf-token", "e2e-csrf"}},
                                  access_key_body(kBedrockE2eSecret));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, bedrock_e2e_error("Authentication required", "UNAUTHORIZED"));
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace e2e
