#include "quroui_db/repository/agent_metadata_repository.h"

#include <gtest/gtest.h>

#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::AgentMetadataRow;
using testing::run_task;

AgentMetadataRowInput custom(std::string id, std::string name, std::string backend,
                             std::int64_t sort_order, std::string source = "custom") {
  AgentMetadataRowInput in;
  in.id = std::move(id);
  in.name = std::move(name);
  in.backend = std::move(backend);
  in.agent_type = "acp";
  in.agent_source = std::move(source);
  in.command = "my-agent";
  in.args = R"(["--acp"])";
  in.sort_order = sort_order;
  return in;
}

class AgentMetadataRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteAgentMetadataRepository>(db());
  }

  AgentMetadataRow upsert(AgentMetadataRowInput in) {
    auto row = run_task(repo_->upsert(std::move(in)));
    EXPECT_TRUE(row) << row.error().message();
    return row.value_or(AgentMetadataRow{});
  }

  std::shared_ptr<IAgentMetadataRepository> repo_;
};

TEST_F(AgentMetadataRepositoryTest, ListAllIsBySortOrderThenName) {
  auto rows = run_task(repo_->list_all());
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "Legacy Runtime", "Claude Code", "Codex CLI", "Gemini CLI", "Auggie", "CodeBuddy",
                "Copilot",        "Cursor",      "Droid",     "Goose",      "Hermes", "Kimi",
                "Kiro",           "OpenCode",    "Qoder",     "Qwen",       "Snow",   "Vibe",
                "OpenClaw",       "OpenClaw",    "Nanobot"}));
  EXPECT_EQ((*rows)[18].agent_type, "acp");
  EXPECT_EQ((*rows)[19].agent_type, "openclaw-gateway");
}

TEST_F(AgentMetadataRepositoryTest, FindBuiltinByBackend) {
  auto claude = run_task(repo_->find_builtin_by_backend("claude"));
  ASSERT_TRUE(claude && *claude) << (claude ? "absent" : claude.error().message());
  EXPECT_EQ((*claude)->id, "2d23ff1c");
  EXPECT_EQ((*claude)->name, "Claude Code");
  EXPECT_EQ((*claude)->command, std::nullopt);

  // A custom or extension row of the same backend never wins, even first in
  // order; among built-in rows the lower sort order does, then the name.
  upsert(custom("mine", "A Claude", "claude", 1));
  upsert(custom("ext", "B Claude", "claude", 2, "extension"));
  upsert(custom("second", "Another Claude", "claude", 3100, "builtin"));
  EXPECT_EQ(run_task(repo_->find_builtin_by_backend("claude")).value()->id, "second");
  upsert(custom("second", "Zed Claude", "claude", 3100, "builtin"));
  EXPECT_EQ(run_task(repo_->find_builtin_by_backend("claude")).value()->id, "2d23ff1c");
  upsert(custom("first", "Zed Claude", "claude", 3000, "builtin"));
  EXPECT_EQ(run_task(repo_->find_builtin_by_backend("claude")).value()->id, "first");

  EXPECT_EQ(run_task(repo_->find_builtin_by_backend("nobody")).value(), std::nullopt);
  EXPECT_EQ(run_task(repo_->find_by_source_and_name("extension", "B Claude")).value()->id, "ext");
  EXPECT_EQ(run_task(repo_->find_by_source_and_name("custom", "B Claude")).value(), std::nullopt);
}

TEST_F(AgentMetadataRepositoryTest, UpsertReplacesEverythingButCreatedAt) {
  AgentMetadataRowInput first = custom("mine", "Mine", "mine", 500);
  first.icon = "/icon.svg";
  first.auth_methods = "[]";
  first.available_modes = R"([{"id":"plan"}])";
  AgentMetadataRow created = upsert(first);
  EXPECT_EQ(created.created_at, created.updated_at);
  EXPECT_EQ(created.icon, "/icon.svg");
  EXPECT_EQ(created.available_modes, R"([{"id":"plan"}])");
  EXPECT_TRUE(created.enabled);
  exec("UPDATE agent_metadata SET created_at = 1, updated_at = 1 WHERE id = 'mine'");

  AgentMetadataRowInput second = custom("mine", "Renamed", "mine", 600);
  second.enabled = false;
  AgentMetadataRow replaced = upsert(second);
  EXPECT_EQ(replaced.created_at, 1);
  EXPECT_GT(replaced.updated_at, 1);
  EXPECT_EQ(replaced.name, "Renamed");
  EXPECT_EQ(replaced.sort_order, 600);
  EXPECT_FALSE(replaced.enabled);
  // Absent in the second input: cleared, handshake columns included.
  EXPECT_EQ(replaced.icon, std::nullopt);
  EXPECT_EQ(replaced.auth_methods, std::nullopt);
  EXPECT_EQ(replaced.available_modes, std::nullopt);
  EXPECT_EQ(run_task(repo_->get("mine")).value(), replaced);
}

TEST_F(AgentMetadataRepositoryTest, ApplyHandshakeTouchesOnlyTheGivenColumns) {
  AgentMetadataRowInput in = custom("mine", "Mine", "mine", 500);
  in.agent_capabilities = R"({"load_session":true})";
  in.auth_methods = R"([{"id":"login"}])";
  in.config_options = "[]";
  AgentMetadataRow before = upsert(in);
  exec("UPDATE agent_metadata SET updated_at = 1 WHERE id = 'mine'");

  using P = base::Patch<std::string>;
  struct Case {
    const char* name;
    AgentHandshakeUpdate update;
    std::optional<std::string> capabilities, auth, options, modes;
  };
  const Case cases[] = {
      {"nothing present",
       {},
       before.agent_capabilities,
       before.auth_methods,
       before.config_options,
       std::nullopt},
      {"one value",
       {.available_modes = std::string(R"([{"id":"plan"}])")},
       before.agent_capabilities,
       before.auth_methods,
       before.config_options,
       R"([{"id":"plan"}])"},
      {"null clears",
       {.auth_methods = P::null()},
       before.agent_capabilities,
       std::nullopt,
       before.config_options,
       R"([{"id":"plan"}])"},
      {"several",
       {.agent_capabilities = std::string("{}"), .config_options = P::null()},
       "{}",
       std::nullopt,
       std::nullopt,
       R"([{"id":"plan"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE agent_metadata SET updated_at = 1 WHERE id = 'mine'");
    auto after = run_task(repo_->apply_handshake("mine", c.update));
    ASSERT_TRUE(after && *after) << (after ? "absent" : after.error().message());
    const AgentMetadataRow& row = **after;
    EXPECT_EQ(row.agent_capabilities, c.capabilities);
    EXPECT_EQ(row.auth_methods, c.auth);
    EXPECT_EQ(row.config_options, c.options);
    EXPECT_EQ(row.available_modes, c.modes);
    EXPECT_GT(row.updated_at, 1);  // moves even when nothing changed
    EXPECT_EQ(row.name, before.name);
    EXPECT_EQ(row.command, before.command);
    EXPECT_EQ(row.created_at, before.created_at);
  }

  EXPECT_EQ(run_task(repo_->apply_handshake("nobody", {.auth_methods = std::string("[]")})).value(),
            std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_metadata WHERE id = 'nobody'"), 0);
}

TEST_F(AgentMetadataRepositoryTest, SetEnabledAndRemove) {
  upsert(custom("mine", "Mine", "mine", 500));
  exec("UPDATE agent_metadata SET updated_at = 1 WHERE id = 'mine'");
  EXPECT_EQ(run_task(repo_->set_enabled("mine", false)).value(), true);
  EXPECT_EQ(count("SELECT enabled FROM agent_metadata WHERE id = 'mine'"), 0);
  EXPECT_GT(count("SELECT updated_at FROM agent_metadata WHERE id = 'mine'"), 1);
  EXPECT_EQ(run_task(repo_->set_enabled("mine", true)).value(), true);
  EXPECT_EQ(count("SELECT enabled FROM agent_metadata WHERE id = 'mine'"), 1);

  EXPECT_EQ(run_task(repo_->set_enabled("nobody", true)).value(), false);
  EXPECT_EQ(run_task(repo_->remove("mine")).value(), true);
  EXPECT_EQ(run_task(repo_->remove("mine")).value(), false);
  EXPECT_EQ(run_task(repo_->get("mine")).value(), std::nullopt);
}

}  // namespace
}  // namespace quroui::db
