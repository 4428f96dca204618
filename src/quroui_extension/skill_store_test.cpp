#include "quroui_extension/skill_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "base/testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace skill_store_test {

namespace fs = std::filesystem;

using base::testing::LogCapture;
using base::testing::run_task;
using testkit::ScopedEnv;
using testkit::TempDir;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A skill directory with a SKILL.md.
void make_skill(const fs::path& dir, std::string_view name, std::string_view description) {
  write_file(dir / "SKILL.md", "---\nname: " + std::string(name) +
                                   "\ndescription: " + std::string(description) + "\n---\nbody\n");
}

// A symlink maker that always fails as the file system would.
std::error_code refuse_links(const fs::path&, const fs::path&) {
  return std::error_code(EPERM, std::system_category());
}

// Runs link_workspace_skills to completion.
std::expected<std::size_t, ExtensionError> link(const fs::path& workspace,
                                                std::vector<std::string> dirs,
                                                std::vector<ResolvedAgentSkill> skills,
                                                SymlinkMaker maker = system_symlink_maker()) {
  return run_task(
      link_workspace_skills(workspace, std::move(dirs), std::move(skills), std::move(maker)));
}

TEST(SkillStoreNames, ValidateFilenameRefusesEveryWayOutOfADirectory) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"skill", true}, {".hidden", true}, {"with space", true}, {".", true},     {"", false},
      {"a/b", false},  {"..", false},     {"a..b", false},      {"a\\b", false}, {"/abs", false},
  };
  for (const auto& c : cases) {
    auto r = validate_filename(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << "name: " << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ExtensionError::Kind::PathTraversal);
      EXPECT_EQ(r.error().message(), "Path traversal detected: " + c.name);
    }
  }
}

TEST(SkillStorePaths, BuiltinDirectoryComesFromTheEnvironmentOnlyWhenSetAndNotEmpty) {
  struct Case {
    std::optional<std::string> env;
    fs::path builtin;
  };
  const Case cases[] = {
      {std::nullopt, "/data/builtin-skills"}, {"", "/data/builtin-skills"},
      {"/opt/skills", "/opt/skills"},         {" rel ", " rel "},  // verbatim, untrimmed
      {"\xff\xfe", "/data/builtin-skills"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUROUI_BUILTIN_SKILLS_PATH", c.env);
    auto paths = resolve_skill_paths("/app", "/data");
    EXPECT_EQ(paths.builtin_skills_dir, c.builtin) << c.env.value_or("(unset)");
    EXPECT_EQ(paths.user_skills_dir, fs::path("/data/skills"));
    EXPECT_EQ(paths.cron_skills_dir, fs::path("/data/cron/skills"));
    EXPECT_EQ(paths.builtin_rules_dir, fs::path("/app/builtin-rules"));
    EXPECT_EQ(paths.assistant_rules_dir, fs::path("/data/assistant-rules"));
    EXPECT_EQ(paths.assistant_skills_dir, fs::path("/data/assistant-skills"));
  }
}

TEST(SkillStoreLookup, SourcesAreTriedInOrderAndOnlyDirectoriesCount) {
  TempDir dir;
  ScopedEnv env("QUROUI_BUILTIN_SKILLS_PATH", std::nullopt);
  auto paths = resolve_skill_paths(dir / "app", dir.path());
  fs::create_directories(paths.builtin_skills_dir / "both");
  fs::create_directories(paths.user_skills_dir / "both");
  for (const char* group : {"", "auto-inject", "vantrel"})
    fs::create_directories(paths.builtin_skills_dir / group / "grouped");
  fs::create_directories(paths.builtin_skills_dir / "vantrel" / "cached-over-plain");
  fs::create_directories(paths.builtin_skills_dir / "cached-over-plain");
  fs::create_directories(paths.builtin_skills_dir / "auto-inject" / "auto");
  fs::create_directories(paths.builtin_skills_dir / "vantrel" / "cached");
  fs::create_directories(paths.user_skills_dir / "mine");
  fs::create_directories(paths.cron_skills_dir / "job");
  write_file(paths.builtin_skills_dir / "plainfile", "x");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", paths.user_skills_dir / "linked");
  fs::create_directory_symlink(dir / "missing", paths.user_skills_dir / "dangling");

  struct Case {
    std::string name;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      // The user's own skill first, as the listing shows it.
      {"both", paths.user_skills_dir / "both"},
      {"grouped", paths.builtin_skills_dir / "auto-inject" / "grouped"},
      {"cached-over-plain", paths.builtin_skills_dir / "vantrel" / "cached-over-plain"},
      {"auto", paths.builtin_skills_dir / "auto-inject" / "auto"},
      {"cached", paths.builtin_skills_dir / "vantrel" / "cached"},
      {"mine", paths.user_skills_dir / "mine"},
      {"job", paths.cron_skills_dir / "job"},
      {"linked", paths.user_skills_dir / "linked"},
      {"plainfile", std::nullopt},
      {"dangling", std::nullopt},
      {"nowhere", std::nullopt},
  };
  // What is found is what the project-settings scan counts as the server's
  // own when a workspace links to it.
  const auto own_dirs = workspace_skill_dirs(paths);
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_skill_source_path(paths, c.name), c.expected) << c.name;
    if (c.expected) {
      EXPECT_TRUE(std::ranges::any_of(own_dirs, [&](const fs::path& own) {
        return path_is_within(*c.expected, own);
      })) << c.name;
    }
  }
}

TEST(SkillStoreLookup, MaterializeRefusesABadAgentLabelBeforeLookingAnythingUp) {
  LogCapture logs;
  SkillPaths paths;
  auto r = materialize_skills_for_agent(paths, "../x", {"a/b", "missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Path traversal detected: ../x");
  EXPECT_TRUE(logs.events().empty());
}

TEST(SkillStoreFrontmatter, ReadsTheTwoTopLevelKeysAsYaml) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"---\nname: a\ndescription: does a\n---\n", std::pair{"a", "does a"}},
      {"\n  \t---\nname: a\ndescription: d\n---", std::pair{"a", "d"}},
      // Line ends of Windows, and a byte-order mark before the fence.
      {"---\r\nname: a \r\ndescription: d\r\n---\r\n", std::pair{"a", "d"}},
      {"\xEF\xBB\xBF---\nname: bom\ndescription: d\n---\n", std::pair{"bom", "d"}},
      // Block scalars, folded and literal.
      {"---\nname: f\ndescription: >\n  Use this skill\n  when folding.\n---\n",
       std::pair{"f", "Use this skill when folding."}},
      {"---\nname: l\ndescription: |\n  line one\n  line two\n---\n",
       std::pair{"l", "line one\nline two"}},
      // Quotes belong to YAML, not to the name.
      {"---\nname: \"my-skill\"\ndescription: 'it''s quoted'\n---\n",
       std::pair{"my-skill", "it's quoted"}},
      // A nested map's keys are not the skill's own.
      {"---\nname: outer\nmetadata:\n  name: inner\n  description: no\ndescription: d\n---",
       std::pair{"outer", "d"}},
      {"---\nmetadata:\n  name: inner\ndescription: d\n---", std::pair{"", "d"}},
      {"---\nbase: &b shared text\nname: anchored\ndescription: *b\n---",
       std::pair{"anchored", "shared text"}},
      // A value holding "---" does not end the block.
      {"---\nname: dash\ndescription: before---after\n---", std::pair{"dash", "before---after"}},
      // Not YAML (an unquoted ": "): read line by line.
      {"---\nname: loose\ndescription: Use when: you need it\n---",
       std::pair{"loose", "Use when: you need it"}},
      {"---\nname:\ndescription: d\n---", std::pair{"", "d"}},
      {"---\nname: [a, b]\ndescription: d\n---", std::pair{"", "d"}},
      {"---\nname: only\n---", std::nullopt},
      {"---\nname: a\ndescription:   \n---", std::nullopt},
      {"---\nname: a\ndescription:\n  nested: map\n---", std::nullopt},
      {"---\n- a list\n---", std::nullopt},
      {"text\n---\ndescription: d\n---", std::nullopt},
      {"---\ndescription: never closed\n", std::nullopt},
      {"--", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_frontmatter_fields(c.text);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->name, c.expected->first) << c.text;
      EXPECT_EQ(r->description, c.expected->second) << c.text;
    }
  }
}

TEST(SkillStoreScan, ListsUsableSkillDirectoriesSortedByName) {
  TempDir dir;
  LogCapture logs;
  const fs::path root = dir / "skills";
  make_skill(root / "zeta", "", "named by its directory");
  make_skill(root / "one", "same", "first");
  make_skill(root / "two", "same", "second");
  fs::create_directories(root / "no-skill-md");
  write_file(root / "loose.txt", "x");
  write_file(root / "nodesc" / "SKILL.md", "---\nname: nodesc\n---\n");
  write_file(root / "binary" / "SKILL.md", "---\nname: \xff\ndescription: d\n---\n");
  // A FIFO nobody writes to: skipped, never waited on.
  fs::create_directories(root / "pipe");
  ASSERT_EQ(::mkfifo((root / "pipe" / "SKILL.md").c_str(), 0600), 0);
  make_skill(dir / "outside", "via-link", "linked");
  fs::create_directory_symlink(dir / "outside", root / "link");
  fs::create_directory_symlink(dir / "gone", root / "broken");

  auto r = run_task(scan_skill_dirs(root));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& s : *r) names.push_back(s.name);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "same");
  EXPECT_EQ(names[1], "same");
  EXPECT_EQ(names[2], "via-link");
  EXPECT_EQ(names[3], "zeta");
  EXPECT_EQ((*r)[3].path, (root / "zeta").string());
  EXPECT_EQ((*r)[3].description, "named by its directory");
  auto warned = logs.with_message("failed to read SKILL.md");
  ASSERT_EQ(warned.size(), 2u);
  std::map<std::string, std::string> why;
  for (auto& w : warned) why[w.fields["path"].get<std::string>()] = w.fields["error"];
  EXPECT_EQ(why[(root / "binary" / "SKILL.md").string()], "stream did not contain valid UTF-8");
  EXPECT_EQ(why[(root / "pipe" / "SKILL.md").string()], "not a regular file");
}

TEST(SkillStoreScan, MissingDirectoryIsEmptyAndAFileIsAnError) {
  TempDir dir;
  auto missing = run_task(scan_skill_dirs(dir / "nope"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  write_file(dir / "file", "x");
  auto file = run_task(scan_skill_dirs(dir / "file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ExtensionError::Kind::Io);
  EXPECT_EQ(file.error().raw_os_error(), ENOTDIR);
}

TEST(SkillStoreAutoSkills, ListsAutoInjectAndMarkedCatalogSkillsSortedByName) {
  TempDir dir;
  SkillPaths paths{.builtin_skills_dir = dir / "builtin"};
  const fs::path auto_dir = paths.builtin_skills_dir / "auto-inject";
  const fs::path cache = paths.builtin_skills_dir / "vantrel";
  make_skill(auto_dir / "dir-name", "renamed", "front matter name wins");
  make_skill(auto_dir / "beta", "beta", "b");
  make_skill(paths.builtin_skills_dir / "plain", "plain", "not injected");
  struct Cached {
    std::string dir;
    std::optional<std::string> metadata;
  };
  const Cached cached[] = {
      {"alpha", R"({"auto_inject": true, "other": 1})"},
      {"beta", R"({"auto_inject":true})"},
      {"off", R"({"auto_inject": false})"},
      {"keyless", R"({"version": 2})"},
      {"broken", "{not json"},
      {"stringly", R"({"auto_inject": "true"})"},
      {"bare", std::nullopt},
  };
  for (const auto& c : cached) {
    make_skill(cache / c.dir, c.dir, "cached " + c.dir);
    if (c.metadata) write_file(cache / c.dir / ".pellix-vantrel.json", *c.metadata);
  }

  auto r = run_task(list_builtin_auto_skills(paths));
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<BuiltinAutoSkillItem> expected = {
      {"alpha", "cached alpha", "vantrel/alpha/SKILL.md"},
      {"beta", "b", "auto-inject/beta/SKILL.md"},
      {"beta", "cached beta", "vantrel/beta/SKILL.md"},
      {"renamed", "front matter name wins", "auto-inject/renamed/SKILL.md"},
  };
  EXPECT_EQ(*r, expected);
}

TEST(SkillStoreAutoSkills, NoDirectoriesListNothing) {
  TempDir dir;
  auto r = run_task(list_builtin_auto_skills(SkillPaths{.builtin_skills_dir = dir / "none"}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

class SkillStoreLinkTest : public ::testing::Test {
 protected:
  SkillStoreLinkTest() {
    for (const char* name : {"a", "b", "c"}) {
      make_skill(store / name, name, "skill");
      skills.push_back(ResolvedAgentSkill{name, store / name});
    }
  }
  TempDir dir;
  fs::path store = dir / "store";
  fs::path workspace = dir / "ws";
  std::vector<ResolvedAgentSkill> skills;
};

TEST_F(SkillStoreLinkTest, NothingToLinkCreatesNothing) {
  EXPECT_EQ(link(workspace, {}, skills).value(), 0u);
  EXPECT_EQ(link(workspace, {".claude/skills"}, {}).value(), 0u);
  EXPECT_FALSE(fs::exists(workspace));
}

TEST_F(SkillStoreLinkTest, LinksEverySkillUnderEveryDirectoryOnce) {
  LogCapture logs;
  auto first = link(workspace, {".claude/skills", ".codex/skills"}, skills);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 6u);
  for (const char* d : {".claude/skills", ".codex/skills"}) {
    for (const auto& s : skills) {
      const fs::path entry = workspace / d / s.name;
      ASSERT_TRUE(fs::is_symlink(entry)) << entry;
      EXPECT_EQ(fs::read_symlink(entry), s.source_dir);
    }
  }
  auto linked = logs.with_message("linked workspace skill");
  ASSERT_EQ(linked.size(), 6u);
  EXPECT_EQ(linked[0].level, "debug");
  EXPECT_EQ(linked[0].fields["skill"], "a");
  EXPECT_EQ(linked[0].fields["target"], (workspace / ".claude/skills" / "a").string());

  logs.clear();
  EXPECT_EQ(link(workspace, {".claude/skills", ".codex/skills"}, skills).value(), 0u);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(SkillStoreLinkTest, ExistingEntriesAreLeftAloneAndNotCounted) {
  const fs::path d = workspace / ".claude/skills";
  fs::create_directories(d / "a");
  write_file(d / "a" / "mine.txt", "kept");
  write_file(d / "b", "a file");
  fs::create_directory_symlink(store / "a", d / "c");  // a link to another skill

  EXPECT_EQ(link(workspace, {".claude/skills"}, skills).value(), 0u);
  EXPECT_EQ(read_file(d / "a" / "mine.txt"), "kept");
  EXPECT_EQ(read_file(d / "b"), "a file");
  EXPECT_EQ(fs::read_symlink(d / "c"), store / "a");
}

TEST_F(SkillStoreLinkTest, DanglingLinkAtTheLinkPathIsReportedNotRepaired) {
  LogCapture logs;
  const fs::path d = workspace / ".claude/skills";
  fs::create_directories(d);
  fs::create_directory_symlink(dir / "gone", d / "a");

  EXPECT_EQ(link(workspace, {".claude/skills"}, {skills[0]}).value(), 0u);
  EXPECT_EQ(fs::read_symlink(d / "a"), dir / "gone");
  auto fallback = logs.with_message("create_symlink failed; falling back to copy_dir_recursive");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].fields["raw_os_error"], EEXIST);
  auto failed = logs.with_message("failed to link workspace skill");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "warning");
  EXPECT_EQ(failed[0].target, "quroui_extension::skill_service");
  EXPECT_EQ(failed[0].fields["skill"], "a");
  EXPECT_EQ(failed[0].fields["target"], (d / "a").string());
  EXPECT_EQ(failed[0].fields["error"], "File exists (os error 17)");
}

TEST_F(SkillStoreLinkTest, UnreadableLinkPathIsSkippedWithAWarning) {
  LogCapture logs;
  const fs::path d = workspace / ".claude/skills";
  fs::create_directories(d);
  fs::create_symlink("a", d / "a");  // a loop: stat answers ELOOP

  EXPECT_EQ(link(workspace, {".claude/skills"}, {skills[0], skills[1]}).value(), 1u);
  auto skipped = logs.with_message("skipping skill link: failed to stat target");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["target"], (d / "a").string());
  EXPECT_EQ(skipped[0].fields["error"],
            "Too many levels of symbolic links (os error " + std::to_string(ELOOP) + ")");
  EXPECT_TRUE(fs::is_symlink(d / "b"));
}

TEST_F(SkillStoreLinkTest, DirectoryThatCannotBeCreatedEndsTheCallButKeepsEarlierLinks) {
  write_file(workspace / "blocked", "a file where a directory should be");
  auto r = link(workspace, {".claude/skills", "blocked/skills", ".codex/skills"}, skills);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ExtensionError::Kind::Io);
  EXPECT_TRUE(fs::is_symlink(workspace / ".claude/skills/c"));
  EXPECT_FALSE(fs::exists(workspace / ".codex"));
}

TEST_F(SkillStoreLinkTest, NamesThatLeaveTheDirectoryAreNeverJoined) {
  LogCapture logs;
  EXPECT_EQ(link(workspace, {"d"}, {ResolvedAgentSkill{"../escape", store / "a"}}).value(), 0u);
  EXPECT_FALSE(fs::exists(workspace / "escape"));
  EXPECT_EQ(logs.with_message("skipping skill with invalid name").size(), 1u);
}

TEST_F(SkillStoreLinkTest, RefusedLinksFallBackToAFullCopyThatIsCounted) {
  LogCapture logs;
  write_file(store / "a" / "nested" / "deep" / "run.sh", "#!/bin/sh\n");
  fs::permissions(store / "a" / "nested" / "deep" / "run.sh", fs::perms(0755));

  auto r = link(workspace, {".claude/skills"}, {skills[0], skills[1]}, refuse_links);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 2u);
  const fs::path copy = workspace / ".claude/skills" / "a";
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(read_file(copy / "SKILL.md"), read_file(store / "a" / "SKILL.md"));
  EXPECT_EQ(fs::status(copy / "nested" / "deep" / "run.sh").permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::is_regular_file(workspace / ".claude/skills" / "b" / "SKILL.md"));

  auto fallback = logs.with_message("create_symlink failed; falling back to copy_dir_recursive");
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[0].fields["src"], (store / "a").string());
  EXPECT_EQ(fallback[0].fields["dst"], copy.string());
  EXPECT_EQ(fallback[0].fields["error"], "Operation not permitted (os error 1)");
  EXPECT_EQ(fallback[0].fields["raw_os_error"], EPERM);
}

TEST_F(SkillStoreLinkTest, ALinkJobThatCannotCompleteIsAnIoErrorWithoutANumber) {
  LogCapture logs;
  SymlinkMaker throwing = [](const fs::path&, const fs::path&) -> std::error_code {
    throw std::runtime_error("pool died");
  };
  EXPECT_EQ(link(workspace, {"d"}, {skills[0]}, throwing).value(), 1u);
  auto fallback = logs.with_message("create_symlink failed; falling back to copy_dir_recursive");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].fields["error"], "background task failed");
  EXPECT_FALSE(fallback[0].fields.contains("raw_os_error"));
  EXPECT_TRUE(fs::is_regular_file(workspace / "d" / "a" / "SKILL.md"));
}

TEST(SkillStoreCopy, LinksInsideTheTreeAreNeverDescended) {
  TempDir dir;
  LogCapture logs;
  const fs::path src = dir / "skill";
  make_skill(src, "s", "d");
  write_file(dir / "outside.txt", "outside");
  fs::create_directory_symlink("..", src / "up");              // to its own parent
  fs::create_symlink(dir / "outside.txt", src / "file-link");  // to a file
  fs::create_symlink(dir / "missing", src / "dangling");       // to nothing
  fs::create_directory_symlink(src, src / "self");             // absolute cycle

  auto r = run_task(copy_dir_recursive(src, dir / "copy"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::is_symlink(dir / "copy" / "up"));
  EXPECT_EQ(fs::read_symlink(dir / "copy" / "up"), fs::path(".."));
  EXPECT_EQ(fs::read_symlink(dir / "copy" / "self"), src);
  EXPECT_FALSE(fs::is_symlink(dir / "copy" / "file-link"));
  EXPECT_EQ(read_file(dir / "copy" / "file-link"), "outside");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "copy" / "dangling")));
  auto skipped = logs.with_message(
      "copy_dir_recursive: skipping symbolic link that is neither a file nor a directory");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["path"], (src / "dangling").string());
}

TEST(SkillStoreCopy, FirstFailureEndsTheCopyAndKeepsWhatWasCopied) {
  TempDir dir;
  const fs::path src = dir / "skill";
  write_file(src / "sub" / "kept.txt", "x");
  write_file(src / "sub" / "inner" / "blocked.txt", "y");
  // A folder where the copy would write a file: that file cannot be made.
  fs::create_directories(dir / "copy" / "sub" / "inner" / "blocked.txt");

  auto r = run_task(copy_dir_recursive(src, dir / "copy"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ExtensionError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(dir / "copy" / "sub" / "inner" / "blocked.txt"));
}

TEST(SkillStoreCopy, MissingSourceFailsAfterCreatingTheDestination) {
  TempDir dir;
  auto r = run_task(copy_dir_recursive(dir / "absent", dir / "copy"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), ENOENT);
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(dir / "copy"));
}

}  // namespace skill_store_test
}  // namespace quroui::extension
