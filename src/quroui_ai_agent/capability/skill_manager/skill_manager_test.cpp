#include "quroui_ai_agent/capability/skill_manager/skill_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_ai_agent/capability/skill_manager/fake_skill_lister.h"

namespace quroui::ai_agent {
namespace {

using base::testing::LogCapture;
using base::testing::run_task;
using testing::FakeSkillLister;
using testing::listed_skill;

std::vector<SkillIndexEntry> sorted(std::vector<SkillIndexEntry> entries) {
  std::ranges::sort(entries, {}, &SkillIndexEntry::name);
  return entries;
}

TEST(BuildSkillsIndexText, ListsEntriesInOrderWithoutEscaping) {
  struct Case {
    const char* what;
    std::vector<SkillIndexEntry> entries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"one",
       {{"pdf", "Read PDFs"}},
       std::string(testing::kSkillsIndexHead) + "- **pdf**: Read PDFs"},
      {"several keep the list's order",
       {{"zeta", "last by name"}, {"alpha", "first by name"}},
       std::string(testing::kSkillsIndexHead) +
           "- **zeta**: last by name\n- **alpha**: first by name"},
      {"line feeds and markdown copied as is",
       {{"m*d", "line one\n**bold** `code` [x](y)"}},
       std::string(testing::kSkillsIndexHead) + "- **m*d**: line one\n**bold** `code` [x](y)"},
      {"empty name and description",
       {{"", ""}},
       std::string(testing::kSkillsIndexHead) + "- ****: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_skills_index_text(c.entries), c.expected) << c.what;
  }
}

TEST(PrepareFirstMessageWithSkillsIndex, WrapsRulesAndIndexAheadOfTheMessage) {
  const std::string index_two =
      std::string(testing::kSkillsIndexHead) + "- **pdf**: Read PDFs\n- **xlsx**: Sheets";
  const std::vector<SkillIndexEntry> two = {{"pdf", "Read PDFs"}, {"xlsx", "Sheets"}};
  struct Case {
    const char* what;
    std::vector<SkillIndexEntry> entries;
    std::optional<std::string> rules;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"neither: the message unchanged", {}, std::nullopt, "hello"},
      {"rules present but empty", {}, "", "[Assistant Rules]\n[/Assistant Rules]\n\nhello"},
      {"rules only", {}, "Be brief.", "[Assistant Rules]\nBe brief.\n[/Assistant Rules]\n\nhello"},
      {"index only", two, std::nullopt,
       "[Assistant Rules]\n" + index_two + "\n[/Assistant Rules]\n\nhello"},
      {"rules and index", two, "Be brief.\nUse tools.",
       "[Assistant Rules]\nBe brief.\nUse tools.\n" + index_two + "\n[/Assistant Rules]\n\nhello"},
      {"empty rules and index", two, "",
       "[Assistant Rules]\n" + index_two + "\n[/Assistant Rules]\n\nhello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare_first_message_with_skills_index("hello", c.entries, c.rules), c.expected)
        << c.what;
  }
  EXPECT_EQ(prepare_first_message_with_skills_index("", {}, "r"),
            "[Assistant Rules]\nr\n[/Assistant Rules]\n\n");
}

TEST(DiscoverByNames, KeepsOnlyKnownRequestedSkills) {
  auto lister = std::make_shared<FakeSkillLister>(std::vector<SkillDefinition>{
      listed_skill("pdf", "Read PDFs"),
      listed_skill("docx", "Word files"),
      listed_skill("xlsx", "Sheets"),
  });
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<SkillIndexEntry> expected;
  };
  const std::vector<Case> cases = {
      {"one", {"docx"}, {{"docx", "Word files"}}},
      {"several", {"xlsx", "pdf"}, {{"pdf", "Read PDFs"}, {"xlsx", "Sheets"}}},
      {"unknown names skipped", {"nope", "pdf", "PDF"}, {{"pdf", "Read PDFs"}}},
      {"duplicates collapse", {"pdf", "pdf"}, {{"pdf", "Read PDFs"}}},
      {"nothing known", {"nope"}, {}},
  };
  auto manager = AcpSkillManager::make(lister);
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(run_task(manager->discover_by_names(c.names))), c.expected) << c.what;
    // The cache holds exactly this lookup's skills, with their full definitions.
    auto cache = run_task(manager->cached_skills());
    EXPECT_EQ(cache.size(), c.expected.size()) << c.what;
    for (const auto& e : c.expected) {
      ASSERT_TRUE(cache.contains(e.name)) << c.what;
      EXPECT_EQ(cache.at(e.name), listed_skill(e.name, e.description)) << c.what;
    }
  }
  EXPECT_EQ(lister->calls, static_cast<int>(cases.size()));
}

TEST(DiscoverByNames, LaterListingOfTheSameNameWins) {
  auto lister = std::make_shared<FakeSkillLister>(
      std::vector<SkillDefinition>{listed_skill("pdf", "built-in"), listed_skill("pdf", "custom")});
  auto manager = AcpSkillManager::make(lister);
  EXPECT_EQ(run_task(manager->discover_by_names({"pdf"})),
            (std::vector<SkillIndexEntry>{{"pdf", "custom"}}));
}

TEST(DiscoverByNames, NoNamesEmptiesTheCacheWithoutListing) {
  auto lister =
      std::make_shared<FakeSkillLister>(std::vector<SkillDefinition>{listed_skill("pdf", "d")});
  auto manager = AcpSkillManager::make(lister);
  EXPECT_FALSE(run_task(manager->loaded()));
  ASSERT_EQ(run_task(manager->discover_by_names({"pdf"})).size(), 1u);
  ASSERT_EQ(lister->calls, 1);

  EXPECT_TRUE(run_task(manager->discover_by_names({})).empty());
  EXPECT_TRUE(run_task(manager->cached_skills()).empty());
  EXPECT_TRUE(run_task(manager->loaded()));
  EXPECT_EQ(lister->calls, 1);
}

TEST(DiscoverByNames, FailingListingWarnsAndGivesNoSkills) {
  auto lister =
      std::make_shared<FakeSkillLister>(std::vector<SkillDefinition>{listed_skill("pdf", "d")});
  auto manager = AcpSkillManager::make(lister);
  ASSERT_EQ(run_task(manager->discover_by_names({"pdf"})).size(), 1u);

  // The failure also drops what the earlier lookup had cached.
  lister->answer = std::unexpected(std::string("skills dir gone"));
  LogCapture logs;
  EXPECT_TRUE(run_task(manager->discover_by_names({"pdf"})).empty());
  EXPECT_TRUE(run_task(manager->cached_skills()).empty());
  EXPECT_TRUE(run_task(manager->loaded()));

  auto warnings = logs.with_message("discover_by_names: list_available_skills failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, "warning");
  EXPECT_EQ(warnings[0].target, "quroui_ai_agent::capability::skill_manager");
  EXPECT_EQ(warnings[0].fields.value("error", ""), "skills dir gone");
  EXPECT_EQ(logs.events().size(), 1u);
}

}  // namespace
}  // namespace quroui::ai_agent
