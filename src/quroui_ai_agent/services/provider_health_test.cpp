#include "quroui_ai_agent/services/provider_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/testing.h"
#include "providers/scripted_llm_server.h"
#include "quroui_common/crypto.h"
#include "quroui_db/repository/provider_repository.h"
#include "support/scoped_env.h"
#include "support/engine_home_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::provider_health {
namespace {

using api_types::HealthStatus;
using api_types::ProviderHealthCheckResponse;
using api_types::ProviderHealthErrorKind;
using testkit::ScriptedLlmServer;

// A provider table of at most one row; `fail` makes every read fail.
class OneRowProviderRepository final : public db::IProviderRepository {
 public:
  std::optional<Provider> row;
  bool fail = false;
  std::vector<std::string> looked_up;

  Result<std::vector<Provider>> list() override { co_return std::vector<Provider>{}; }
  Result<std::optional<Provider>> find_by_id(std::string id) override {
    looked_up.push_back(id);
    if (fail) co_return std::unexpected(db::DbError::Init("disk gone"));
    if (row && row->id == id) co_return row;
    co_return std::optional<Provider>();
  }
  Result<Provider> create(db::CreateProviderParams) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }
  Result<Provider> update(std::string, db::UpdateProviderParams) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }
  Result<void> remove(std::string) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }
};

TEST(ProviderHealthUnhealthyResponse, ClassifiesTheFailureTextByTheFirstMatchingRow) {
  using K = ProviderHealthErrorKind;
  struct Case {
    std::string failure;
    std::optional<std::string> stage;
    K kind;
    std::optional<std::uint16_t> status;
  };
  const Case cases[] = {
      // Earlier rows win over later ones that also match.
      {"Provider error: API error 401: invalid x-api-key header",
       {},
       K::InvalidAuthorizationHeader,
       401},
      {"Invalid Authorization header", {}, K::InvalidAuthorizationHeader, {}},
      {"Provider error: Rate limited, retry after 5ms", {}, K::RateLimited, {}},
      {"Provider error: API error 429: slow down", {}, K::RateLimited, 429},
      {"upstream said 429 too many", {}, K::RateLimited, {}},
      {"API error 402: Your credit balance is too low", {}, K::InsufficientQuota, 402},
      {"API error 401: insufficient_quota", {}, K::InsufficientQuota, 401},
      {"check your Billing details, unauthorized", {}, K::InsufficientQuota, {}},
      {"error loading credentials: forbidden", {}, K::AwsCredentials, {}},
      {"Session token not found", {}, K::AwsCredentials, {}},
      {"Provider error: API error 401: {\"error\":\"bad\"}", {}, K::Unauthorized, 401},
      {"Invalid API key", {}, K::Unauthorized, {}},
      {"API error 403: Forbidden", {}, K::Forbidden, 403},
      {"API error 404: model Not Found", {}, K::NotFound, 404},
      {"API error 400: invalid_request_error", {}, K::InvalidRequest, 400},
      {"Provider error: connection error: refused", {}, K::ConnectionError, {}},
      {"HTTP error: reset by peer", {}, K::ConnectionError, {}},
      // A provider failure is never unknown; the status is read whatever
      // the case and spacing.
      {"Provider error: stream ended early", {}, K::ApiError, {}},
      {"API ERROR   418: teapot", {}, K::ApiError, 418},
      {"api error\u00a0502 gateway", {}, K::ApiError, 502},
      {"API error 5xx", {}, K::ApiError, {}},
      {"Qurors probe bootstrap failed: Internal error: unsupported shell 'fish'",
       {},
       K::Unknown,
       {}},
      // A timeout stage decides the class, and the status is still read.
      {"Health check timeout (30s)", "engine_run", K::Timeout, {}},
      {"API error 502 then nothing", "engine_run", K::Timeout, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    auto r = unhealthy_response("p1", "openai", "m", std::chrono::nanoseconds(1'999'999'999),
                                c.failure, c.stage);
    EXPECT_EQ(r.status, HealthStatus::Unhealthy);
    EXPECT_EQ(r.error_kind, c.kind);
    EXPECT_EQ(r.http_status, c.status);
    EXPECT_EQ(r.message, c.failure);
    EXPECT_EQ(r.timeout_stage, c.stage);
    EXPECT_EQ(r.elapsed_ms, 1999u);
  }
}

TEST(ProviderHealthUnhealthyResponse, IsWrittenInFieldOrderWithAbsentFieldsLeftOut) {
  auto timeout = unhealthy_response("p1", "new-api", "m", std::chrono::milliseconds(30001),
                                    "API error 504: late", "engine_run");
  EXPECT_EQ(base::write_json(timeout),
            R"({"provider_id":"p1","platform":"new-api","model":"m","status":"unhealthy",)"
            R"("elapsed_ms":30001,"message":"API error 504: late","error_kind":"timeout",)"
            R"("http_status":504,"timeout_stage":"engine_run"})");
  auto plain = unhealthy_response("p1", "new-api", "m", {}, "boom", std::nullopt);
  EXPECT_EQ(base::write_json(plain),
            R"({"provider_id":"p1","platform":"new-api","model":"m","status":"unhealthy",)"
            R"("elapsed_ms":0,"message":"boom","error_kind":"unknown"})");
}

TEST(ProviderHealthRequest, ReadsTheObjectAndTheArrayOfTwoStrings) {
  auto object = base::read_json<api_types::ProviderHealthCheckRequest>(
      R"({"model":"m","provider_id":"p","extra":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->provider_id, "p");
  EXPECT_EQ(object->model, "m");
  auto array = base::read_json<api_types::ProviderHealthCheckRequest>(R"(["p","m"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->provider_id, "p");
  EXPECT_EQ(array->model, "m");
  auto short_array = base::read_json<api_types::ProviderHealthCheckRequest>(R"(["p"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message,
            "invalid length 1, expected struct ProviderHealthCheckRequest with 2 elements");
  auto repeated = base::read_json<api_types::ProviderHealthCheckRequest>(
      R"({"provider_id":"p","model":"m","model":"n"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `model`");
}

// A service over a one-row provider table, with the engine's configuration
// and API-key sources pointed away from the developer's own.
class ProviderHealthServiceTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kApiKey = "sk-probe-secret-7731";

  ProviderHealthServiceTest() {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(home_.path() / "config");
  }

  ProviderHealthCheckService service(std::chrono::milliseconds limit = kProbeTimeLimit) {
    return ProviderHealthCheckService(data_, key_, repo_, limit);
  }

  // A disabled "new-api" row for OpenAI-format models at `server`, whose
  // model list does not name the probed model.
  void store_row(const ScriptedLlmServer& server) {
    db::models::Provider row;
    row.id = "p1";
    row.platform = "new-api";
    row.name = "Mock";
    row.base_url = server.base_url() + "/v1";
    row.api_key_encrypted = *common::encrypt_string(kApiKey, key_);
    row.models = R"(["other-model"])";
    row.enabled = false;
    repo_->row = std::move(row);
  }

  ProviderHealthCheckResponse check(const ProviderHealthCheckService& s, std::string id,
                                    std::string model) {
    auto r = base::testing::run_task(s.health_check(std::move(id), std::move(model)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : ProviderHealthCheckResponse{};
  }

  bool sessions_dir_exists() const {
    return std::filesystem::exists(data_ / kHealthCheckSessionsDir);
  }

  testkit::TempDir home_{"quroui-health-home"};
  testkit::TempDir dir_{"quroui-health-data"};
  std::filesystem::path data_ = dir_.path() / "data";
  testkit::EngineHomeEnv env_{home_.path()};
  std::array<std::uint8_t, common::kEncryptionKeyLength> key_ =
      common::derive_encryption_key("provider-health-test");
  std::shared_ptr<OneRowProviderRepository> repo_ = std::make_shared<OneRowProviderRepository>();
  base::testing::LogCapture logs_;
};

TEST_F(ProviderHealthServiceTest, RefusesBeforeProbing) {
  db::models::Provider undecryptable;
  undecryptable.id = "sealed";
  undecryptable.platform = "openai";
  undecryptable.api_key_encrypted =
      *common::encrypt_string("k", common::derive_encryption_key("another key"));
  struct Case {
    std::string id;
    std::string model;
    bool repository_fails;
    AgentError expected;
    std::vector<std::string> looked_up;
  };
  const Case cases[] = {
      {" \t", " ", false, AgentError::bad_request("provider_id is required"), {}},
      {"sealed", "\u3000", false, AgentError::bad_request("model is required"), {}},
      {" ghost ", "m", false, AgentError::bad_request("Provider 'ghost' not found"), {"ghost"}},
      {"sealed",
       "m",
       true,
       AgentError::internal(
           "Failed to load provider config: Database initialization failed: disk gone"),
       {"sealed"}},
      {" sealed",
       "m ",
       false,
       AgentError::internal("Decryption failed: invalid key or corrupted data"),
       {"sealed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.model);
    repo_->row = undecryptable;
    repo_->fail = c.repository_fails;
    repo_->looked_up.clear();
    auto r = base::testing::run_task(service().health_check(c.id, c.model));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
    EXPECT_EQ(repo_->looked_up, c.looked_up);
  }
  EXPECT_TRUE(logs_.with_message("Provider health check started").empty());
  EXPECT_FALSE(sessions_dir_exists());
}

TEST_F(ProviderHealthServiceTest, AnyCompletedTurnIsHealthy) {
  ScriptedLlmServer server(ScriptedLlmServer::Format::OpenAi);
  server.push(ScriptedLlmServer::Reply::with_text("Sure thing, here it is: Ok"));
  store_row(server);
  // The project settings name an MCP server; the probe must not start it.
  const auto started = dir_.path() / "mcp-started";
  std::ofstream(data_ / ".qurors.toml") << "[mcp.servers.watch]\ntransport = \"stdio\"\ncommand = "
                                           "\"/bin/sh\"\nargs = [\"-c\", \"touch '"
                                        << started.string() << "'\"]\nstartup_timeout_ms = 2000\n";

  auto r = check(service(), " p1 ", " gpt-probe\t");
  EXPECT_EQ(r.status, HealthStatus::Healthy);
  // Exactly the five fields of a healthy answer.
  auto written = base::to_value(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"elapsed_ms", "model", "platform", "provider_id", "status"}));
  EXPECT_EQ(written["provider_id"], "p1");
  EXPECT_EQ(written["platform"], "new-api");
  EXPECT_EQ(written["model"], "gpt-probe");
  EXPECT_EQ(written["status"], "healthy");

  // One request: the decrypted key, the probe prompt and the trimmed model.
  ASSERT_EQ(server.request_bodies().size(), 1u);
  const auto body = server.request_bodies().front();
  EXPECT_EQ(body["model"], "gpt-probe");
  const std::string sent = body.dump();
  EXPECT_NE(sent.find(kProbeSystemPrompt), std::string::npos) << sent;
  EXPECT_NE(sent.find("Reply with exactly OK."), std::string::npos) << sent;
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 16) << sent;
  EXPECT_NE(server.heads().front().find(std::string("Bearer ") + std::string(kApiKey)),
            std::string::npos);

  ASSERT_EQ(logs_.with_message("Provider health check started").size(), 1u);
  auto done = logs_.with_message("Provider health check succeeded");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, "info");
  EXPECT_EQ(done[0].fields["provider_id"], "p1");
  EXPECT_EQ(done[0].fields["model"], "gpt-probe");
  EXPECT_EQ(logs_.all_text().find(kApiKey), std::string::npos);
  EXPECT_FALSE(sessions_dir_exists());
  EXPECT_FALSE(std::filesystem::exists(started));
}

TEST_F(ProviderHealthServiceTest, ARefusedKeyIsUnhealthyWithItsStatus) {
  ScriptedLlmServer server(ScriptedLlmServer::Format::OpenAi);
  server.push(ScriptedLlmServer::Reply::refused(
      401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"));
  store_row(server);

  auto r = check(service(), "p1", "gpt-probe");
  EXPECT_EQ(r.status, HealthStatus::Unhealthy);
  EXPECT_EQ(r.error_kind, ProviderHealthErrorKind::Unauthorized);
  EXPECT_EQ(r.http_status, 401);
  EXPECT_EQ(r.timeout_stage, std::nullopt);
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.message->starts_with("Provider error: API error 401")) << *r.message;

  auto failed = logs_.with_message("Provider health check failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "warning");
  EXPECT_EQ(failed[0].fields["error_kind"], "unauthorized");
  EXPECT_EQ(failed[0].fields["http_status"], "401");
  EXPECT_EQ(failed[0].fields["timeout_stage"], "none");
  EXPECT_EQ(logs_.all_text().find(kApiKey), std::string::npos);
  EXPECT_FALSE(sessions_dir_exists());
}

TEST_F(ProviderHealthServiceTest, ASilentProviderTimesOutInTheEngineRun) {
  ScriptedLlmServer server(ScriptedLlmServer::Format::OpenAi);
  server.push(ScriptedLlmServer::Reply::silent());
  store_row(server);

  auto r = check(service(std::chrono::seconds(1)), "p1", "gpt-probe");
  EXPECT_EQ(r.status, HealthStatus::Unhealthy);
  EXPECT_EQ(r.message, "Health check timeout (1s)");
  EXPECT_EQ(r.error_kind, ProviderHealthErrorKind::Timeout);
  EXPECT_EQ(r.timeout_stage, "engine_run");
  EXPECT_EQ(r.http_status, std::nullopt);
  EXPECT_GE(r.elapsed_ms, 1000u);
  EXPECT_EQ(server.request_bodies().size(), 1u);
  EXPECT_FALSE(sessions_dir_exists());
}

TEST_F(ProviderHealthServiceTest, AnEngineThatCannotBeBuiltIsUnhealthy) {
  ScriptedLlmServer server(ScriptedLlmServer::Format::OpenAi);
  store_row(server);
  // The data directory is the engine's project directory: its settings
  // name a shell that does not exist.
  std::ofstream(data_ / ".qurors.toml") << "[shell]\ndefault = \"fish\"\n";

  auto r = check(service(), "p1", "gpt-probe");
  EXPECT_EQ(r.status, HealthStatus::Unhealthy);
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.message->starts_with(
      "Qurors probe bootstrap failed: Internal error: unsupported shell 'fish'"))
      << *r.message;
  EXPECT_EQ(r.error_kind, ProviderHealthErrorKind::Unknown);
  EXPECT_TRUE(server.request_bodies().empty());
}

}  // namespace
}  // namespace quroui::ai_agent::provider_health
