#include "quroui_db/repository/assistant_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::AssistantDefinitionRow;
using models::AssistantOverlayRow;
using models::AssistantOverrideRow;
using models::AssistantRow;
using testing::expect_error;
using testing::run_parallel;
using testing::run_task;
using namespace std::string_literals;

AssistantRowInput assistant_input(std::string id) {
  return AssistantRowInput{.id = std::move(id),
                           .name = "Helper",
                           .description = "helps",
                           .avatar = "🙂",
                           .preset_agent_type = "claude",
                           .enabled_skills = R"(["s1"])",
                           .custom_skill_names = std::nullopt,
                           .disabled_builtin_skills = "[]",
                           .prompts = R"(["hi"])",
                           .models = "[]",
                           .name_i18n = "{}",
                           .description_i18n = std::nullopt,
                           .prompts_i18n = "{}"};
}

AssistantDefinitionRow definition(std::string key, std::string source) {
  AssistantDefinitionRow d;
  d.definition_id = "def-" + key;
  d.assistant_key = std::move(key);
  d.source = std::move(source);
  d.owner_type = "user";
  d.name = "Writer";
  d.name_i18n = R"({"de":"Schreiber"})";
  d.description = "writes";
  d.description_i18n = "{}";
  d.avatar_type = "emoji";
  d.avatar_value = "✍";
  d.agent_backend = "codex";
  d.rule_resource_type = "none";
  d.recommended_prompts = R"(["p"])";
  d.recommended_prompts_i18n = R"({"de":["q"]})";
  d.default_model_mode = "fixed";
  d.default_model_value = "gpt-x";
  d.default_permission_mode = "auto";
  d.default_skills_mode = "auto";
  d.default_skill_ids = "  ";
  d.custom_skill_names = R"(["mine"])";
  d.default_disabled_builtin_skill_ids = "";
  d.default_mcps_mode = "auto";
  d.default_mcp_ids = "[]";
  d.created_at = 100;
  d.updated_at = 200;
  return d;
}

class LegacyAssistantTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    assistants_ = std::make_shared<SqliteAssistantRepository>(db());
    overrides_ = std::make_shared<SqliteAssistantOverrideRepository>(db());
  }
  std::optional<AssistantRow> assistant(const std::string& id) {
    return run_task(assistants_->get(id)).value();
  }
  std::optional<AssistantOverrideRow> override_of(const std::string& id) {
    return run_task(overrides_->get(id)).value();
  }
  std::shared_ptr<IAssistantRepository> assistants_;
  std::shared_ptr<IAssistantOverrideRepository> overrides_;
};

TEST_F(LegacyAssistantTest, CreateRefusesAnIdInUse) {
  const std::int64_t before = common::now_ms();
  auto created = run_task(assistants_->create(assistant_input("a1")));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_GE(created->created_at, before);
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_EQ(assistant("a1"), *created);

  auto again = run_task(assistants_->create(assistant_input("a1")));
  expect_error(again, DbError::Kind::Conflict, "Assistant with id 'a1' already exists");
  EXPECT_EQ(again.error().message(), "Duplicate record: Assistant with id 'a1' already exists");

  exec("UPDATE assistants SET created_at = 5");
  auto replaced = assistant_input("a1");
  replaced.name = "Renamed";
  replaced.avatar = std::nullopt;
  auto upserted = run_task(assistants_->upsert(replaced));
  ASSERT_TRUE(upserted);
  EXPECT_EQ(upserted->name, "Renamed");
  EXPECT_FALSE(upserted->avatar);
  EXPECT_EQ(upserted->created_at, 5);
  EXPECT_GE(upserted->updated_at, before);

  EXPECT_TRUE(run_task(assistants_->remove("a1")).value());
  EXPECT_FALSE(run_task(assistants_->remove("a1")).value());
}

TEST_F(LegacyAssistantTest, UpdateMergesAndRewritesEveryColumn) {
  struct Case {
    const char* name;
    AssistantRowUpdate update;
    void (*expect)(AssistantRow&);
  };
  const std::vector<Case> cases = {
      {"nothing present moves updated_at", {}, [](AssistantRow&) {}},
      {"null description",
       {.description = base::Patch<std::string>::null()},
       [](AssistantRow& r) { r.description = std::nullopt; }},
      {"values",
       {.name = "N", .preset_agent_type = "gemini", .models = R"(["m"])"s},
       [](AssistantRow& r) {
         r.name = "N";
         r.preset_agent_type = "gemini";
         r.models = R"(["m"])";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a" + std::to_string(n++);
    ASSERT_TRUE(run_task(assistants_->create(assistant_input(id))));
    exec("UPDATE assistants SET created_at = 3, updated_at = 3");
    AssistantRow expected = *assistant(id);
    c.expect(expected);
    auto updated = run_task(assistants_->update(id, c.update));
    ASSERT_TRUE(updated && *updated);
    EXPECT_GT((*updated)->updated_at, 3);
    expected.updated_at = (*updated)->updated_at;
    EXPECT_EQ(**updated, expected);
    EXPECT_EQ(assistant(id), expected);
  }
  auto missing = run_task(assistants_->update("zz", {.name = "x"}));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(assistant("zz"));
}

TEST_F(LegacyAssistantTest, OverrideUpsertKeepsWhatIsNotGiven) {
  auto fresh =
      run_task(overrides_->upsert({.assistant_id = "a", .enabled = false, .sort_order = 3}));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->last_used_at);
  EXPECT_FALSE(fresh->preset_agent_type);

  struct Case {
    const char* name;
    AssistantOverrideRowInput in;
    std::optional<std::int64_t> last_used_at;
    std::optional<std::string> preset;
  };
  const std::vector<Case> cases = {
      {"values",
       {.assistant_id = "a", .last_used_at = 50, .preset_agent_type = "qwen"s},
       50,
       "qwen"},
      {"absent fields keep", {.assistant_id = "a", .sort_order = 9}, 50, "qwen"},
      {"null clears the type",
       {.assistant_id = "a", .preset_agent_type = base::Patch<std::string>::null()},
       50,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_task(overrides_->upsert(c.in));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->enabled, c.in.enabled);
    EXPECT_EQ(r->sort_order, c.in.sort_order);
    EXPECT_EQ(r->last_used_at, c.last_used_at);
    EXPECT_EQ(r->preset_agent_type, c.preset);
    EXPECT_EQ(override_of("a"), *r);
  }
}

TEST_F(LegacyAssistantTest, DeleteOrphans) {
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(run_task(overrides_->upsert({.assistant_id = id})));
  }
  EXPECT_EQ(run_task(overrides_->delete_orphans({"a", "b", "a", "x"})).value(), 2u);
  std::vector<std::string> left;
  auto all = run_task(overrides_->get_all());
  ASSERT_TRUE(all);
  for (const auto& o : *all) left.push_back(o.assistant_id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run_task(overrides_->delete_orphans({})).value(), 2u);
  EXPECT_EQ(run_task(overrides_->delete_orphans({})).value(), 0u);
  EXPECT_FALSE(run_task(overrides_->remove("a")).value());
}

TEST_F(LegacyAssistantTest, RebuildIsAllOrNothing) {
  // The assistants row is written first; when the override write then fails,
  // the mirror keeps its previous state instead of half of the new one.
  exec(
      "CREATE TRIGGER keep_overrides BEFORE INSERT ON assistant_overrides "
      "BEGIN SELECT RAISE(ABORT, 'overrides are locked'); END");
  auto r =
      run_task(rebuild_legacy_assistant_mirror(db(), definition("writer", "user"), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("overrides are locked"), std::string::npos);
  EXPECT_EQ(assistant("writer"), std::nullopt);
  EXPECT_EQ(override_of("writer"), std::nullopt);
}

TEST_F(LegacyAssistantTest, RebuildProjectsADefinition) {
  // A user definition creates its assistants row; a second rebuild keeps it.
  AssistantDefinitionRow user = definition("writer", "user");
  ASSERT_TRUE(run_task(rebuild_legacy_assistant_mirror(db(), user, std::nullopt)));
  const AssistantRow expected{{.id = "writer",
                               .name = "Writer",
                               .description = "writes",
                               .avatar = "✍",
                               .preset_agent_type = "codex",
                               .enabled_skills = "[]",
                               .custom_skill_names = R"(["mine"])",
                               .disabled_builtin_skills = "[]",
                               .prompts = R"(["p"])",
                               .models = R"(["gpt-x"])",
                               .name_i18n = R"({"de":"Schreiber"})",
                               .description_i18n = "{}",
                               .prompts_i18n = R"({"de":["q"]})"},
                              100,
                              200};
  EXPECT_EQ(assistant("writer"), expected);
  EXPECT_EQ(override_of("writer"), (AssistantOverrideRow{.assistant_id = "writer",
                                                         .enabled = true,
                                                         .sort_order = 0,
                                                         .last_used_at = std::nullopt,
                                                         .preset_agent_type = std::nullopt,
                                                         .updated_at = 200}));

  user.created_at = 111;
  user.updated_at = 300;
  const AssistantOverlayRow overlay{{.definition_id = user.definition_id,
                                     .enabled = false,
                                     .sort_order = 4,
                                     .agent_backend_override = "gemini",
                                     .last_used_at = 77},
                                    1,
                                    400};
  ASSERT_TRUE(run_task(rebuild_legacy_assistant_mirror(db(), user, overlay)));
  EXPECT_EQ(assistant("writer")->created_at, 100);
  EXPECT_EQ(assistant("writer")->updated_at, 300);
  EXPECT_EQ(override_of("writer"), (AssistantOverrideRow{.assistant_id = "writer",
                                                         .enabled = false,
                                                         .sort_order = 4,
                                                         .last_used_at = 77,
                                                         .preset_agent_type = "gemini",
                                                         .updated_at = 400}));

  // Without an overlay the override row is reset; a builtin source removes
  // the assistants row.
  AssistantDefinitionRow builtin = definition("writer", "builtin");
  ASSERT_TRUE(run_task(rebuild_legacy_assistant_mirror(db(), builtin, std::nullopt)));
  EXPECT_FALSE(assistant("writer"));
  EXPECT_EQ(override_of("writer")->enabled, true);
  EXPECT_EQ(override_of("writer")->sort_order, 0);
  EXPECT_FALSE(override_of("writer")->last_used_at);
  EXPECT_FALSE(override_of("writer")->preset_agent_type);
}

TEST_F(LegacyAssistantTest, MirroredModels) {
  struct Case {
    std::string mode;
    std::optional<std::string> value;
    std::string models;
  };
  const Case cases[] = {
      {"fixed", "m", R"(["m"])"},
      {"fixed", R"(a"b)", R"(["a\"b"])"},
      {"auto", "m", "[]"},
      {"fixed", std::nullopt, "[]"},
  };
  for (const Case& c : cases) {
    AssistantDefinitionRow d = definition("k", "user");
    d.default_model_mode = c.mode;
    d.default_model_value = c.value;
    ASSERT_TRUE(run_task(rebuild_legacy_assistant_mirror(db(), d, std::nullopt)));
    EXPECT_EQ(assistant("k")->models, c.models) << c.mode;
  }
}

TEST(NormalizeJsonArray, BlankBecomesEmptyArray) {
  struct Case {
    std::optional<std::string_view> in;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, "[]"}, {"", "[]"},
      {" \t\n", "[]"},      {"\u00a0\u3000", "[]"},  // Unicode white space
      {" [1] ", " [1] "},   {"abc", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_json_array(c.in), c.out) << (c.in ? *c.in : "<absent>");
  }
}

TEST_F(LegacyAssistantTest, OverlappingUpdatesKeepEveryChange) {
  ASSERT_TRUE(run_task(assistants_->create(assistant_input("a"))));
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  using Make = AssistantRowUpdate (*)(std::string);
  const Make writers[] = {
      [](std::string v) { return AssistantRowUpdate{.name = std::move(v)}; },
      [](std::string v) { return AssistantRowUpdate{.description = std::move(v)}; },
      [](std::string v) { return AssistantRowUpdate{.prompts = std::move(v)}; },
      [](std::string v) { return AssistantRowUpdate{.models = std::move(v)}; },
  };
  auto writer = [](std::shared_ptr<IAssistantRepository> repo, Make make, int which,
                   std::atomic<int>& failures) -> base::Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await repo->update("a", make(fmt::format("w{}-{}", which, i)));
      if (!r || !*r) ++failures;
    }
  };
  std::vector<base::Task<void>> tasks;
  for (int w = 0; w < 4; ++w) tasks.push_back(writer(assistants_, writers[w], w, failures));
  run_parallel(std::move(tasks), 4);

  EXPECT_EQ(failures.load(), 0);
  AssistantRow last = *assistant("a");
  EXPECT_EQ(last.name, fmt::format("w0-{}", kRounds - 1));
  EXPECT_EQ(last.description, fmt::format("w1-{}", kRounds - 1));
  EXPECT_EQ(last.prompts, fmt::format("w2-{}", kRounds - 1));
  EXPECT_EQ(last.models, fmt::format("w3-{}", kRounds - 1));
}

}  // namespace
}  // namespace quroui::db
