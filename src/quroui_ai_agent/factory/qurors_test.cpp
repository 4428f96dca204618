#include "quroui_ai_agent/factory/qurors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "providers/scripted_llm_server.h"
#include "quroui_ai_agent/capability/team_guide_prompt.h"
#include "quroui_ai_agent/factory/qurors_mcp.h"
#include "quroui_common/crypto.h"
#include "quroui_db/repository/provider_repository.h"
#include "support/scoped_env.h"
#include "support/engine_home_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::qurors {
namespace qurors_build_test {

namespace fs = std::filesystem;
using quro::types::Message;
using quro::types::Role;

TEST(QurorsSystemPromptTest, JoinsThePromptAndThePresetRules) {
  struct Case {
    std::optional<std::string> system_prompt;
    std::optional<std::string> preset_rules;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"Be brief.", std::nullopt, "Be brief."},
      {std::nullopt, "Rule one.", "Rule one."},
      {"Be brief.", "Rule one.", "Be brief.\n\nRule one."},
      {"", "Rule one.", "\n\nRule one."},
  };
  for (const auto& c : cases) {
    api_types::QurorsBuildExtra extra;
    extra.system_prompt = c.system_prompt;
    extra.preset_rules = c.preset_rules;
    EXPECT_EQ(compose_system_prompt(extra), c.want)
        << c.system_prompt.value_or("<none>") << " + " << c.preset_rules.value_or("<none>");
  }
}

// Steps 2 and 4 of a build, with the MCP server the extra then asks for.
TEST(QurorsTeamGuideTest, GuideServerAndGuideTextFollowTheConversationKind) {
  const api_types::GuideMcpConfig running_guide{.port = 4202, .token = "g", .binary_path = "/b"};
  const api_types::GuideMcpConfig own_guide{.port = 5303, .token = "o", .binary_path = "/o"};
  const api_types::TeamMcpStdioConfig team{
      .team_id = "t", .port = 4101, .token = "t", .slot_id = "s", .binary_path = "/b"};
  const std::string claude_text = build_solo_team_guide_prompt("claude");
  const std::string codex_text = build_solo_team_guide_prompt("codex");
  struct Case {
    const char* label;
    std::optional<api_types::TeamMcpStdioConfig> team_config;
    std::optional<api_types::GuideMcpConfig> extra_guide;
    bool team_binding;
    std::optional<api_types::GuideMcpConfig> factory_guide;
    std::optional<std::string> backend;
    std::optional<std::string> prompt;
    // After the build's steps:
    std::optional<std::string> want_backend;
    std::optional<std::string> want_prompt;
    // The one team or guide server offered.
    std::optional<std::string> want_server;
    std::optional<std::uint16_t> want_guide_port;
  };
  const std::string team_server = "quroui-team";
  const std::string guide_server = "quroui-team-guide";
  const auto none = std::nullopt;
  const std::vector<Case> cases = {
      {"team member", team, none, true, running_guide, "claude", "P", "claude", "P", team_server,
       none},
      {"team binding without a tool server", none, none, true, running_guide, "claude", "P",
       "claude", "P", none, none},
      {"solo, no backend", none, none, false, running_guide, none, "P", "qurors", "P", guide_server,
       4202},
      {"solo, qurors", none, none, false, running_guide, "qurors", none, "qurors", none,
       guide_server, 4202},
      {"solo, claude", none, none, false, running_guide, "claude", "P", "claude",
       "P\n\n" + claude_text, guide_server, 4202},
      {"solo, codex, no prompt", none, none, false, running_guide, "codex", none, "codex",
       codex_text, guide_server, 4202},
      {"solo, other backend", none, none, false, running_guide, "opencode", "P", "opencode", "P",
       none, 4202},
      {"own guide settings are kept", none, own_guide, false, running_guide, "claude", "P",
       "claude", "P\n\n" + claude_text, guide_server, 5303},
      {"own guide settings, no backend", none, own_guide, false, running_guide, none, "P", none,
       "P", none, 5303},
      {"no guide server running", none, none, false, none, "claude", "P", "claude", "P", none,
       none},
  };
  for (const auto& c : cases) {
    api_types::QurorsBuildExtra extra;
    extra.team_mcp_stdio_config = c.team_config;
    extra.guide_mcp_config = c.extra_guide;
    extra.backend = c.backend;
    apply_guide_default(extra, c.team_binding, c.factory_guide);
    EXPECT_EQ(extra.backend, c.want_backend) << c.label;
    EXPECT_EQ(append_team_guide(c.prompt, extra), c.want_prompt) << c.label;
    const auto servers = resolve_mcp_servers(extra, "conv-1");
    EXPECT_EQ(servers.size() == 1 ? std::optional(servers.begin()->first) : std::nullopt,
              c.want_server)
        << c.label;
    EXPECT_LE(servers.size(), 1u) << c.label;
    EXPECT_EQ(extra.guide_mcp_config ? std::optional(extra.guide_mcp_config->port) : std::nullopt,
              c.want_guide_port)
        << c.label;
  }
}

class QurorsSavedSessionTest : public ::testing::Test {
 protected:
  // Saves a session of the conversation under `directory`: a question, an
  // answered tool call, and an assistant message whose tool call was never
  // answered.
  static void save_session(const fs::path& directory, const std::string& id) {
    quro::agent::Session session;
    session.id = id;
    session.provider = "openai";
    session.model = "m";
    session.messages = {
        Message::now(Role::User, {quro::types::TextBlock{"list the files"}}),
        Message::now(Role::Assistant,
                     {quro::types::ToolUseBlock{"call-1", "Glob", {{"pattern", "*"}}, {}}}),
        Message::now(Role::User, {quro::types::ToolResultBlock{"call-1", "a.txt", false}}),
        Message::now(Role::Assistant,
                     {quro::types::ToolUseBlock{"call-2", "Glob", {{"pattern", "*"}}, {}}}),
    };
    fs::create_directories(directory);
    const quro::agent::SessionManager sessions(directory, kSessionLimit);
    ASSERT_TRUE(sessions.save(session));
    ASSERT_TRUE(quro::agent::SessionManager::update_index(directory, session));
  }

  testkit::TempDir data_{"qurors-build-data"};
  testkit::TempDir workspace_{"qurors-build-ws"};
  base::testing::LogCapture logs_;
};

TEST_F(QurorsSavedSessionTest, DataDirectoryComesFirstAndIsCleaned) {
  save_session(data_.path() / "qurors-sessions", "conv-1");
  save_session(workspace_.path() / ".qurors" / "sessions", "conv-1");
  const auto saved = load_saved_session(data_.path(), workspace_.path(), "conv-1");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->legacy);
  EXPECT_EQ(saved->dropped, 1u);
  EXPECT_EQ(saved->session.messages.size(), 3u);
  const auto lines = logs_.with_message("Loaded existing qurors session for resume");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "quroui_ai_agent::factory::qurors");
  EXPECT_EQ(lines[0].fields["conversation_id"], "conv-1");
  EXPECT_EQ(lines[0].fields["session_id"], "conv-1");
  EXPECT_EQ(lines[0].fields["message_count"], 3);
  EXPECT_EQ(lines[0].fields["sanitized_dropped"], 1);
  EXPECT_TRUE(logs_.with_message("Loaded legacy qurors session from workspace").empty());
}

TEST_F(QurorsSavedSessionTest, LegacyWorkspaceDirectoryIsTheFallback) {
  save_session(workspace_.path() / ".qurors" / "sessions", "conv-1");
  save_session(data_.path() / "qurors-sessions", "conv-other");
  const auto saved = load_saved_session(data_.path(), workspace_.path(), "conv-1");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->legacy);
  EXPECT_EQ(saved->dropped, 1u);
  EXPECT_EQ(saved->session.id, "conv-1");
  const auto lines = logs_.with_message("Loaded legacy qurors session from workspace");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].fields["message_count"], 3);
  EXPECT_EQ(lines[0].fields["sanitized_dropped"], 1);
}

TEST_F(QurorsSavedSessionTest, NoSavedSessionStartsFresh) {
  save_session(data_.path() / "qurors-sessions", "conv-other");
  EXPECT_FALSE(load_saved_session(data_.path(), workspace_.path(), "conv-1"));
  const auto lines = logs_.with_message("No existing qurors session found, starting fresh");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].fields["conversation_id"], "conv-1");
  EXPECT_FALSE(lines[0].fields["error"].get<std::string>().empty());
}

// The providers table in memory; `fail` makes every lookup fail.
class MemoryProviders final : public db::IProviderRepository {
 public:
  std::map<std::string, Provider> rows;
  bool fail = false;

  Result<std::vector<Provider>> list() override {
    std::vector<Provider> out;
    for (const auto& [id, row] : rows) out.push_back(row);
    co_return out;
  }
  Result<std::optional<Provider>> find_by_id(std::string id) override {
    if (fail) co_return std::unexpected(db::DbError::Init("database is locked"));
    auto it = rows.find(id);
    if (it == rows.end()) co_return std::nullopt;
    co_return it->second;
  }
  Result<Provider> create(db::CreateProviderParams) override { co_return read_only(); }
  Result<Provider> update(std::string, db::UpdateProviderParams) override { co_return read_only(); }
  Result<void> remove(std::string) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }

 private:
  static std::expected<Provider, db::DbError> read_only() {
    return std::unexpected(db::DbError::Init("read-only"));
  }
};

class QurorsBuildTest : public ::testing::Test {
 protected:
  QurorsBuildTest() {
    deps_->data_dir = data_.path().string();
    deps_->provider_repo = providers_;
    deps_->secret_key.fill(7);
  }

  db::models::Provider provider_row(std::string id, std::string api_key) const {
    db::models::Provider row;
    row.id = std::move(id);
    row.platform = "openai";
    row.base_url = "http://127.0.0.1:9";
    auto stored = common::encrypt_string(api_key, deps_->secret_key);
    EXPECT_TRUE(stored);
    row.api_key_encrypted = stored.value_or("");
    return row;
  }

  using Built = std::expected<AgentInstance, AgentError>;

  // The loop hands results back through a future, which needs a default
  // value.
  static base::Task<std::optional<Built>> boxed(base::Task<Built> task) {
    auto result = co_await std::move(task);
    co_return std::optional<Built>(std::move(result));
  }

  Built build_with(std::string provider_id, std::optional<std::string> use_model = std::nullopt,
                   QurorsSessionBuildContext context = {}) {
    common::ProviderWithModel model{
        .provider_id = std::move(provider_id), .model = "m", .use_model = std::move(use_model)};
    return *loop_.run(boxed(
        build(std::move(context), std::move(model), "conv-1", workspace_.path().string(), deps_)));
  }

  testkit::TempDir home_{"qurors-build-home"};
  testkit::TempDir data_{"qurors-build-data"};
  testkit::TempDir workspace_{"qurors-build-ws"};
  testkit::EngineHomeEnv env_{home_.path()};
  base::testing::LogCapture logs_;
  std::shared_ptr<MemoryProviders> providers_ = std::make_shared<MemoryProviders>();
  std::shared_ptr<AgentFactoryDeps> deps_ = std::make_shared<AgentFactoryDeps>();
  base::async_test::BackgroundLoop loop_;
};

TEST_F(QurorsBuildTest, ProviderLookupAndKeyFailuresEndTheBuild) {
  providers_->rows["p-good"] = provider_row("p-good", "sk-test");
  auto other_key = provider_row("p-other-key", "sk-test");
  std::array<std::uint8_t, common::kEncryptionKeyLength> wrong_key{};
  wrong_key.fill(9);
  other_key.api_key_encrypted = common::encrypt_string("sk-test", wrong_key).value_or("");
  providers_->rows["p-other-key"] = other_key;
  auto garbled = provider_row("p-garbled", "sk-test");
  garbled.api_key_encrypted = "%%%not base64%%%";
  providers_->rows["p-garbled"] = garbled;

  const auto missing = build_with("p-missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AgentError::Kind::BadRequest);
  EXPECT_EQ(missing.error().text(), "Provider 'p-missing' not found");

  const auto wrong = build_with("p-other-key");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(wrong.error().text(), common::CryptoError::decryption_failed().message());

  const auto bad = build_with("p-garbled");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AgentError::Kind::Internal);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid base64: ")) << bad.error().text();

  providers_->fail = true;
  const auto failed = build_with("p-good");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AgentError::Kind::Internal);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to load provider config: "))
      << failed.error().text();
  EXPECT_NE(failed.error().text().find("database is locked"), std::string::npos)
      << failed.error().text();
}

TEST_F(QurorsBuildTest, BuiltAgentTalksToTheProviderRowAndResumesItsSession) {
  testkit::ScriptedLlmServer server(testkit::ScriptedLlmServer::Format::OpenAi);
  server.push(testkit::ScriptedLlmServer::Reply::with_text("Hello from the mock"));
  auto row = provider_row("p1", "sk-build-secret");
  row.platform = "new-api";
  row.base_url = server.base_url() + "/v1/";
  providers_->rows["p1"] = row;
  QurorsSessionBuildContext context;
  context.extra.system_prompt = "Be brief.";
  context.extra.preset_rules = "Answer in English.";
  context.extra.session_mode = "yolo";
  context.extra.max_tokens = 777;

  auto built = build_with("p1", "gpt-chosen", context);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->agent_type(), common::AgentType::Qurors);
  EXPECT_EQ(built->conversation_id(), "conv-1");
  auto sent = loop_.run(built->send_message(SendMessageData{.content = "hi", .msg_id = "msg-1"}));
  ASSERT_TRUE(sent);

  // The trailing "/v1/" went: the client adds its own path.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/v1/chat/completions"});
  const auto bodies = server.request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "gpt-chosen");
  EXPECT_EQ(bodies[0]["max_tokens"], 777);
  EXPECT_NE(bodies[0].dump().find("Be brief.\\n\\nAnswer in English."), std::string::npos)
      << bodies[0].dump();
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_NE(server.heads()[0].find("sk-build-secret"), std::string::npos);
  EXPECT_EQ(logs_.all_text().find("sk-build-secret"), std::string::npos);
  loop_.run(built->kill_and_wait(std::nullopt));
  built = std::unexpected(AgentError::internal("dropped"));

  // The session went under the data directory and the next build resumes it.
  auto rebuilt = build_with("p1", "gpt-chosen", context);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  const auto resumed = logs_.with_message("Loaded existing qurors session for resume");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].fields["session_id"], "conv-1");
  EXPECT_GE(resumed[0].fields["message_count"].get<int>(), 2);
  loop_.run(rebuilt->kill_and_wait(std::nullopt));
}

}  // namespace qurors_build_test
}  // namespace quroui::ai_agent::qurors
