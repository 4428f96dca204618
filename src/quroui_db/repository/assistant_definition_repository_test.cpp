#include "quroui_db/repository/assistant_definition_repository.h"

#include <gtest/gtest.h>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/assistant_tx.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::AssistantDefinitionRow;
using models::AssistantOverlayRow;
using models::AssistantPreferenceRow;
using testing::expect_error;
using testing::run_task;

AssistantDefinitionRowInput definition(std::string id, std::string key, std::string source,
                                       std::optional<std::string> source_ref) {
  return AssistantDefinitionRowInput{.definition_id = std::move(id),
                                     .assistant_key = std::move(key),
                                     .source = std::move(source),
                                     .owner_type = "user",
                                     .source_ref = std::move(source_ref),
                                     .source_version = "1",
                                     .source_hash = std::nullopt,
                                     .name = "Writer",
                                     .name_i18n = R"({"de":"Schreiber"})",
                                     .description = "writes",
                                     .description_i18n = "{}",
                                     .avatar_type = "emoji",
                                     .avatar_value = "✍",
                                     .agent_backend = "claude",
                                     .rule_resource_type = "inline",
                                     .rule_resource_ref = std::nullopt,
                                     .rule_inline_content = "Be brief.",
                                     .recommended_prompts = R"(["hi"])",
                                     .recommended_prompts_i18n = "{}",
                                     .default_model_mode = "fixed",
                                     .default_model_value = "m1",
                                     .default_permission_mode = "auto",
                                     .default_permission_value = std::nullopt,
                                     .default_skills_mode = "auto",
                                     .default_skill_ids = "[]",
                                     .custom_skill_names = "[]",
                                     .default_disabled_builtin_skill_ids = "[]",
                                     .default_mcps_mode = "auto",
                                     .default_mcp_ids = "[]"};
}

class AssistantDefinitionRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    definitions_ = std::make_shared<SqliteAssistantDefinitionRepository>(db());
    overlays_ = std::make_shared<SqliteAssistantOverlayRepository>(db());
    preferences_ = std::make_shared<SqliteAssistantPreferenceRepository>(db());
  }
  AssistantDefinitionRow upsert(AssistantDefinitionRowInput in) {
    auto r = run_task(definitions_->upsert(std::move(in)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : AssistantDefinitionRow{};
  }
  std::shared_ptr<IAssistantDefinitionRepository> definitions_;
  std::shared_ptr<IAssistantOverlayRepository> overlays_;
  std::shared_ptr<IAssistantPreferenceRepository> preferences_;
};

TEST_F(AssistantDefinitionRepositoryTest, UpsertStoresEveryColumnAndKeepsCreatedAt) {
  const std::int64_t before = common::now_ms();
  AssistantDefinitionRow first = upsert(definition("d1", "writer", "user", std::nullopt));
  EXPECT_EQ(first.definition_id, "d1");
  EXPECT_EQ(first.name_i18n, R"({"de":"Schreiber"})");
  EXPECT_EQ(first.rule_inline_content, "Be brief.");
  EXPECT_EQ(first.default_model_value, "m1");
  EXPECT_FALSE(first.source_hash);
  EXPECT_GE(first.created_at, before);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_FALSE(first.deleted_at);

  exec("UPDATE assistant_definitions SET created_at = 5, updated_at = 5");
  auto changed = definition("d1", "writer", "user", std::nullopt);
  changed.name = "Editor";
  changed.description = std::nullopt;
  AssistantDefinitionRow second = upsert(changed);
  EXPECT_EQ(second.name, "Editor");
  EXPECT_FALSE(second.description);
  EXPECT_EQ(second.created_at, 5);
  EXPECT_GE(second.updated_at, before);
  EXPECT_EQ(run_task(definitions_->get_by_key("writer")).value(), second);
}

TEST_F(AssistantDefinitionRepositoryTest, SoftDeleteHidesTheDefinitionButNotItsState) {
  upsert(definition("d1", "writer", "builtin", "writer.md"));
  upsert(definition("d2", "coder", "builtin", "coder.md"));
  ASSERT_TRUE(run_task(overlays_->upsert({.definition_id = "d1", .sort_order = 1})));
  ASSERT_TRUE(run_task(preferences_->upsert({.definition_id = "d1",
                                             .last_skill_ids = "[]",
                                             .last_disabled_builtin_skill_ids = "[]",
                                             .last_mcp_ids = "[]"})));

  EXPECT_FALSE(run_task(definitions_->soft_delete("missing", 10)).value());
  EXPECT_TRUE(run_task(definitions_->soft_delete("d1", 10)).value());
  EXPECT_FALSE(run_task(definitions_->soft_delete("d1", 20)).value());
  EXPECT_EQ(count("SELECT deleted_at FROM assistant_definitions WHERE definition_id = 'd1'"), 10);

  auto listed = run_task(definitions_->list()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].definition_id, "d2");
  EXPECT_FALSE(run_task(definitions_->get_by_key("writer")).value());
  EXPECT_FALSE(run_task(definitions_->get_by_definition_id("d1")).value());
  EXPECT_FALSE(run_task(definitions_->get_by_source_ref("builtin", "writer.md")).value());
  EXPECT_EQ(run_task(overlays_->list()).value().size(), 1u);
  EXPECT_TRUE(run_task(preferences_->get("d1")).value());

  // The deleted row still holds its key and its source reference.
  expect_error(run_task(definitions_->upsert(definition("d3", "writer", "user", std::nullopt))),
               DbError::Kind::Query, "");
  expect_error(run_task(definitions_->upsert(definition("d3", "other", "builtin", "writer.md"))),
               DbError::Kind::Query, "");
  // Two user definitions without a source reference may coexist.
  upsert(definition("d4", "mine-1", "user", std::nullopt));
  upsert(definition("d5", "mine-2", "user", std::nullopt));

  // An upsert of the deleted id revives it.
  AssistantDefinitionRow revived = upsert(definition("d1", "writer", "builtin", "writer.md"));
  EXPECT_FALSE(revived.deleted_at);
  EXPECT_TRUE(run_task(definitions_->get_by_source_ref("builtin", "writer.md")).value());
  EXPECT_FALSE(run_task(definitions_->get_by_source_ref("user", "writer.md")).value());
}

TEST_F(AssistantDefinitionRepositoryTest, RefusedValuesAreQueryErrors) {
  struct Case {
    const char* name;
    void (*spoil)(AssistantDefinitionRowInput&);
  };
  const Case cases[] = {
      {"source", [](AssistantDefinitionRowInput& d) { d.source = "market"; }},
      {"owner_type", [](AssistantDefinitionRowInput& d) { d.owner_type = "team"; }},
      {"avatar_type", [](AssistantDefinitionRowInput& d) { d.avatar_type = "gif"; }},
      {"rule_resource_type", [](AssistantDefinitionRowInput& d) { d.rule_resource_type = "url"; }},
      {"default_mcps_mode", [](AssistantDefinitionRowInput& d) { d.default_mcps_mode = "some"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = definition("d1", "k", "user", std::nullopt);
    c.spoil(d);
    expect_error(run_task(definitions_->upsert(d)), DbError::Kind::Query, "");
  }
  // State rows need their definition.
  expect_error(run_task(overlays_->upsert({.definition_id = "nope"})), DbError::Kind::Query, "");
  expect_error(run_task(preferences_->upsert({.definition_id = "nope",
                                              .last_skill_ids = "[]",
                                              .last_disabled_builtin_skill_ids = "[]",
                                              .last_mcp_ids = "[]"})),
               DbError::Kind::Query, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions"), 0);
}

TEST_F(AssistantDefinitionRepositoryTest, OverlaysAndPreferences) {
  for (const char* id : {"d1", "d2", "d3"}) {
    upsert(definition(id, std::string("key-") + id, "user", std::nullopt));
  }
  ASSERT_TRUE(run_task(overlays_->upsert({.definition_id = "d1",
                                          .enabled = false,
                                          .sort_order = 2,
                                          .agent_backend_override = "codex",
                                          .last_used_at = 99})));
  exec("UPDATE assistant_overlays SET created_at = 7, updated_at = 7");
  // Without last_used_at and override, the stored ones are cleared.
  auto replaced = run_task(overlays_->upsert({.definition_id = "d1", .sort_order = 1}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->created_at, 7);
  EXPECT_GT(replaced->updated_at, 7);
  EXPECT_TRUE(replaced->enabled);
  EXPECT_FALSE(replaced->agent_backend_override);
  EXPECT_FALSE(replaced->last_used_at);

  ASSERT_TRUE(run_task(overlays_->upsert({.definition_id = "d3", .sort_order = 1})));
  ASSERT_TRUE(run_task(overlays_->upsert({.definition_id = "d2", .sort_order = 0})));
  exec("UPDATE assistant_overlays SET updated_at = 50 WHERE definition_id = 'd3'");
  std::vector<std::string> order;
  auto overlays = run_task(overlays_->list());
  ASSERT_TRUE(overlays);
  for (const auto& o : *overlays) order.push_back(o.definition_id);
  EXPECT_EQ(order, (std::vector<std::string>{"d2", "d3", "d1"}));  // equal order: older first

  EXPECT_TRUE(run_task(overlays_->remove("d2")).value());
  EXPECT_FALSE(run_task(overlays_->remove("d2")).value());
  EXPECT_FALSE(run_task(overlays_->get("d2")).value());

  auto pref = run_task(preferences_->upsert({.definition_id = "d1",
                                             .last_model_id = "m",
                                             .last_permission_value = "yolo",
                                             .last_skill_ids = R"(["s"])",
                                             .last_disabled_builtin_skill_ids = "[]",
                                             .last_mcp_ids = R"(["mcp"])"}));
  ASSERT_TRUE(pref);
  exec("UPDATE assistant_preferences SET created_at = 7, updated_at = 7");
  auto pref2 = run_task(preferences_->upsert({.definition_id = "d1",
                                              .last_skill_ids = "[]",
                                              .last_disabled_builtin_skill_ids = "[]",
                                              .last_mcp_ids = "[]"}));
  ASSERT_TRUE(pref2);
  EXPECT_EQ(pref2->created_at, 7);
  EXPECT_GT(pref2->updated_at, 7);
  EXPECT_FALSE(pref2->last_model_id);
  EXPECT_FALSE(pref2->last_permission_value);
  EXPECT_EQ(pref2->last_mcp_ids, "[]");
  EXPECT_EQ(run_task(preferences_->get("d1")).value(), *pref2);
  EXPECT_TRUE(run_task(preferences_->remove("d1")).value());
  EXPECT_FALSE(run_task(preferences_->remove("d1")).value());
}

TEST_F(AssistantDefinitionRepositoryTest, IdentityLookupsFindSoftDeletedDefinitions) {
  upsert(definition("d1", "k1", "builtin", "k1"));
  ASSERT_TRUE(run_task(definitions_->soft_delete("d1", 10)).value());
  EXPECT_FALSE(run_task(definitions_->get_by_source_ref("builtin", "k1")).value());
  auto by_ref = run_task(definitions_->find_any_by_source_ref("builtin", "k1")).value();
  ASSERT_TRUE(by_ref);
  EXPECT_EQ(by_ref->definition_id, "d1");
  EXPECT_EQ(by_ref->deleted_at, 10);
  auto by_key = run_task(definitions_->find_any_by_key("k1")).value();
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->definition_id, "d1");
  EXPECT_FALSE(run_task(definitions_->find_any_by_key("other")).value());
}

// The body decides: rows of a body that returns false, or of one whose
// later statement fails, are all rolled back.
TEST_F(AssistantDefinitionRepositoryTest, WriteTransactionCommitsOrRollsBackEveryTable) {
  auto write_all = [&](bool commit, bool clash) {
    std::function<bool(AssistantTx&)> body = [&](AssistantTx& tx) {
      auto legacy = tx.legacy_create({.id = "a1", .name = "A", .preset_agent_type = "claude"});
      if (!legacy) return false;
      auto d = tx.upsert_definition(definition("d1", "a1", "user", "a1"));
      if (!d) return false;
      if (!tx.rebuild_mirror(*d, std::nullopt)) return false;
      // A second definition under the same key violates its unique index.
      if (clash && !tx.upsert_definition(definition("d2", "a1", "user", "x"))) return false;
      return commit;
    };
    return run_task(definitions_->write_transaction(std::move(body)));
  };
  auto row_counts = [&] {
    return testing::sqlite3_cli(dir_ / kDatabaseFileName,
                                "SELECT (SELECT COUNT(*) FROM assistants) || '/' || "
                                "(SELECT COUNT(*) FROM assistant_definitions) || '/' || "
                                "(SELECT COUNT(*) FROM assistant_overrides);");
  };
  EXPECT_TRUE(write_all(false, false));
  EXPECT_EQ(row_counts(), "0/0/0\n");
  EXPECT_TRUE(write_all(true, true));
  EXPECT_EQ(
      testing::sqlite3_cli(dir_ / kDatabaseFileName, "SELECT COUNT(*) FROM assistant_definitions;"),
      "0\n");
  EXPECT_TRUE(write_all(true, false));
  EXPECT_EQ(row_counts(), "1/1/1\n");
}

}  // namespace
}  // namespace quroui::db
