#include "quroui_skill/import_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <map>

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
  ASSERT_EQ(run_task(import_skill(f.paths, copied_source)).value().name, "same");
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
  EXPECT_EQ(run_task(import_skills_with_symlink(f.paths, f.dir.path() / "one" / "SKILL.md"))
                .value()
                .names,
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

// The library holds copies of alpha and beta with a file of the user's
// each, and alpha is exported to another tool's folder.
struct LibraryWithExport : ImportFixture {
  fs::path exported = dir.path() / "home" / ".claude" / "skills";
  LibraryWithExport() {
    for (const char* name : {"alpha", "beta"}) {
      const fs::path source = dir.path() / "downloads" / name;
      write_import_skill(source, name);
      EXPECT_EQ(run_task(import_skill(paths, source)).value().name, name);
      std::ofstream(paths.user_skills_dir / name / "mine.txt") << "work of " << name;
    }
    EXPECT_TRUE(run_task(export_skill_with_symlink(paths.user_skills_dir / "alpha", exported)));
  }
  void expect_library_whole(const std::string& label) const {
    for (const char* name : {"alpha", "beta"}) {
      const fs::path skill = paths.user_skills_dir / name;
      EXPECT_FALSE(fs::is_symlink(skill)) << label << " " << name;
      EXPECT_TRUE(fs::is_regular_file(skill / "SKILL.md")) << label << " " << name;
      std::ifstream in(skill / "mine.txt");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, std::string("work of ") + name) << label;
    }
  }
};

TEST(SkillImport, SourcesThatAreTheLibrarysOwnSkillsAreRefusedAndLoseNothing) {
  struct Case {
    const char* label;
    bool copy;
    fs::path (*source)(const LibraryWithExport&);
    const char* message_start;
  };
  const Case cases[] = {
      {"the library folder", false,
       [](const LibraryWithExport& f) { return f.paths.user_skills_dir; },
       "Invalid skill path: Source is the skill's own entry in the library: "},
      {"a skill of the library", false,
       [](const LibraryWithExport& f) { return f.paths.user_skills_dir / "alpha"; },
       "Invalid skill path: Source is the skill's own entry in the library: "},
      {"the export folder", false, [](const LibraryWithExport& f) { return f.exported; },
       "Invalid skill path: Source is the skill's own folder in the library: "},
      {"the exported skill", false, [](const LibraryWithExport& f) { return f.exported / "alpha"; },
       "Invalid skill path: Source is the skill's own folder in the library: "},
      {"the exported SKILL.md", false,
       [](const LibraryWithExport& f) { return f.exported / "alpha" / "SKILL.md"; },
       "Invalid skill path: Source is the skill's own folder in the library: "},
      {"a copy of a library skill", true,
       [](const LibraryWithExport& f) { return f.paths.user_skills_dir / "alpha"; },
       "Invalid skill path: Cannot copy a skill onto itself: "},
      {"a copy of the exported skill", true,
       [](const LibraryWithExport& f) { return f.exported / "alpha"; },
       "Invalid skill path: Cannot copy a skill onto itself: "},
  };
  for (const auto& c : cases) {
    LibraryWithExport f;
    const fs::path source = c.source(f);
    std::string message;
    if (c.copy) {
      auto r = run_task(import_skill(f.paths, source));
      ASSERT_FALSE(r) << c.label;
      message = r.error().message();
      EXPECT_EQ(r.error().kind(), extension::ExtensionError::Kind::InvalidSkillPath) << c.label;
    } else {
      auto r = run_task(import_skills_with_symlink(f.paths, source));
      ASSERT_FALSE(r) << c.label;
      message = r.error().message();
      EXPECT_EQ(r.error().kind(), extension::ExtensionError::Kind::InvalidSkillPath) << c.label;
    }
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.label << ": " << message;
    f.expect_library_whole(c.label);
    EXPECT_EQ(fs::read_symlink(f.exported / "alpha"), f.paths.user_skills_dir / "alpha");
    EXPECT_FALSE(fs::exists(f.paths.user_skills_dir / ".import-tmp")) << c.label;
  }
}

TEST(SkillImport, RelinkingTheSameFolderKeepsTheLinkAndAFailedCopyKeepsWhatWasThere) {
  ImportFixture f;
  const fs::path linked = f.dir.path() / "linked";
  write_import_skill(linked, "same");
  ASSERT_TRUE(run_task(import_skill_with_symlink(f.paths, linked)));
  const fs::path via = f.dir.path() / "via";
  fs::create_directory_symlink(linked, via);
  ASSERT_EQ(run_task(import_skills_with_symlink(f.paths, via)).value().names,
            std::vector<std::string>{"same"});
  EXPECT_EQ(fs::read_symlink(f.paths.user_skills_dir / "same"), linked);

  // The copy fails on a file it cannot copy (its place in the staging
  // folder, longer than its source's, passes the system's path limit); the
  // link stays as it was.
  const fs::path broken = f.dir.path() / "broken";
  write_import_skill(broken, "same");
  const std::size_t longest = PATH_MAX - 6;
  fs::path deep = broken;
  while (deep.native().size() + 1 + 255 < longest) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  std::ofstream(deep / std::string(longest - deep.native().size() - 1, 'f')) << "x";
  ASSERT_TRUE(fs::is_regular_file(deep / std::string(longest - deep.native().size() - 1, 'f')));
  ASSERT_FALSE(run_task(import_skill(f.paths, broken)));
  EXPECT_EQ(fs::read_symlink(f.paths.user_skills_dir / "same"), linked);
  EXPECT_FALSE(fs::exists(f.paths.user_skills_dir / ".import-tmp"));

  // A copy of the folder the link leads to takes the link's place.
  ASSERT_EQ(run_task(import_skill(f.paths, linked)).value().name, "same");
  EXPECT_FALSE(fs::is_symlink(f.paths.user_skills_dir / "same"));
  EXPECT_TRUE(fs::is_regular_file(f.paths.user_skills_dir / "same" / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(linked / "SKILL.md"));
}

TEST(SkillImport, CopiedLinksStayInsideTheSkill) {
  ImportFixture f;
  const fs::path outside = f.dir.path() / "home" / ".ssh";
  fs::create_directories(outside);
  std::ofstream(outside / "config") << "Host secret";
  const fs::path source = f.dir.path() / "downloaded";
  write_import_skill(source, "dl");
  fs::create_directories(source / "docs");
  std::ofstream(source / "docs" / "guide.md") << "guide";
  fs::create_symlink(outside / "config", source / "notes");
  fs::create_directory_symlink(outside, source / "keys");
  fs::create_symlink(fs::path("..") / "SKILL.md", source / "docs" / "up");
  fs::create_symlink(
      f.dir.path() / ".." / fs::path(f.dir.path()).filename() / "downloaded" / "docs" / "guide.md",
      source / "guide-link");
  fs::create_directory_symlink(source / "docs", source / "docs-link");

  fs::create_symlink(f.dir.path() / "missing", source / "docs" / "dangling");

  auto copied = run_task(import_skill(f.paths, source));
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->name, "dl");
  const fs::path copy = f.paths.user_skills_dir / "dl";
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "notes")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "keys")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "docs" / "dangling")));
  // Each entry left out is answered, with its place in the skill and why;
  // the links kept are not.
  std::map<fs::path, std::string> skipped;
  for (const auto& entry : copied->skipped) {
    EXPECT_TRUE(skipped.emplace(entry.path, entry.reason).second) << entry.path;
  }
  EXPECT_EQ(skipped,
            (std::map<fs::path, std::string>{
                {"notes", "link leads outside the skill"},
                {"keys", "link leads outside the skill"},
                {fs::path("docs") / "dangling", "link leads to neither a file nor a directory"},
            }));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy / "docs" / "up")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy / "guide-link")));
  // A link to a folder of the skill leads into the copy, not back to the
  // download.
  ASSERT_TRUE(fs::is_symlink(copy / "docs-link"));
  EXPECT_EQ(fs::read_symlink(copy / "docs-link"), fs::path("docs"));
  EXPECT_EQ(fs::canonical(copy / "docs-link"), fs::canonical(copy / "docs"));
}

TEST(SkillExport, NeverOntoOrIntoTheSkillItself) {
  LibraryWithExport f;
  // The export link named as the skill: it would point at itself.
  auto onto_link = run_task(export_skill_with_symlink(f.exported / "alpha", f.exported));
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(onto_link.error().message(), "Invalid skill path: Export target is the skill itself: " +
                                             (f.exported / "alpha").string());
  EXPECT_EQ(fs::read_symlink(f.exported / "alpha"), f.paths.user_skills_dir / "alpha");

  auto inside = run_task(
      export_skill_with_symlink(f.paths.user_skills_dir / "alpha", f.exported / "alpha" / "sub"));
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().message().starts_with(
      "Invalid skill path: Export target lies inside the skill: "));
  EXPECT_FALSE(fs::exists(f.paths.user_skills_dir / "alpha" / "sub"));
  f.expect_library_whole("export");
}

}  // namespace
}  // namespace quroui::skill
