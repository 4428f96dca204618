#include "base/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::ScopedUmask;
using quroui::testkit::TempDir;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 01000000;  // missing
  return st.st_mode & 07777;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Under the loosest umask, and under one that takes the owner's own bits,
// what the helpers make has exactly the private modes.
TEST(PrivateFiles, FoldersAndFilesGetTheirModesWhateverTheUmask) {
  for (mode_t mask : {000, 0277}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(0755));
    ScopedUmask umask(mask);

    ASSERT_FALSE(create_private_directories(shared / "a" / "b"));
    EXPECT_EQ(mode_of(shared / "a"), 0700u);
    EXPECT_EQ(mode_of(shared / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(shared), 0755u);                             // it existed: not ours to close
    EXPECT_FALSE(create_private_directories(shared / "a" / "b"));  // there already

    ASSERT_FALSE(write_private_file(shared / "a" / "f", "text"));
    EXPECT_EQ(mode_of(shared / "a" / "f"), 0600u);
    EXPECT_EQ(text_of(shared / "a" / "f"), "text");
    ASSERT_FALSE(write_private_file(shared / "a" / "run", "#!/bin/sh\n", true));
    EXPECT_EQ(mode_of(shared / "a" / "run"), 0700u);
  }
}

TEST(PrivateFiles, AnExistingFileIsClosedAndALinkIsNotFollowed) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  std::ofstream(file) << "old and longer";
  fs::permissions(file, fs::perms(0666));
  ASSERT_FALSE(write_private_file(file, "new"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(text_of(file), "new");

  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir.path() / "link");
  EXPECT_EQ(write_private_file(dir.path() / "link", "x"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(text_of(target), "kept");

  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_EQ(create_private_directories(dir.path() / "plain"), std::errc::not_a_directory);
  EXPECT_EQ(create_private_directories(dir.path() / "plain" / "below"), std::errc::not_a_directory);
}

// A copied tree keeps its source's modes until it is made private: folders
// 0700, executables 0700, other files 0600; links and what they lead to stay.
TEST(PrivateFiles, ATreeIsMadePrivateWithoutFollowingLinks) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(tree / "sub");
  fs::create_directories(outside);
  std::ofstream(tree / "SKILL.md") << "x";
  std::ofstream(tree / "sub" / "tool.sh") << "x";
  std::ofstream(outside / "theirs") << "x";
  fs::permissions(tree, fs::perms(0777));
  fs::permissions(tree / "sub", fs::perms(0755));
  fs::permissions(tree / "SKILL.md", fs::perms(0644));
  fs::permissions(tree / "sub" / "tool.sh", fs::perms(0755));
  fs::permissions(outside, fs::perms(0755));
  fs::permissions(outside / "theirs", fs::perms(0644));
  fs::create_directory_symlink(outside, tree / "linked");

  ASSERT_FALSE(make_tree_private(tree));
  EXPECT_EQ(mode_of(tree), 0700u);
  EXPECT_EQ(mode_of(tree / "sub"), 0700u);
  EXPECT_EQ(mode_of(tree / "SKILL.md"), 0600u);
  EXPECT_EQ(mode_of(tree / "sub" / "tool.sh"), 0700u);
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(outside / "theirs"), 0644u);
  EXPECT_TRUE(fs::is_symlink(tree / "linked"));
}

// Another user for the ownership cases: the unprivileged "nobody", whom
// only root (or a process allowed to chown) can give files to.
constexpr uid_t kOtherUser = 65534;

bool give_to_other_user(const fs::path& path) {
  return ::lchown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)) == 0;
}

// Examining changes nothing; only tightening a loose entry does, and a
// folder shared on purpose is never loose.
TEST(PrivateFilesClaim, TheUsersOwnEntriesAreKeptLooseOnesClosedAndSharedOnesLeft) {
  TempDir dir;
  struct Case {
    std::string name;
    unsigned mode;
    bool folder;
    EntryClaim::Kind kind;
    unsigned after;  // once tightened
  };
  const Case cases[] = {
      {"private folder", 0700, true, EntryClaim::Kind::kOwn, 0700},
      {"readable folder", 0755, true, EntryClaim::Kind::kOwn, 0755},
      {"sticky shared folder", 01777, true, EntryClaim::Kind::kShared, 01777},
      {"sticky group folder", 01770, true, EntryClaim::Kind::kShared, 01770},
      {"set-group-id group folder", 02775, true, EntryClaim::Kind::kShared, 02775},
      {"group folder", 0770, true, EntryClaim::Kind::kLoose, 0700},
      {"open folder", 0777, true, EntryClaim::Kind::kLoose, 0700},
      {"file", 0644, false, EntryClaim::Kind::kOwn, 0644},
      {"open file", 0666, false, EntryClaim::Kind::kLoose, 0600},
      {"open program", 0775, false, EntryClaim::Kind::kLoose, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir.path() / c.name;
    if (c.folder) {
      fs::create_directory(target);
    } else {
      std::ofstream(target) << "x";
    }
    // Through a link of the user's the same holds for what it leads to.
    const fs::path link = dir.path() / (c.name + " link");
    fs::create_symlink(target, link);
    for (const fs::path& path : {link, target}) {
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      const EntryClaim claim = examine_private_entry(path);
      EXPECT_EQ(claim.kind, c.kind) << path;
      EXPECT_EQ(claim.subject, target) << path;
      EXPECT_EQ(claim.through_link, path == link) << path;
      EXPECT_EQ(claim.old_mode, c.mode) << path;
      EXPECT_EQ(mode_of(target), c.mode) << path;  // examining changes nothing
      EXPECT_FALSE(tighten_entry(claim)) << path;
      EXPECT_EQ(mode_of(target), c.after) << path;
      if (c.kind == EntryClaim::Kind::kLoose) EXPECT_EQ(claim.new_mode, c.after);
    }
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(examine_private_entry(dir.path() / "none").kind, EntryClaim::Kind::kMissing);
  // A link to what is not there yet: judged by the folder it would go in.
  fs::create_symlink(dir.path() / "later" / "deeper", dir.path() / "ahead");
  const EntryClaim ahead = examine_private_entry(dir.path() / "ahead");
  EXPECT_EQ(ahead.kind, EntryClaim::Kind::kMissing);
}

// For a user who is not root, what root made (a run with sudo) is another
// user's like any other: the user can neither fix it nor trust it. Root's
// folders above are fine as parents. Run in a child that gives up root.
TEST(PrivateFilesClaim, RootsEntriesAreAnotherUsersForAUserWhoIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path folder = dir.path() / "made-by-root";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0755));
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "root-link");
  // Root's shared folder (the system's temporary folder) is shared, not
  // a folder for the user to take over.
  const fs::path sticky = dir.path() / "tmp";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms(01777));
  struct stat parent {};
  ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    const EntryClaim of_folder = examine_private_entry(folder);
    const EntryClaim of_link = examine_private_entry(dir.path() / "root-link");
    int failures = 0;
    if (of_folder.kind != EntryClaim::Kind::kForeign || of_folder.owner != 0) failures |= 1;
    if (of_link.kind != EntryClaim::Kind::kForeign || of_link.subject != dir.path() / "root-link")
      failures |= 2;
    if (!is_safe_parent(parent)) failures |= 4;
    const EntryClaim of_sticky = examine_private_entry(sticky);
    if (of_sticky.kind != EntryClaim::Kind::kShared || of_sticky.owner != 0) failures |= 8;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: root's folder, 2: root's link, 4: root's parent, 8: root's sticky folder";
}

TEST(PrivateFilesClaim, WhatAnotherUserOwnsOrLinkedIsForeignAndLeftAlone) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms(0777));
  if (!give_to_other_user(theirs)) {
    GTEST_SKIP() << "files cannot be given to uid " << kOtherUser
                 << " here (neither root nor allowed to chown)";
  }
  const fs::path mine = dir.path() / "mine";
  fs::create_directory(mine);
  std::ofstream(theirs / "db") << "x";
  fs::permissions(theirs / "db", fs::perms(0666));
  ASSERT_TRUE(give_to_other_user(theirs / "db"));
  fs::create_symlink(theirs, dir.path() / "into theirs");
  fs::create_symlink(theirs / "not yet", dir.path() / "ahead into theirs");
  // A link another user made, even one that leads to the user's own folder.
  fs::create_symlink(mine, dir.path() / "their link");
  ASSERT_TRUE(give_to_other_user(dir.path() / "their link"));
  struct Case {
    fs::path path;
    fs::path subject;
  };
  const Case cases[] = {
      {theirs, theirs},
      {theirs / "db", theirs / "db"},
      {dir.path() / "into theirs", theirs},
      {dir.path() / "ahead into theirs", theirs},
      {dir.path() / "their link", dir.path() / "their link"},
  };
  for (const auto& c : cases) {
    const EntryClaim claim = examine_private_entry(c.path);
    EXPECT_EQ(claim.kind, EntryClaim::Kind::kForeign) << c.path;
    EXPECT_EQ(claim.subject, c.subject) << c.path;
    EXPECT_EQ(claim.owner, kOtherUser) << c.path;
  }
  EXPECT_EQ(mode_of(theirs), 0777u);
  EXPECT_EQ(mode_of(theirs / "db"), 0666u);
  // Another user's shared folder is shared first: its mode is theirs and
  // everyone's, so no way out of the refusal may lie in changing it.
  for (const unsigned mode : {01777u, 02775u}) {
    const fs::path shared = dir.path() / ("shared " + std::to_string(mode));
    fs::create_directory(shared);
    ASSERT_TRUE(give_to_other_user(shared));
    ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
    const EntryClaim claim = examine_private_entry(shared);
    EXPECT_EQ(claim.kind, EntryClaim::Kind::kShared) << shared;
    EXPECT_EQ(claim.owner, kOtherUser) << shared;
    EXPECT_EQ(claim.old_mode, mode) << shared;
    EXPECT_EQ(mode_of(shared), mode) << shared;
  }
}

}  // namespace
}  // namespace base
