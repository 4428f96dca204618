#include "quroui_conversation/skill_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_conversation/create_steps_test_support.h"
#include "quroui_db/repository/agent_metadata_repository.h"

namespace quroui::conversation {
namespace skill_snapshot_test {
namespace {

using base::Json;
using common::AgentType;
using Names = std::vector<std::string>;

TEST(SkillLists, TakeStringArrayStopsAtTheFirstUsableList) {
  struct Case {
    const char* extra;
    Names expected;
    const char* left;
  };
  const Case cases[] = {
      {R"({"preset_enabled_skills":["p"],"enabled_skills":["e"]})",
       {"p"},
       R"({"enabled_skills":["e"]})"},
      {R"({"preset_enabled_skills":[1],"enabled_skills":["e"],"k":0})", {"e"}, R"({"k":0})"},
      {R"({"preset_enabled_skills":"p"})", {}, R"({})"},
      {R"({"preset_enabled_skills":null,"enabled_skills":{"a":1}})", {}, R"({})"},
      {R"({"enabled_skills":["b","","b"]})", {"b", "", "b"}, R"({})"},
      {R"({"other":["x"]})", {}, R"({"other":["x"]})"},
      {R"(["preset_enabled_skills"])", {}, R"(["preset_enabled_skills"])"},
  };
  for (const auto& c : cases) {
    Json extra = Json::parse(c.extra);
    EXPECT_EQ(take_string_array(extra, {"preset_enabled_skills", "enabled_skills"}), c.expected)
        << c.extra;
    EXPECT_EQ(extra, Json::parse(c.left)) << c.extra;
  }
}

TEST(SkillLists, MergeKeepsTheFirstListWholeAndAddsOnlyNewNames) {
  EXPECT_EQ(merge_string_lists({"a", "b", "a"}, {"b", "c", "c", "d"}),
            (Names{"a", "b", "a", "c", "d"}));
  EXPECT_EQ(merge_string_lists({}, {"x", "x"}), Names{"x"});
}

TEST(SkillLists, InitialSkillsAreTheUnexcludedAutoNamesAndEveryEnabledOne) {
  struct Case {
    Names auto_inject, enabled, excluded, expected;
  };
  const Case cases[] = {
      {{"c"}, {"b", "a", "b"}, {}, {"a", "b", "c"}},
      {{"x"}, {"x"}, {"x"}, {"x"}},  // an enabled name survives its exclusion
      {{"c", "d"}, {}, {"c"}, {"d"}},
      {{}, {"a", "B"}, {}, {"B", "a"}},  // byte order
      {{"abc"}, {"ab"}, {}, {"ab", "abc"}},
      {{}, {}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_initial_skills(c.auto_inject, c.enabled, c.excluded), c.expected);
  }
}

TEST(SkillBackfill, RepairsAStoredExtraFromItsLegacyKeys) {
  struct Case {
    const char* extra;
    std::vector<std::string> auto_inject;
    const char* expected;
    bool changed;
  };
  const Case cases[] = {
      {R"({"enabled_skills":["b","a"],"exclude_builtin_skills":["x"],"k":1})",
       {"x", "y", "a"},
       R"({"k":1,"skills":["a","b","y"]})",
       true},
      {R"({})", {"b", "a", "b"}, R"({"skills":["a","b"]})", true},
      // An excluded name that is also enabled stays.
      {R"({"enabled_skills":["x"],"exclude_builtin_skills":["x"]})",
       {"x"},
       R"({"skills":["x"]})",
       true},
      // A list holding a non-string reads as no names.
      {R"({"enabled_skills":["a",1],"exclude_builtin_skills":"y"})",
       {"y"},
       R"({"skills":["y"]})",
       true},
      // An existing "skills" is kept; the legacy keys still go.
      {R"({"skills":["keep"],"enabled_skills":["z"],"loaded_skills":5})",
       {"a"},
       R"({"skills":["keep"]})",
       true},
      {R"({"skills":null,"exclude_builtin_skills":["q"]})", {}, R"({"skills":null})", true},
      {R"({"skills":[],"loaded_skills":[]})", {}, R"({"skills":[]})", true},
      {R"({"skills":[],"enabled_skills":[],"exclude_builtin_skills":[1]})",
       {"a"},
       R"({"skills":[]})",
       false},
      {R"({"skills":["keep"]})", {"a"}, R"({"skills":["keep"]})", false},
      // The creation-only keys are neither read nor removed.
      {R"({"preset_enabled_skills":["p"],"exclude_auto_inject_skills":["a"]})",
       {"a"},
       R"({"preset_enabled_skills":["p"],"exclude_auto_inject_skills":["a"],"skills":["a"]})",
       true},
      {R"(["enabled_skills"])", {"a"}, R"(["enabled_skills"])", false},
      {R"(null)", {"a"}, R"(null)", false},
  };
  for (const auto& c : cases) {
    Json extra = Json::parse(c.extra);
    EXPECT_EQ(backfill_skills_if_missing(extra, c.auto_inject), c.changed) << c.extra;
    EXPECT_EQ(extra, Json::parse(c.expected)) << c.extra;
  }
}

db::models::AssistantSnapshot snapshot_with(Names skills, Names disabled) {
  db::models::AssistantSnapshot snapshot;
  snapshot.resolved_defaults.skill_ids = std::move(skills);
  snapshot.resolved_defaults.disabled_builtin_skill_ids = std::move(disabled);
  return snapshot;
}

TEST(InitialSkills, TheStepTakesItsKeysAndPutsTheAssistantFirst) {
  struct Case {
    const char* name;
    const char* extra;
    std::optional<db::models::AssistantSnapshot> snapshot;
    Names auto_inject;
    Names expected;
    const char* left;
  };
  const Case cases[] = {
      {"enabled from the request",
       R"({"enabled_skills":["b","a","b"],"skills":["z"]})",
       std::nullopt,
       {"c"},
       {"a", "b", "c"},
       R"({"skills":["z"]})"},
      {"excluded auto names",
       R"({"exclude_auto_inject_skills":["c"],"exclude_builtin_skills":["d"]})",
       std::nullopt,
       {"c", "d"},
       {"d"},
       R"({"exclude_builtin_skills":["d"]})"},
      {"assistant skills join the request's",
       R"({"enabled_skills":["e"],"loaded_skills":[1]})",
       snapshot_with({"s"}, {}),
       {"c"},
       {"c", "e", "s"},
       R"({})"},
      {"assistant turns an auto name off",
       R"({})",
       snapshot_with({}, {"c"}),
       {"c", "d"},
       {"d"},
       R"({})"},
      {"nothing at all",
       R"({"backend":"claude"})",
       std::nullopt,
       {},
       {},
       R"({"backend":"claude"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_test_support::RecordingSkillResolver resolver;
    resolver.auto_inject = c.auto_inject;
    Json extra = Json::parse(c.extra);
    auto skills = base::testing::run_task(
        take_initial_skills(extra, c.snapshot ? &*c.snapshot : nullptr, &resolver));
    EXPECT_EQ(skills, c.expected);
    EXPECT_EQ(extra, Json::parse(c.left));
  }
  // Without a resolver only the enabled names count.
  Json extra = Json::parse(R"({"enabled_skills":["e"]})");
  EXPECT_EQ(base::testing::run_task(take_initial_skills(extra, nullptr, nullptr)), Names{"e"});
}

class SkillLinkTest : public create_test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    repo_ = std::make_shared<db::SqliteAgentMetadataRepository>(db());
    // Built-in rows beside the seeded catalogue: one per odd column value.
    for (auto [backend, dirs] : {std::pair<const char*, const char*>{"nodirs", nullptr},
                                 {"emptydirs", "[]"},
                                 {"numbers", "[1]"},
                                 {"notjson", "dirs"},
                                 {"twodirs", R"([".a/skills",".b/skills"])"}}) {
      auto row = create_test_support::builtin_agent(std::string("id-") + backend, backend, backend);
      if (dirs) row.native_skills_dirs = dirs;
      ASSERT_TRUE(run(repo_->upsert(row)));
    }
  }

  std::optional<Names> dirs_for(AgentType type, std::optional<Json> backend) {
    return run(native_skills_dirs(*repo_, type, backend ? &*backend : nullptr));
  }

  std::shared_ptr<db::SqliteAgentMetadataRepository> repo_;
};

TEST_F(SkillLinkTest, NativeSkillDirsComeFromTheBackendsBuiltinRow) {
  struct Case {
    AgentType type;
    std::optional<Json> backend;
    std::optional<Names> expected;
  };
  const Case cases[] = {
      {AgentType::Acp, Json("claude"), Names{".claude/skills"}},  // the seeded row
      {AgentType::Acp, Json("twodirs"), Names{".a/skills", ".b/skills"}},
      {AgentType::Acp, Json("emptydirs"), Names{}},
      {AgentType::Acp, Json("nodirs"), std::nullopt},
      {AgentType::Acp, Json("numbers"), std::nullopt},
      {AgentType::Acp, Json("notjson"), std::nullopt},
      {AgentType::Acp, Json("unknown"), std::nullopt},
      {AgentType::Acp, Json(""), std::nullopt},
      {AgentType::Acp, Json(3), std::nullopt},
      {AgentType::Acp, std::nullopt, std::nullopt},
      {AgentType::Gemini, Json("claude"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirs_for(c.type, c.backend), c.expected)
        << base::wire_name(c.type) << " " << (c.backend ? c.backend->dump() : "absent");
  }
}

TEST_F(SkillLinkTest, LinksTheResolvedSkillsIntoTheNativeDirsAndLogsTheCount) {
  base::testing::LogCapture logs;
  create_test_support::RecordingSkillResolver resolver;
  resolver.known = {{"a", "/skills/a"}, {"c", "/skills/c"}};
  resolver.links_made = 2;
  const Json extra{{"backend", "claude"}};
  auto links = run(link_initial_skills(&resolver, *repo_, AgentType::Acp, extra, "c0ffee00",
                                       "/ws/claude-temp-c0ffee00", {"a", "b", "c"}));
  EXPECT_EQ(links, 2u);
  ASSERT_EQ(resolver.resolve_calls, (std::vector<Names>{{"a", "b", "c"}}));
  ASSERT_EQ(resolver.link_calls.size(), 1u);
  EXPECT_EQ(resolver.link_calls[0].workspace, "/ws/claude-temp-c0ffee00");
  EXPECT_EQ(resolver.link_calls[0].dirs, Names{".claude/skills"});
  EXPECT_EQ(resolver.link_calls[0].skills, resolver.known);
  auto lines = logs.with_message("wired skill symlinks into workspace");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].target, "quroui_conversation::service");
  EXPECT_EQ(lines[0].fields, (Json{{"conversation_id", "c0ffee00"},
                                   {"workspace", "/ws/claude-temp-c0ffee00"},
                                   {"links", 2}}));

  // Every link target already there: still one line, with 0.
  logs.clear();
  resolver.links_made = 0;
  EXPECT_EQ(run(link_initial_skills(&resolver, *repo_, AgentType::Acp, extra, "c0ffee00", "/ws/x",
                                    {"a"})),
            0u);
  EXPECT_EQ(logs.with_message("wired skill symlinks into workspace").size(), 1u);
}

TEST_F(SkillLinkTest, NothingIsLinkedWhenAConditionFails) {
  struct Case {
    const char* name;
    Json extra;
    Names skills;
    bool asks_resolver;
  };
  const Case cases[] = {
      {"no initial skills", Json{{"backend", "claude"}}, {}, false},
      {"no backend", Json::object(), {"a"}, false},
      {"a backend without native dirs", Json{{"backend", "nodirs"}}, {"a"}, false},
      {"no skill found in any source", Json{{"backend", "claude"}}, {"missing"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs;
    create_test_support::RecordingSkillResolver resolver;
    resolver.known = {{"a", "/skills/a"}};
    auto links =
        run(link_initial_skills(&resolver, *repo_, AgentType::Acp, c.extra, "id", "/ws", c.skills));
    EXPECT_EQ(links, std::nullopt);
    EXPECT_EQ(resolver.resolve_calls.size(), c.asks_resolver ? 1u : 0u);
    EXPECT_TRUE(resolver.link_calls.empty());
    EXPECT_TRUE(logs.with_message("wired skill symlinks into workspace").empty());
  }
}

}  // namespace
}  // namespace skill_snapshot_test
}  // namespace quroui::conversation
