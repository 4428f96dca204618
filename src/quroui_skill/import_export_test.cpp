#include "quroui_skill/import_export.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using base::testing::run_task;

void write_import_skill(const fs::path& dir, std::string_view name) {
  fs::create_directories(dir);
  std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: d\n---\n";
}

struct ImportFixture {
  testkit::TempDir dir;
  testkit::ScopedEnv no_builtin{"QUROUI_BUILTIN_SKILLS_PATH", std::nullopt};
  extension::SkillPaths paths = extension::resolve_skill_paths(dir.path() / "app", dir.path());
};

TEST(SkillImport, CopyOverAnEarlierLinkNeverWritesThroughIt) {
  ImportFixture f;
  const fs::path linked_source = f.dir.path() / "linked";
  write_import_skill(linked_source, "same");
  ASSERT_EQ(run_task(import_skill_with_symlink(f.paths, linked_source)).value(), "same");
  EXPECT_TRUE(fs::is_symlink(f.paths.user_skills_dir / "same"));

  const fs::path copied_source = f.dir.path() / "copied";
  write_import_skill(copied_source, "same");
  std::ofstream(copied_source / "extra.txt") << "new";
  ASSERT_EQ(run_task(import_skill(f.paths, copied_source)).value(), "same");
  EXPECT_FALSE(fs::is_symlink(f.paths.user_skills_dir / "same"));
  EXPECT_TRUE(fs::exists(f.paths.user_skills_dir / "same" / "extra.txt"));
  EXPECT_FALSE(fs::exists(linked_source / "extra.txt"));

  // A link import over the copy replaces the copy by a link.
  ASSERT_TRUE(run_task(import_skill_with_symlink(f.paths, linked_source)));
  EXPECT_EQ(fs::read_symlink(f.paths.user_skills_dir / "same"), linked_source);
}

TEST(SkillImport, RefusedNamesAndSourcesChangeNothing) {
  ImportFixture f;
  struct Case {
    const char* label;
    std::string front_matter_name;
    std::string expected;
  };
  const Case cases[] = {
      {"slash", "a/b", "Path traversal detected: a/b"},
      {"dots", "..", "Path traversal detected: .."},
      {"backslash", "a\\b", "Path traversal detected: a\\b"},
  };
  for (const auto& c : cases) {
    const fs::path source = f.dir.path() / "bad";
    write_import_skill(source, c.front_matter_name);
    EXPECT_EQ(run_task(import_skill(f.paths, source)).error().message(), c.expected) << c.label;
    EXPECT_EQ(run_task(import_skills_with_symlink(f.paths, source)).error().message(), c.expected)
        << c.label;
  }
  EXPECT_FALSE(fs::exists(f.paths.user_skills_dir));
  std::ofstream(f.dir.path() / "notes.txt") << "x";
  EXPECT_EQ(
      run_task(import_skills_with_symlink(f.paths, f.dir.path() / "notes.txt")).error().message(),
      "Invalid skill path: Expected a skill directory, parent directory, SKILL.md, or zip "
      "archive: " +
          (f.dir.path() / "notes.txt").string());
  fs::create_directories(f.dir.path() / "empty-parent");
  EXPECT_EQ(run_task(import_skills_with_symlink(f.paths, f.dir.path() / "empty-parent"))
                .error()
                .message(),
            "Invalid skill path: No skill directories found in " +
                (f.dir.path() / "empty-parent").string());
}

TEST(SkillImport, SkillFileStandsForItsDirectoryAndNestedSkillsAreOuterOnly) {
  ImportFixture f;
  write_import_skill(f.dir.path() / "one", "one");
  EXPECT_EQ(
      run_task(import_skills_with_symlink(f.paths, f.dir.path() / "one" / "SKILL.md")).value(),
      std::vector<std::string>{"one"});
  EXPECT_EQ(fs::read_symlink(f.paths.user_skills_dir / "one"), f.dir.path() / "one");

  write_import_skill(f.dir.path() / "tree" / "outer", "outer");
  write_import_skill(f.dir.path() / "tree" / "outer" / "inner", "inner");
  write_import_skill(f.dir.path() / "tree" / "deep" / "x" / "second", "second");
  fs::create_directory_symlink(f.dir.path() / "tree", f.dir.path() / "tree" / "deep" / "loop");
  auto found = collect_skill_dirs_recursive(f.dir.path() / "tree");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<fs::path>{f.dir.path() / "tree" / "deep" / "x" / "second",
                                           f.dir.path() / "tree" / "outer"}));
}

TEST(SkillExport, LinksReplaceLinksButNeverARealDirectory) {
  ImportFixture f;
  const fs::path skill = f.dir.path() / "mine";
  write_import_skill(skill, "mine");
  const fs::path target = f.dir.path() / "home" / ".claude" / "skills";
  ASSERT_TRUE(run_task(export_skill_with_symlink(skill, target)));
  EXPECT_EQ(fs::read_symlink(target / "mine"), skill);
  ASSERT_TRUE(run_task(export_skill_with_symlink(skill, target)));  // over its own link

  const fs::path other = f.dir.path() / "other-target";
  write_import_skill(other / "mine", "theirs");
  auto refused = run_task(export_skill_with_symlink(skill, other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Invalid skill path: target exists and is not a link: " + (other / "mine").string());
  EXPECT_TRUE(fs::is_regular_file(other / "mine" / "SKILL.md"));
  EXPECT_FALSE(fs::is_symlink(other / "mine"));
}

}  // namespace
}  // namespace quroui::skill
