// The preset-assistant step over a real, migrated SQLite database: seeded
// definitions, overlays and preferences; a scripted rule dispatcher; the
// snapshot row and the preference write-back inside real write
// transactions.
#include "quroui_conversation/assistant_snapshot.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/testing.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/transaction.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::conversation {
namespace {
namespace assistant_snapshot_test {

using base::Json;
using db::models::AssistantSnapshotResolvedDefaults;
using db::models::ConversationAssistantSnapshotFields;
using db::testing::run_task;
using Ids = std::vector<std::string>;

constexpr std::string_view kKey = "writer";
constexpr std::string_view kDefinitionId = "def-writer";

// Answers every read_rule with one scripted outcome and records the calls.
class ScriptedRules final : public AssistantRuleDispatcher {
 public:
  explicit ScriptedRules(std::expected<std::string, std::string> answer)
      : answer_(std::move(answer)) {}
  base::Task<std::expected<std::string, std::string>> read_rule(
      std::string assistant_id, std::optional<std::string> locale) override {
    calls.emplace_back(std::move(assistant_id), std::move(locale));
    co_return answer_;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;

 private:
  std::expected<std::string, std::string> answer_;
};

struct Modes {
  std::string model = "fixed";
  std::string permission = "fixed";
  std::string skills = "fixed";
  std::string mcps = "fixed";
};

// A definition whose fixed defaults and whose remembered choices differ in
// every value, so each resolved value shows where it came from.
db::AssistantDefinitionRowInput writer_definition(const Modes& modes) {
  return {.definition_id = std::string(kDefinitionId),
          .assistant_key = std::string(kKey),
          .source = "user",
          .owner_type = "user",
          .source_ref = std::nullopt,
          .source_version = std::nullopt,
          .source_hash = std::nullopt,
          .name = "Writer",
          .name_i18n = R"({"de":"Schreiber"})",
          .description = std::nullopt,
          .description_i18n = "{}",
          .avatar_type = "emoji",
          .avatar_value = "✍",
          .agent_backend = "claude",
          .rule_resource_type = "none",
          .rule_resource_ref = std::nullopt,
          .rule_inline_content = std::nullopt,
          .recommended_prompts = "[]",
          .recommended_prompts_i18n = "{}",
          .default_model_mode = modes.model,
          .default_model_value = "m-fixed",
          .default_permission_mode = modes.permission,
          .default_permission_value = "p-fixed",
          .default_skills_mode = modes.skills,
          .default_skill_ids = R"(["s1","s2","s1"])",
          .custom_skill_names = "[]",
          .default_disabled_builtin_skill_ids = R"(["d1"])",
          .default_mcps_mode = modes.mcps,
          .default_mcp_ids = R"( ["x1"] )"};
}

db::AssistantPreferenceRowInput remembered() {
  return {.definition_id = std::string(kDefinitionId),
          .last_model_id = "m-last",
          .last_permission_value = "p-last",
          .last_skill_ids = R"(["ls"])",
          .last_disabled_builtin_skill_ids = R"(["ld"])",
          .last_mcp_ids = R"(["lx"])"};
}

api_types::AssistantConversationRequest request(std::string_view json) {
  auto read = base::read_json<api_types::AssistantConversationRequest>(json);
  EXPECT_TRUE(read) << json << ": " << read.error().message;
  return read ? std::move(*read) : api_types::AssistantConversationRequest{};
}

// One migrated database of its own, with one user and the conversation
// "c1", and the assistant storage over it. Table-driven tests open one per
// case, since some cases break the schema on purpose.
class AssistantStore {
 public:
  AssistantStore() {
    auto opened = db::init_database_sync(dir_ / db::kDatabaseFileName);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return;
    db_.emplace(std::move(*opened));
    conversations_ = std::make_shared<db::SqliteConversationRepository>(*db_);
    definitions_ = std::make_shared<db::SqliteAssistantDefinitionRepository>(*db_);
    overlays_ = std::make_shared<db::SqliteAssistantOverlayRepository>(*db_);
    preferences_ = std::make_shared<db::SqliteAssistantPreferenceRepository>(*db_);
    exec(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) "
        "VALUES ('u1', 'alice', '', 1, 1);"
        "INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) "
        "VALUES ('c1', 'u1', '', 'acp', '{}', 1, 1);");
  }
  ~AssistantStore() {
    if (db_) db_->close_sync();
  }

  void exec(const std::string& sql) {
    auto done = db_->run_sync([&](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto ran = c.execute_batch(sql); !ran)
        return std::unexpected(db::DbError::Query(ran.error()));
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  AssistantCollaborators repos(std::shared_ptr<AssistantRuleDispatcher> rules = nullptr) const {
    return {definitions_, overlays_, preferences_, std::move(rules)};
  }

  void define(const Modes& modes) { define(writer_definition(modes)); }
  void define(db::AssistantDefinitionRowInput input) {
    auto stored = run_task(definitions_->upsert(std::move(input)));
    ASSERT_TRUE(stored) << stored.error().message();
  }
  void soft_delete(std::string definition_id) {
    auto deleted = run_task(definitions_->soft_delete(std::move(definition_id), 5));
    ASSERT_TRUE(deleted && *deleted);
  }
  void remember(db::AssistantPreferenceRowInput input = remembered()) {
    auto stored = run_task(preferences_->upsert(std::move(input)));
    ASSERT_TRUE(stored) << stored.error().message();
  }
  void overlay(std::optional<std::string> backend_override) {
    auto stored = run_task(overlays_->upsert({.definition_id = std::string(kDefinitionId),
                                              .enabled = false,
                                              .sort_order = 0,
                                              .agent_backend_override = backend_override,
                                              .last_used_at = std::nullopt}));
    ASSERT_TRUE(stored) << stored.error().message();
  }

  ConversationResult<std::optional<AssistantSnapshot>> resolve(
      std::optional<api_types::AssistantConversationRequest> assistant, Json& extra,
      AssistantCollaborators collaborators) {
    return run_task(resolve_preset_assistant(assistant, extra, std::move(collaborators)));
  }
  // Resolves a request that names the writer; fails the test without a
  // snapshot.
  AssistantSnapshot resolve_writer(std::string_view assistant_json, Json& extra,
                                   std::shared_ptr<AssistantRuleDispatcher> rules = nullptr) {
    auto got = resolve(request(assistant_json), extra, repos(std::move(rules)));
    EXPECT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got && *got) << "no snapshot";
    return got && *got ? std::move(**got) : AssistantSnapshot{};
  }

  template <class Step>
  ConversationResult<void> in_tx(Step step) {
    return run_task(detail::in_transaction<void>(*conversations_, std::move(step)));
  }
  ConversationResult<void> store(const std::string& conversation_id,
                                 const AssistantSnapshot& snapshot) {
    return in_tx([&](db::ConversationTx& tx) {
      return store_assistant_snapshot(tx, conversation_id, snapshot);
    });
  }
  ConversationResult<void> persist(const AssistantSnapshot& snapshot) {
    return in_tx([&](db::ConversationTx& tx) {
      return persist_assistant_preferences_from_snapshot(tx, snapshot);
    });
  }

  std::optional<db::models::ConversationAssistantSnapshotRow> snapshot_row(std::string id) {
    auto got = run_task(conversations_->get_assistant_snapshot(std::move(id)));
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : std::nullopt;
  }
  std::optional<db::models::AssistantPreferenceRow> preference() {
    auto got = run_task(preferences_->get(std::string(kDefinitionId)));
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : std::nullopt;
  }

 private:
  // Keeps the migration lines of every case out of the output.
  base::testing::LogCapture quiet_;
  db::testing::TempDir dir_{"assistant-snapshot"};
  std::optional<db::Database> db_;
  std::shared_ptr<db::SqliteConversationRepository> conversations_;
  std::shared_ptr<db::SqliteAssistantDefinitionRepository> definitions_;
  std::shared_ptr<db::SqliteAssistantOverlayRepository> overlays_;
  std::shared_ptr<db::SqliteAssistantPreferenceRepository> preferences_;
};

// Expects an Internal error whose text starts with `prefix`.
template <class T>
void expect_internal(const ConversationResult<T>& result, std::string_view prefix) {
  ASSERT_FALSE(result.has_value()) << "expected: " << prefix;
  EXPECT_EQ(result.error().kind(), ConversationError::Kind::Internal);
  EXPECT_TRUE(result.error().reason().starts_with(prefix)) << result.error().reason();
}

// --- resolution ------------------------------------------------------------------------

TEST(AssistantSnapshot, EachDefaultFollowsItsOverrideThenItsMode) {
  struct Case {
    std::string label;
    Modes modes;
    bool with_preference;
    std::string overrides;  // the "conversation_overrides" member, or empty
    AssistantSnapshotResolvedDefaults expected;
  };
  const AssistantSnapshotResolvedDefaults fixed{
      "m-fixed", "p-fixed", {"s1", "s2", "s1"}, {"d1"}, {"x1"}};
  const AssistantSnapshotResolvedDefaults last{"m-last", "p-last", {"ls"}, {"ld"}, {"lx"}};
  const Modes all_auto{"auto", "auto", "auto", "auto"};
  const std::string overrides =
      R"({"model":"m2","permission":"p2","skill_ids":[],"disabled_builtin_skill_ids":["o"],"mcp_ids":[]})";
  const AssistantSnapshotResolvedDefaults overridden{"m2", "p2", {}, {"o"}, {}};
  const Case cases[] = {
      {"fixed uses the definition", {}, true, "", fixed},
      {"auto uses the remembered choice", all_auto, true, "", last},
      {"auto without a preference row is empty", all_auto, false, "", {}},
      {"overrides win over fixed", {}, true, overrides, overridden},
      {"overrides win over auto", all_auto, false, overrides, overridden},
      {"modes are independent",
       {"auto", "fixed", "auto", "fixed"},
       true,
       R"({"mcp_ids":["o1","o1"]})",
       {"m-last", "p-fixed", {"ls"}, {"ld"}, {"o1", "o1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AssistantStore store;
    store.define(c.modes);
    if (c.with_preference) store.remember();
    std::string block = R"({"id":"writer")";
    if (!c.overrides.empty()) block += R"(,"conversation_overrides":)" + c.overrides;
    Json extra = Json::object();
    AssistantSnapshot snapshot = store.resolve_writer(block + "}", extra);
    EXPECT_EQ(snapshot.resolved_defaults, c.expected);
    EXPECT_EQ(snapshot.default_modes.model, c.modes.model);
    EXPECT_EQ(snapshot.default_modes.permission, c.modes.permission);
    EXPECT_EQ(snapshot.default_modes.skills, c.modes.skills);
    EXPECT_EQ(snapshot.default_modes.mcps, c.modes.mcps);
  }
}

TEST(AssistantSnapshot, CarriesTheDefinitionAndTheOverlayBackend) {
  struct Case {
    std::string label;
    bool with_overlay;
    std::optional<std::string> backend_override;
    std::string expected_backend;
  };
  const Case cases[] = {
      {"no overlay row", false, std::nullopt, "claude"},
      {"overlay without an override", true, std::nullopt, "claude"},
      {"overlay override (a disabled overlay still counts)", true, "codex", "codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AssistantStore store;
    store.define(Modes{});
    if (c.with_overlay) store.overlay(c.backend_override);
    Json extra = Json::object();
    const auto before = common::now_ms();
    AssistantSnapshot snapshot = store.resolve_writer(R"({"id":"writer"})", extra);
    EXPECT_EQ(snapshot.agent_backend, c.expected_backend);
    EXPECT_EQ(snapshot.assistant_definition_id, kDefinitionId);
    EXPECT_EQ(snapshot.assistant_id, kKey);
    EXPECT_EQ(snapshot.assistant_source, "user");
    EXPECT_EQ(snapshot.name, "Writer");
    EXPECT_EQ(snapshot.avatar_type, "emoji");
    EXPECT_EQ(snapshot.avatar, "✍");
    EXPECT_GE(snapshot.created_at, before);
    EXPECT_LE(snapshot.created_at, common::now_ms());
  }
}

TEST(AssistantSnapshot, WithoutALiveDefinitionOrTheStorageThereIsNone) {
  AssistantStore store;
  store.define(Modes{});
  store.remember();
  auto gone = writer_definition(Modes{});
  gone.definition_id = "def-gone";
  gone.assistant_key = "gone";
  store.define(gone);
  store.soft_delete("def-gone");

  auto without = [&store](int slot) {
    AssistantCollaborators c = store.repos(std::make_shared<ScriptedRules>(std::string("R")));
    if (slot == 0) c.definitions = nullptr;
    if (slot == 1) c.states = nullptr;
    if (slot == 2) c.preferences = nullptr;
    return c;
  };
  const Json caller_extra = {{"preset_assistant_id", 7}, {"preset_rules", "mine"}, {"k", "v"}};
  struct Case {
    std::string label;
    std::optional<std::string> block;
    Json extra;
    AssistantCollaborators collaborators;
  };
  const Case cases[] = {
      {"no definition repository", R"({"id":"writer"})", caller_extra, without(0)},
      {"no state repository", R"({"id":"writer"})", caller_extra, without(1)},
      {"no preference repository", R"({"id":"writer"})", caller_extra, without(2)},
      {"unknown key", R"({"id":"nobody"})", caller_extra, store.repos()},
      {"soft-deleted definition", R"({"id":"gone"})", caller_extra, store.repos()},
      {"empty id in the block", R"({"id":""})", caller_extra, store.repos()},
      {"no block, preset_assistant_id not a string", std::nullopt, caller_extra, store.repos()},
      {"no block, only assistant_id", std::nullopt, Json{{"assistant_id", "writer"}},
       store.repos()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json extra = c.extra;
    std::optional<api_types::AssistantConversationRequest> block;
    if (c.block) block = request(*c.block);
    auto got = store.resolve(block, extra, c.collaborators);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(extra, c.extra);
  }
}

TEST(AssistantSnapshot, TheBlockIdWinsOverTheExtraIdAndBothKeysAreRewritten) {
  AssistantStore store;
  store.define(Modes{});
  auto rules = std::make_shared<ScriptedRules>(std::string("Be brief."));
  Json extra = {{"preset_assistant_id", "other"}, {"assistant_id", "other"}};
  AssistantSnapshot snapshot =
      store.resolve_writer(R"({"id":"writer","locale":"de"})", extra, rules);
  EXPECT_EQ(snapshot.assistant_id, kKey);
  EXPECT_EQ(extra["preset_assistant_id"], kKey);
  EXPECT_EQ(extra["assistant_id"], kKey);
  ASSERT_EQ(rules->calls.size(), 1u);
  EXPECT_EQ(rules->calls[0].first, kKey);
  EXPECT_EQ(rules->calls[0].second, "de");

  // Without a block the extra id is used, with no locale and no overrides.
  Json by_extra = {{"preset_assistant_id", "writer"}};
  auto got = store.resolve(std::nullopt, by_extra, store.repos(rules));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->resolved_defaults.model, "m-fixed");
  EXPECT_EQ(rules->calls.back().second, std::nullopt);
  EXPECT_EQ(by_extra["assistant_id"], kKey);
}

TEST(AssistantSnapshot, RulesComeFromTheDispatcherElseFromTheCallersExtra) {
  AssistantStore store;
  store.define(Modes{});
  struct Case {
    std::string label;
    std::optional<std::string> dispatcher_answer;  // none: no dispatcher
    Json extra;
    std::string expected_rules;
    Json expected_extra;  // besides the id keys and "current_model_id"
  };
  const Case cases[] = {
      {"dispatcher text wins and goes to both keys",
       "Be brief.",
       {{"preset_context", "ctx"}},
       "Be brief.",
       {{"preset_context", "Be brief."}, {"preset_rules", "Be brief."}}},
      {"empty dispatcher text falls back to preset_rules",
       "",
       {{"preset_rules", "mine"}},
       "mine",
       {{"preset_context", "mine"}, {"preset_rules", "mine"}}},
      {"no dispatcher: preset_context before preset_rules",
       std::nullopt,
       {{"preset_context", "ctx"}, {"preset_rules", "mine"}},
       "ctx",
       {{"preset_context", "ctx"}, {"preset_rules", "ctx"}}},
      {"a non-string preset_context counts as absent",
       std::nullopt,
       {{"preset_context", 3}, {"preset_rules", "mine"}},
       "mine",
       {{"preset_context", "mine"}, {"preset_rules", "mine"}}},
      {"no text anywhere leaves both keys alone",
       "",
       {{"preset_context", nullptr}},
       "",
       {{"preset_context", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<AssistantRuleDispatcher> rules;
    if (c.dispatcher_answer) rules = std::make_shared<ScriptedRules>(*c.dispatcher_answer);
    Json extra = c.extra;
    AssistantSnapshot snapshot = store.resolve_writer(R"({"id":"writer"})", extra, rules);
    EXPECT_EQ(snapshot.rules.content, c.expected_rules);
    Json expected = c.expected_extra;
    expected["assistant_id"] = kKey;
    expected["preset_assistant_id"] = kKey;
    expected["current_model_id"] = "m-fixed";
    EXPECT_EQ(extra, expected);
  }
}

TEST(AssistantSnapshot, ACallersCurrentModelIdIsKeptEvenWhenNull) {
  struct Case {
    std::string label;
    bool with_preference;
    Json extra;
    std::optional<Json> expected_model;  // none: the key stays absent
  };
  const Case cases[] = {
      {"absent: the resolved model is written", true, Json::object(), Json("m-last")},
      {"null stays null", true, {{"current_model_id", nullptr}}, Json(nullptr)},
      {"the caller's model stays", true, {{"current_model_id", "mine"}}, Json("mine")},
      {"no resolved model: nothing is written", false, Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AssistantStore store;
    store.define(Modes{"auto", "fixed", "fixed", "fixed"});
    if (c.with_preference) store.remember();
    Json extra = c.extra;
    store.resolve_writer(R"({"id":"writer"})", extra);
    ASSERT_EQ(extra.contains("current_model_id"), c.expected_model.has_value());
    if (c.expected_model) {
      EXPECT_EQ(extra["current_model_id"], *c.expected_model);
    }
  }
}

TEST(AssistantSnapshot, LookupFailuresEndTheResolutionWithTheirTexts) {
  struct Case {
    std::string label;
    Modes modes;
    std::string sql;  // run after seeding
    std::string expected_prefix;
  };
  const Modes all_auto{"auto", "auto", "auto", "auto"};
  const Case cases[] = {
      {"definition",
       {},
       "DROP TABLE assistant_definitions",
       "assistant definition lookup failed: Database query failed: "},
      {"state",
       {},
       "DROP TABLE assistant_overlays",
       "assistant state lookup failed: Database query failed: "},
      {"preference",
       {},
       "DROP TABLE assistant_preferences",
       "assistant preference lookup failed: Database query failed: "},
      {"fixed skills holding null",
       {},
       "UPDATE assistant_definitions SET default_skill_ids = 'null'",
       "failed to parse assistant field default_skill_ids: invalid type: null, expected a "
       "sequence"},
      {"fixed disabled list with a number",
       {},
       R"(UPDATE assistant_definitions SET default_disabled_builtin_skill_ids = '["a",1]')",
       "failed to parse assistant field default_disabled_builtin_skill_ids: "},
      {"the skills list fails first",
       {},
       "UPDATE assistant_definitions SET default_skill_ids = '{}', default_mcp_ids = 'x'",
       "failed to parse assistant field default_skill_ids: "},
      {"remembered MCP list is an object", all_auto,
       R"(UPDATE assistant_preferences SET last_mcp_ids = '{"a":1}')",
       "failed to parse assistant field last_mcp_ids: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AssistantStore store;
    store.define(c.modes);
    store.remember();
    store.exec(c.sql);
    Json extra = Json::object();
    expect_internal(store.resolve(request(R"({"id":"writer"})"), extra, store.repos()),
                    c.expected_prefix);
    EXPECT_EQ(extra, Json::object());
  }

  AssistantStore store;
  store.define(Modes{});
  auto failing = std::make_shared<ScriptedRules>(std::unexpected(std::string("rules offline")));
  Json extra = Json::object();
  auto got = store.resolve(request(R"({"id":"writer"})"), extra, store.repos(failing));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            ConversationError::internal("assistant rule lookup failed: rules offline"));
  EXPECT_EQ(extra, Json::object());
}

TEST(ParseJsonStringList, ReadsStoredIdLists) {
  struct Case {
    std::optional<std::string> text;
    std::optional<Ids> expected;  // none: an error naming the field
  };
  const Case cases[] = {
      {std::nullopt, Ids{}},
      {"", Ids{}},
      {" \t\u00a0\u3000 ", Ids{}},
      {R"( ["a","b","a"] )", Ids{"a", "b", "a"}},
      {"[]", Ids{}},
      {"null", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {R"(["a"] x)", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto got = parse_json_string_list(c.text, "last_skill_ids");
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.expected);
    } else {
      expect_internal(got, "failed to parse assistant field last_skill_ids: ");
    }
  }
}

// --- the snapshot row ------------------------------------------------------------------

AssistantSnapshot sample_snapshot() {
  AssistantSnapshot s;
  s.assistant_definition_id = std::string(kDefinitionId);
  s.assistant_id = std::string(kKey);
  s.assistant_source = "user";
  s.name = "Writer";
  s.avatar_type = "none";
  s.agent_backend = "codex";
  s.rules.content = "Be \"brief\".";
  s.default_modes = {"auto", "fixed", "auto", "fixed"};
  s.resolved_defaults = {std::nullopt, "p1", {"s1", "s2", "s1"}, {}, {"x1"}};
  s.created_at = 42;
  return s;
}

TEST(AssistantSnapshotRow, HoldsEveryValueWithCompactLists) {
  AssistantStore store;
  store.define(Modes{});
  ASSERT_TRUE(store.store("c1", sample_snapshot()));

  auto row = store.snapshot_row("c1");
  ASSERT_TRUE(row);
  const ConversationAssistantSnapshotFields expected{.conversation_id = "c1",
                                                     .assistant_definition_id = "def-writer",
                                                     .assistant_key = "writer",
                                                     .assistant_source = "user",
                                                     .assistant_name = "Writer",
                                                     .assistant_avatar_type = "none",
                                                     .assistant_avatar_value = std::nullopt,
                                                     .agent_backend = "codex",
                                                     .rules_content = "Be \"brief\".",
                                                     .default_model_mode = "auto",
                                                     .resolved_model_id = std::nullopt,
                                                     .default_permission_mode = "fixed",
                                                     .resolved_permission_value = "p1",
                                                     .default_skills_mode = "auto",
                                                     .resolved_skill_ids = R"(["s1","s2","s1"])",
                                                     .resolved_disabled_builtin_skill_ids = "[]",
                                                     .default_mcps_mode = "fixed",
                                                     .resolved_mcp_ids = R"(["x1"])"};
  EXPECT_EQ(static_cast<const ConversationAssistantSnapshotFields&>(*row), expected);
}

TEST(AssistantSnapshotRow, FailuresCarryTheirTexts) {
  AssistantStore store;
  store.define(Modes{});
  const AssistantSnapshot snapshot = sample_snapshot();

  // No conversation row for the foreign key: the database-error rule.
  expect_internal(store.store("missing", snapshot), "Database error: ");

  // A write that leaves nothing to read back.
  store.exec(
      "CREATE TRIGGER vanish AFTER INSERT ON conversation_assistant_snapshots BEGIN "
      "DELETE FROM conversation_assistant_snapshots WHERE conversation_id = NEW.conversation_id; "
      "END;");
  auto vanished = store.store("c1", snapshot);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(),
            ConversationError::internal("assistant snapshot upsert returned no row"));
}

// --- the preference write-back ---------------------------------------------------------

TEST(AssistantPreferences, OverridesAreRememberedOnlyWhereTheModeIsAuto) {
  AssistantStore store;
  store.define(Modes{"fixed", "auto", "auto", "fixed"});
  store.remember();
  Json extra = Json::object();
  AssistantSnapshot snapshot = store.resolve_writer(
      R"({"id":"writer","conversation_overrides":{"model":"m2","permission":"p2","skill_ids":[]}})",
      extra);
  EXPECT_EQ(extra["current_model_id"], "m2");

  ASSERT_TRUE(store.persist(snapshot));
  auto row = store.preference();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_model_id, "m-last");  // model mode fixed: unchanged
  EXPECT_EQ(row->last_permission_value, "p2");
  EXPECT_EQ(row->last_skill_ids, "[]");
  EXPECT_EQ(row->last_disabled_builtin_skill_ids, R"(["ld"])");
  EXPECT_EQ(row->last_mcp_ids, R"(["lx"])");  // mcps mode fixed: unchanged
}

TEST(AssistantPreferences, AFirstUseCreatesTheRow) {
  struct Case {
    std::string label;
    Modes modes;
    std::string overrides;  // the "conversation_overrides" member, or empty
    db::AssistantPreferenceRowInput expected;
  };
  const std::string id(kDefinitionId);
  const Case cases[] = {
      {"all fixed: nothing to remember",
       {},
       "",
       {id, std::nullopt, std::nullopt, "[]", "[]", "[]"}},
      {"all auto: the empty resolution is remembered",
       {"auto", "auto", "auto", "auto"},
       "",
       {id, std::nullopt, std::nullopt, "[]", "[]", "[]"}},
      {"overrides where auto",
       {"auto", "fixed", "auto", "auto"},
       R"({"model":"m9","permission":"p9","skill_ids":["k","k"],"mcp_ids":["z"]})",
       {id, "m9", std::nullopt, R"(["k","k"])", "[]", R"(["z"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AssistantStore store;
    store.define(c.modes);
    std::string block = R"({"id":"writer")";
    if (!c.overrides.empty()) block += R"(,"conversation_overrides":)" + c.overrides;
    Json extra = Json::object();
    ASSERT_TRUE(store.persist(store.resolve_writer(block + "}", extra)));
    auto row = store.preference();
    ASSERT_TRUE(row);
    EXPECT_EQ(static_cast<const db::models::AssistantPreferenceFields&>(*row), c.expected);
  }
}

TEST(AssistantPreferences, FailuresCarryTheirTexts) {
  AssistantStore store;
  store.define(Modes{});
  const AssistantSnapshot snapshot = sample_snapshot();
  store.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON assistant_preferences BEGIN "
      "SELECT RAISE(ABORT, 'preferences are read-only'); END;");
  expect_internal(store.persist(snapshot),
                  "assistant preference upsert failed: Database query failed: ");

  store.exec("DROP TABLE assistant_preferences");
  expect_internal(store.persist(snapshot),
                  "assistant preference lookup failed: Database query failed: ");
}

}  // namespace assistant_snapshot_test
}  // namespace
}  // namespace quroui::conversation
