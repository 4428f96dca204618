#include "quroui_skill/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/testing.h"
#include "quroui_skill/listing_test_support.h"
#include "quroui_skill/skill_files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;

using testing::set_listed_mtime;
using testing::write_listed_skill;

struct ListingFixture {
  testkit::TempDir dir;
  testkit::ScopedEnv no_catalog{"PELLIX_VANTREL_CATALOG_URL", std::nullopt};
  testkit::ScopedEnv no_builtin{"QUROUI_BUILTIN_SKILLS_PATH", std::nullopt};
  extension::SkillPaths paths = extension::resolve_skill_paths(dir.path() / "app", dir.path());
};

// A name two skills share: the agent is handed the skill the list shows.
TEST(SkillListing, TheAgentGetsTheSkillTheListShows) {
  ListingFixture f;
  const fs::path builtin = f.paths.builtin_skills_dir;
  write_listed_skill(builtin / "pdf", "pdf", "built-in");
  write_listed_skill(f.paths.user_skills_dir / "pdf", "pdf", "the user's own");
  write_listed_skill(builtin / "vantrel" / "docx", "docx", "cached");
  write_listed_skill(builtin / "auto-inject" / "docx", "docx", "injected");
  write_listed_skill(builtin / "docx", "docx", "built-in");

  const auto listed = base::testing::run_task(list_available_skills(f.paths));
  auto given = extension::materialize_skills_for_agent(f.paths, "agent", {"pdf", "docx"});
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 2u);
  for (const auto& skill : *given) {
    const auto shown = std::find_if(listed.begin(), listed.end(),
                                    [&](const SkillListItem& i) { return i.name == skill.name; });
    ASSERT_NE(shown, listed.end()) << skill.name;
    const fs::path shown_dir =
        shown->is_custom ? fs::path(shown->location) : fs::path(shown->location).parent_path();
    EXPECT_EQ(skill.source_dir, shown_dir) << skill.name;
  }
}

TEST(SkillListing, MergesSourcesByPrecedenceAndOrdersCustomNewestFirst) {
  ListingFixture f;
  const fs::path builtin = f.paths.builtin_skills_dir;
  write_listed_skill(builtin / "alpha", "alpha", "plain builtin");
  write_listed_skill(builtin / "shared", "shared", "plain builtin");
  write_listed_skill(builtin / "vantrel", "vantrel-self");  // the cache root is no skill
  write_listed_skill(builtin / "vantrel" / "shared", "shared", "cached");
  write_listed_skill(builtin / "vantrel" / "cached-only", "cached-only", "cached");
  write_listed_skill(builtin / "auto-inject" / "shared", "shared", "injected");
  write_listed_skill(builtin / "custom-wins", "custom-wins", "plain builtin");
  write_listed_skill(f.paths.user_skills_dir / "old", "custom-wins", "custom old");
  write_listed_skill(f.paths.user_skills_dir / "new", "newest", "custom new");
  write_listed_skill(f.paths.user_skills_dir / "twin", "custom-wins", "custom twin");
  set_listed_mtime(f.paths.user_skills_dir / "old", 1000);
  set_listed_mtime(f.paths.user_skills_dir / "twin", 1500);
  set_listed_mtime(f.paths.user_skills_dir / "new", 2000);

  auto listed = base::testing::run_task(list_available_skills(f.paths));
  std::vector<std::string> seen;
  for (const auto& item : listed) seen.push_back(item.name + "|" + item.description);
  EXPECT_EQ(seen, (std::vector<std::string>{"newest|custom new", "custom-wins|custom twin",
                                            "custom-wins|custom old", "alpha|plain builtin",
                                            "cached-only|cached", "shared|injected"}));
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_TRUE(listed[0].is_custom);
  EXPECT_EQ(listed[0].source, SkillSource::Custom);
  EXPECT_EQ(listed[0].location, skill_path_text(f.paths.user_skills_dir / "new"));
  EXPECT_FALSE(listed[0].relative_location);
  EXPECT_EQ(listed[4].relative_location, "vantrel/cached-only/SKILL.md");
  EXPECT_EQ(listed[5].relative_location, "auto-inject/shared/SKILL.md");
  EXPECT_EQ(listed[5].location, skill_path_text(builtin / "auto-inject" / "shared" / "SKILL.md"));
}

TEST(SkillListing, EmptyWithoutDirectoriesAndLinkedSkillsSortByTheLinksTime) {
  ListingFixture f;
  EXPECT_TRUE(base::testing::run_task(list_available_skills(f.paths)).empty());
  EXPECT_TRUE(base::testing::run_task(list_builtin_auto_skills_synced(f.paths)).empty());

  write_listed_skill(f.dir.path() / "outside" / "linked", "linked");
  write_listed_skill(f.paths.user_skills_dir / "plain", "plain");
  fs::create_symlink(f.dir.path() / "outside" / "linked", f.paths.user_skills_dir / "linked");
  set_listed_mtime(f.dir.path() / "outside" / "linked", 100);
  set_listed_mtime(f.paths.user_skills_dir / "plain", 5000);
  set_listed_mtime(f.paths.user_skills_dir / "linked", 9000);
  auto listed = base::testing::run_task(list_available_skills(f.paths));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "linked");
  EXPECT_EQ(listed[1].name, "plain");
}

TEST(SkillFiles, ReadSkillInfoNamesErrorsAndFallbacks) {
  testkit::TempDir dir;
  write_listed_skill(dir.path() / "named", "given");
  fs::create_directories(dir.path() / "nameless");
  std::ofstream(dir.path() / "nameless" / "SKILL.md") << "---\ndescription: d\n---\n";
  fs::create_directories(dir.path() / "bare");
  std::ofstream(dir.path() / "bare" / "SKILL.md") << "no front matter";

  EXPECT_EQ(read_skill_info_now(dir.path() / "named")->name, "given");
  EXPECT_EQ(read_skill_info_now(dir.path() / "nameless")->name, "nameless");
  EXPECT_EQ(read_skill_info_now(dir.path() / "nameless" / "SKILL.md")->name, "SKILL.md");
  EXPECT_EQ(read_skill_info_now(dir.path() / "missing").error().message(),
            "Skill not found: " + (dir.path() / "missing").string());
  EXPECT_EQ(
      read_skill_info_now(dir.path() / "bare").error().message(),
      "Invalid skill path: No valid frontmatter in " + (dir.path() / "bare" / "SKILL.md").string());
  EXPECT_EQ(read_file_or_empty_now(dir.path() / "missing").value(), "");
  EXPECT_EQ(skill_modified_time(dir.path() / "missing"), std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace quroui::skill
