#include "base/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_EQ(mode_of(shared), 0755u);  // it existed: not ours to close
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

}  // namespace
}  // namespace base
