#include "quroui_skill/skill_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/testing.h"
#include "quroui_skill/listing_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using base::testing::run_task;
using Names = std::set<std::string, std::less<>>;
using testing::set_listed_mtime;
using testing::write_listed_skill;

// A link at `link` to `target`, put in place by a rename as `ln -sfn` does.
void relink(const fs::path& target, const fs::path& link) {
  const fs::path fresh = link.parent_path() / ".relink";
  fs::create_symlink(target, fresh);
  fs::rename(fresh, link);
}

// What a lookup gives when it reads the listing afresh: of each name, the
// last item of the listing's order.
std::vector<SkillListItem> listed_lookup(const extension::SkillPaths& paths, const Names& names) {
  std::map<std::string, SkillListItem> last;
  for (auto& item : run_task(list_available_skills(paths))) {
    if (names.contains(item.name)) last.insert_or_assign(item.name, item);
  }
  std::vector<SkillListItem> found;
  for (auto& [name, item] : last) found.push_back(std::move(item));
  return found;
}

struct IndexFixture {
  testkit::TempDir dir;
  testkit::ScopedEnv no_catalog{"PELLIX_VANTREL_CATALOG_URL", std::nullopt};
  testkit::ScopedEnv no_builtin{"QUROUI_BUILTIN_SKILLS_PATH", std::nullopt};
  extension::SkillPaths paths = extension::resolve_skill_paths(dir.path() / "app", dir.path());
  fs::path builtin = paths.builtin_skills_dir;
  fs::path user = paths.user_skills_dir;
  fs::path outside = dir.path() / "outside";
};

struct ChangeCase {
  const char* what;
  std::function<void(IndexFixture&)> before;
  std::function<void(IndexFixture&)> change;
};

// Each change, made after the index was read, is in the very next lookup.
TEST(SkillNameIndex, TheLookupAfterAChangeAnswersAsTheListingDoes) {
  const std::vector<ChangeCase> cases = {
      {"a custom skill added", [](IndexFixture& f) { fs::create_directories(f.user); },
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "pdf", "new"); }},
      {"a custom skill's name edited",
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "pdf", "mine"); },
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "docx", "mine"); }},
      {"a custom skill's description edited",
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "pdf", "old"); },
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "pdf", "new"); }},
      {"a SKILL.md saved through a temporary file",
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "pdf", "old"); },
       [](IndexFixture& f) {
         std::ofstream(f.user / "mine" / ".SKILL.md.tmp")
             << "---\nname: pdf\ndescription: saved\n---\n";
         fs::rename(f.user / "mine" / ".SKILL.md.tmp", f.user / "mine" / "SKILL.md");
       }},
      {"a built-in skill's description edited",
       [](IndexFixture& f) { write_listed_skill(f.builtin / "pdf", "pdf", "old"); },
       [](IndexFixture& f) { write_listed_skill(f.builtin / "pdf", "pdf", "new"); }},
      {"a custom skill removed",
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "pdf", "mine"); },
       [](IndexFixture& f) { fs::remove_all(f.user / "mine"); }},
      {"a custom skill's folder renamed",
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "pdf", "mine"); },
       [](IndexFixture& f) { fs::rename(f.user / "mine", f.user / "yours"); }},
      {"the user's skills folder replaced",
       [](IndexFixture& f) { write_listed_skill(f.user / "mine", "pdf", "first"); },
       [](IndexFixture& f) {
         write_listed_skill(f.dir.path() / "skills.new" / "other", "docx", "second");
         fs::rename(f.user, f.dir.path() / "skills.old");
         fs::rename(f.dir.path() / "skills.new", f.user);
       }},
      {"the built-in folder made where there was none", [](IndexFixture&) {},
       [](IndexFixture& f) {
         write_listed_skill(f.builtin / "auto-inject" / "pdf", "pdf", "injected");
       }},
      {"a linked skill folder pointed elsewhere",
       [](IndexFixture& f) {
         write_listed_skill(f.outside / "one", "pdf", "one");
         write_listed_skill(f.outside / "two", "pdf", "two");
         fs::create_directories(f.user);
         fs::create_directory_symlink(f.outside / "one", f.user / "linked");
       },
       [](IndexFixture& f) { relink(f.outside / "two", f.user / "linked"); }},
      {"a linked skill folder's SKILL.md edited where it lies",
       [](IndexFixture& f) {
         write_listed_skill(f.outside / "one", "pdf", "old");
         fs::create_directories(f.user);
         fs::create_directory_symlink(f.outside / "one", f.user / "linked");
       },
       [](IndexFixture& f) { write_listed_skill(f.outside / "one", "pdf", "new"); }},
      {"a linked SKILL.md's target edited",
       [](IndexFixture& f) {
         write_listed_skill(f.outside / "one", "pdf", "old");
         fs::create_directories(f.user / "mine");
         fs::create_symlink(f.outside / "one" / "SKILL.md", f.user / "mine" / "SKILL.md");
       },
       [](IndexFixture& f) { write_listed_skill(f.outside / "one", "pdf", "new"); }},
      {"a folder above a linked skill's target renamed and replaced",
       [](IndexFixture& f) {
         write_listed_skill(f.outside / "gen" / "pdf", "pdf", "old");
         fs::create_directories(f.user);
         fs::create_directory_symlink(f.outside / "gen" / "pdf", f.user / "linked");
       },
       [](IndexFixture& f) {
         fs::rename(f.outside / "gen", f.outside / "gen.old");
         write_listed_skill(f.outside / "gen" / "pdf", "pdf", "new");
       }},
      {"a link on the way to a linked skill switched (ln -sfn)",
       [](IndexFixture& f) {
         write_listed_skill(f.outside / "gen1" / "pdf", "pdf", "one");
         write_listed_skill(f.outside / "gen2" / "pdf", "pdf", "two");
         fs::create_directory_symlink("gen1", f.outside / "current");
         fs::create_directories(f.user);
         fs::create_directory_symlink((f.outside / "current" / "pdf").lexically_relative(f.user),
                                      f.user / "linked");
       },
       [](IndexFixture& f) { relink("gen2", f.outside / "current"); }},
      {"a link on the way to a linked skill removed and made again",
       [](IndexFixture& f) {
         write_listed_skill(f.outside / "gen1" / "pdf", "pdf", "one");
         write_listed_skill(f.outside / "gen2" / "pdf", "pdf", "two");
         fs::create_directory_symlink(f.outside / "gen1", f.outside / "current");
         fs::create_directories(f.user);
         fs::create_directory_symlink(f.outside / "current" / "pdf", f.user / "linked");
       },
       [](IndexFixture& f) {
         fs::remove(f.outside / "current");
         fs::create_directory_symlink(f.outside / "gen2", f.outside / "current");
       }},
      {"a link on the way to a linked SKILL.md switched",
       [](IndexFixture& f) {
         write_listed_skill(f.outside / "gen1" / "pdf", "pdf", "one");
         write_listed_skill(f.outside / "gen2" / "pdf", "pdf", "two");
         fs::create_directory_symlink("gen1", f.outside / "current");
         fs::create_directories(f.user / "mine");
         fs::create_symlink(f.outside / "current" / "pdf" / "SKILL.md",
                            f.user / "mine" / "SKILL.md");
       },
       [](IndexFixture& f) { relink("gen2", f.outside / "current"); }},
      {"a custom skill hiding a built-in one removed",
       [](IndexFixture& f) {
         write_listed_skill(f.builtin / "pdf", "pdf", "built-in");
         write_listed_skill(f.user / "mine", "pdf", "custom");
       },
       [](IndexFixture& f) { fs::remove_all(f.user / "mine"); }},
      {"an auto-injected skill added over a cached and a plain built-in one",
       [](IndexFixture& f) {
         write_listed_skill(f.builtin / "pdf", "pdf", "plain");
         write_listed_skill(f.builtin / "vantrel" / "pdf", "pdf", "cached");
       },
       [](IndexFixture& f) {
         write_listed_skill(f.builtin / "auto-inject" / "pdf", "pdf", "injected");
       }},
      {"the older of two custom skills of one name touched",
       [](IndexFixture& f) {
         write_listed_skill(f.user / "a", "pdf", "a");
         write_listed_skill(f.user / "b", "pdf", "b");
         set_listed_mtime(f.user / "a", 1000);
         set_listed_mtime(f.user / "b", 2000);
       },
       [](IndexFixture& f) { set_listed_mtime(f.user / "a", 3000); }},
  };
  const Names names = {"pdf", "docx"};
  for (const auto& c : cases) {
    IndexFixture f;
    c.before(f);
    SkillNameIndex index(f.paths);
    const auto first = run_task(index.find(names));
    EXPECT_EQ(first, listed_lookup(f.paths, names)) << c.what;
    // Asked again, nothing changed: from the index.
    EXPECT_EQ(run_task(index.find(names)), first) << c.what;
    ASSERT_TRUE(index.holds_index()) << c.what;

    c.change(f);
    const auto expected = listed_lookup(f.paths, names);
    ASSERT_NE(expected, first) << c.what << ": the change changes no answer";
    EXPECT_EQ(run_task(index.find(names)), expected) << c.what;
    EXPECT_EQ(run_task(index.find(names)), expected) << c.what << ", asked again";
  }
}

// Of custom skills sharing a name the index gives the one a walk of the
// listing leaves last: the oldest folder.
TEST(SkillNameIndex, GivesWhatTheListingLeavesLastUnderAName) {
  IndexFixture f;
  write_listed_skill(f.builtin / "pdf", "pdf", "built-in");
  write_listed_skill(f.user / "old", "pdf", "old");
  write_listed_skill(f.user / "new", "pdf", "new");
  write_listed_skill(f.user / "folder-name", "docx", "named by its front matter");
  set_listed_mtime(f.user / "old", 1000);
  set_listed_mtime(f.user / "new", 2000);
  SkillNameIndex index(f.paths);
  const Names names = {"pdf", "docx", "folder-name", "unknown"};
  const auto found = run_task(index.find(names));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].description, "named by its front matter");
  EXPECT_EQ(found[1].description, "old");
  EXPECT_EQ(found, listed_lookup(f.paths, names));
  EXPECT_TRUE(run_task(index.find({})).empty());
}

// Without every watch in place nothing is kept: each lookup reads afresh.
TEST(SkillNameIndex, AWatchThatCannotBeAddedLeavesEveryLookupFresh) {
  for (const int refused_after : {0, 3}) {
    IndexFixture f;
    write_listed_skill(f.user / "a", "pdf", "old");
    write_listed_skill(f.user / "b", "docx", "old");
    int calls = 0;
    SkillNameIndex index(f.paths,
                         [&calls, refused_after](int fd, const char* path, std::uint32_t mask) {
                           if (calls++ >= refused_after) {
                             errno = ENOSPC;
                             return -1;
                           }
                           return ::inotify_add_watch(fd, path, mask);
                         });
    const Names names = {"pdf", "docx"};
    EXPECT_EQ(run_task(index.find(names)), listed_lookup(f.paths, names));
    EXPECT_FALSE(index.holds_index()) << refused_after;

    write_listed_skill(f.user / "a", "pdf", "new");
    fs::remove_all(f.user / "b");
    const auto expected = listed_lookup(f.paths, names);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(run_task(index.find(names)), expected) << refused_after;
  }
}

// The index never holds more than its share of the user's watches. With
// more skills than that, every lookup reads afresh, and once a listing has
// shown as much none tries a watch; with fewer skills again, an index is
// kept.
TEST(SkillNameIndex, NeverHoldsMoreThanItsShareOfTheWatches) {
  constexpr std::size_t kShare = 12;
  IndexFixture f;
  for (int i = 0; i < 20; ++i) {
    write_listed_skill(f.user / ("s" + std::to_string(i)), "n" + std::to_string(i), "old");
  }
  std::set<std::pair<int, int>> held;  // (instance, watch) of the lookup under way
  int tries = 0;
  SkillNameIndex index(
      f.paths,
      [&](int fd, const char* path, std::uint32_t mask) {
        ++tries;
        const int wd = ::inotify_add_watch(fd, path, mask);
        if (wd >= 0) held.emplace(fd, wd);
        return wd;
      },
      [] { return kShare; });
  const Names names = {"n0", "n1"};
  EXPECT_EQ(run_task(index.find(names)), listed_lookup(f.paths, names));
  EXPECT_FALSE(index.holds_index());
  EXPECT_LE(held.size(), kShare);
  EXPECT_GT(tries, 0);

  tries = 0;
  write_listed_skill(f.user / "s0", "n0", "new");
  EXPECT_EQ(run_task(index.find(names)), listed_lookup(f.paths, names));
  EXPECT_EQ(tries, 0);

  for (int i = 1; i < 20; ++i) fs::remove_all(f.user / ("s" + std::to_string(i)));
  (void)run_task(index.find(names));  // the listing that shows the fewer skills
  held.clear();
  EXPECT_EQ(run_task(index.find(names)), listed_lookup(f.paths, names));
  EXPECT_TRUE(index.holds_index());
  EXPECT_LE(held.size(), kShare);
}

// The watches on the way to a linked skill are within the share too: an
// index is kept exactly when all of them fit.
TEST(SkillNameIndex, TheWayToALinkedSkillIsWithinTheShare) {
  IndexFixture f;
  const fs::path deep = f.outside / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h";
  write_listed_skill(deep / "pdf", "pdf", "deep");
  fs::create_directory_symlink("h", deep.parent_path() / "current");
  fs::create_directories(f.user);
  fs::create_directory_symlink(deep.parent_path() / "current" / "pdf", f.user / "linked");
  const Names names = {"pdf"};

  std::set<std::pair<int, int>> held;  // (instance, watch) of the lookup under way
  const auto counted = [&held](int fd, const char* path, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, path, mask);
    if (wd >= 0) held.emplace(fd, wd);
    return wd;
  };
  std::size_t needed = 0;
  {
    SkillNameIndex unbounded(f.paths, counted);
    (void)run_task(unbounded.find(names));
    ASSERT_TRUE(unbounded.holds_index());
    needed = held.size();
  }
  // The root's folder, the link's target and each folder from it up.
  ASSERT_GT(needed, 10u);
  for (const std::size_t share : {needed - 1, needed}) {
    held.clear();
    SkillNameIndex index(f.paths, counted, [share] { return share; });
    EXPECT_EQ(run_task(index.find(names)), listed_lookup(f.paths, names)) << share;
    EXPECT_LE(held.size(), share);
    EXPECT_EQ(index.holds_index(), share == needed) << share << " of " << needed;
  }
}

}  // namespace
}  // namespace quroui::skill
