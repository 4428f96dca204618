#include "quroui_conversation/skill_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/testing.h"
#include "support/temp_dir.h"

namespace quroui::conversation {
namespace skill_resolver_test {

namespace fs = std::filesystem;

using base::testing::LogCapture;
using base::testing::run_task;
using extension::BuiltinAutoSkillItem;
using extension::ExtensionError;
using extension::SkillPaths;

using Listing = std::expected<std::vector<BuiltinAutoSkillItem>, ExtensionError>;

base::Task<Listing> unsorted_listing(SkillPaths) {
  std::vector<BuiltinAutoSkillItem> items;
  for (const char* name : {"b", "Z", "a", "b", "ab"}) items.push_back({name, "d", "loc"});
  co_return items;
}

base::Task<Listing> failing_listing(SkillPaths) {
  co_return std::unexpected(ExtensionError::io(std::make_error_code(std::errc::io_error)));
}

void make_skill(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "SKILL.md") << "---\nname: " << dir.filename().string()
                                  << "\ndescription: d\n---\n";
}

class SkillResolverTest : public ::testing::Test {
 protected:
  SkillResolverTest() {
    paths.data_dir = dir.path();
    paths.user_skills_dir = dir / "skills";
    paths.cron_skills_dir = dir / "cron/skills";
    paths.builtin_skills_dir = dir / "builtin-skills";
  }
  std::shared_ptr<const SkillPaths> shared() const {
    return std::make_shared<const SkillPaths>(paths);
  }
  std::vector<std::string> resolved_names(const std::vector<ResolvedAgentSkill>& skills) {
    std::vector<std::string> names;
    for (const auto& s : skills) names.push_back(s.name);
    return names;
  }

  testkit::TempDir dir;
  SkillPaths paths;
};

TEST_F(SkillResolverTest, AutoInjectNamesAreSortedByByteWithDuplicatesKept) {
  ExtensionSkillResolver resolver(shared(), unsorted_listing);
  EXPECT_EQ(run_task(resolver.auto_inject_names()),
            (std::vector<std::string>{"Z", "a", "ab", "b", "b"}));
}

TEST_F(SkillResolverTest, AutoInjectNamesComeFromTheStoreByDefault) {
  make_skill(paths.builtin_skills_dir / "auto-inject" / "writer");
  make_skill(paths.builtin_skills_dir / "auto-inject" / "Reader");
  make_skill(paths.builtin_skills_dir / "not-injected");
  ExtensionSkillResolver resolver(shared());
  EXPECT_EQ(run_task(resolver.auto_inject_names()), (std::vector<std::string>{"Reader", "writer"}));
}

TEST_F(SkillResolverTest, FailedListingIsLoggedAndAnswersNoNames) {
  LogCapture logs;
  ExtensionSkillResolver resolver(shared(), failing_listing);
  EXPECT_TRUE(run_task(resolver.auto_inject_names()).empty());
  auto warned = logs.with_message(
      "auto_inject_names: list_builtin_auto_skills failed, falling back to empty");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "quroui_conversation::skill_resolver");
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].fields["error"], "Input/output error (os error " + std::to_string(EIO) + ")");
}

TEST_F(SkillResolverTest, ResolvesExistingNamesSortedAndSkipsTheRest) {
  for (const char* name : {"a", "b", "Zed"}) make_skill(paths.user_skills_dir / name);
  ExtensionSkillResolver resolver(shared());
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"", "b", "a"}, {"a", "b"}},
      {{"b", "a", "b"}, {"a", "b", "b"}},
      {{"a", "Zed"}, {"Zed", "a"}},
      {{"missing", "a"}, {"a"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto resolved = run_task(resolver.resolve_skills(c.names));
    EXPECT_EQ(resolved_names(resolved), c.expected);
    for (const auto& s : resolved) EXPECT_EQ(s.source_dir, paths.user_skills_dir / s.name);
    // Only the unknown name is worth a line; an empty one is skipped silently.
    const bool asked_missing = std::ranges::count(c.names, "missing") > 0;
    EXPECT_EQ(logs.events().size(), asked_missing ? 1u : 0u);
  }
}

TEST_F(SkillResolverTest, NamesThatCouldLeaveTheStoreAreWarnedOneByOne) {
  // Each of them would name an existing directory if it were joined.
  make_skill(paths.user_skills_dir / "x" / "y");
  make_skill(dir / "escaped");
  LogCapture logs;
  ExtensionSkillResolver resolver(shared());
  auto resolved = run_task(resolver.resolve_skills({"x/y", "..", "..\\..", "x\\y", "a..b"}));
  EXPECT_TRUE(resolved.empty());
  auto warned = logs.with_message("skipping skill with invalid name");
  ASSERT_EQ(warned.size(), 5u);
  EXPECT_EQ(warned[0].target, "quroui_extension::skill_service");
  EXPECT_EQ(warned[0].fields["skill"], "x/y");
  EXPECT_EQ(warned[1].fields["skill"], "..");
  EXPECT_EQ(warned[4].fields["skill"], "a..b");
}

TEST_F(SkillResolverTest, SourcePrecedenceDecidesTheDirectory) {
  make_skill(paths.builtin_skills_dir / "shared");
  make_skill(paths.user_skills_dir / "shared");
  make_skill(paths.builtin_skills_dir / "auto-inject" / "injected");
  make_skill(paths.cron_skills_dir / "scheduled");
  ExtensionSkillResolver resolver(shared());
  auto resolved = run_task(resolver.resolve_skills({"shared", "injected", "scheduled"}));
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_EQ(resolved[0], (ResolvedAgentSkill{
                             "injected", paths.builtin_skills_dir / "auto-inject" / "injected"}));
  EXPECT_EQ(resolved[1], (ResolvedAgentSkill{"scheduled", paths.cron_skills_dir / "scheduled"}));
  // The user's own copy of a name a built-in also has, as the skill list shows it.
  EXPECT_EQ(resolved[2], (ResolvedAgentSkill{"shared", paths.user_skills_dir / "shared"}));
}

TEST_F(SkillResolverTest, LinksResolvedSkillsAndCountsOnlyNewEntries) {
  for (const char* name : {"a", "b", "c"}) make_skill(paths.user_skills_dir / name);
  ExtensionSkillResolver resolver(shared());
  auto skills = run_task(resolver.resolve_skills({"c", "a", "b"}));
  const fs::path ws = dir / "ws";
  EXPECT_EQ(run_task(resolver.link_workspace_skills(ws, {}, skills)), 0u);
  EXPECT_EQ(run_task(resolver.link_workspace_skills(ws, {".claude/skills"}, {})), 0u);
  EXPECT_FALSE(fs::exists(ws));

  EXPECT_EQ(
      run_task(resolver.link_workspace_skills(ws, {".claude/skills", ".gemini/skills"}, skills)),
      6u);
  EXPECT_EQ(fs::read_symlink(ws / ".gemini/skills/b"), paths.user_skills_dir / "b");
  EXPECT_EQ(
      run_task(resolver.link_workspace_skills(ws, {".claude/skills", ".gemini/skills"}, skills)),
      0u);
}

TEST_F(SkillResolverTest, DirectoryThatCannotBeCreatedAnswersZeroButKeepsEarlierLinks) {
  make_skill(paths.user_skills_dir / "a");
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  std::ofstream(ws / "blocked") << "a file, not a directory";
  LogCapture logs;
  ExtensionSkillResolver resolver(shared());
  auto skills = run_task(resolver.resolve_skills({"a"}));
  EXPECT_EQ(
      run_task(resolver.link_workspace_skills(ws, {".claude/skills", "blocked/skills"}, skills)),
      0u);
  EXPECT_TRUE(fs::is_symlink(ws / ".claude/skills/a"));
  auto warned = logs.with_message("link_workspace_skills failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "quroui_conversation::skill_resolver");
  EXPECT_EQ(warned[0].fields["workspace"], ws.string());
  EXPECT_EQ(warned[0].fields["error"],
            "Not a directory (os error " + std::to_string(ENOTDIR) + ")");
}

}  // namespace skill_resolver_test
}  // namespace quroui::conversation
