#include "quroui_file/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;

std::string read_fd(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::read(fd, out.data(), out.size());
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Both ways down from a root: openat2 and the O_NOFOLLOW walk.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    force_beneath_walk_for_testing(GetParam());
    base_ = fs::canonical(dir_.path());
    root_ = base_ / "root";
    fs::create_directories(root_ / "a/b");
    fs::create_directories(base_ / "outside/b");
    std::ofstream(root_ / "a/b/f.txt") << "inside";
    std::ofstream(base_ / "outside/b/f.txt") << "outside";
  }
  void TearDown() override { force_beneath_walk_for_testing(false); }

  testkit::TempDir dir_{"quroui_file_beneath"};
  fs::path base_;
  fs::path root_;
};

TEST_P(BeneathTest, OpensWhatTheCheckResolved) {
  auto fd = open_beneath({root_}, root_ / "a/b/f.txt", O_RDONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_EQ(read_fd(fd->get()), "inside");
  auto dir = open_beneath({root_}, root_, O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(dir.has_value());
}

// The check resolved root/a/b/f.txt; then a/ was swapped for a link out.
TEST_P(BeneathTest, ALinkSwappedInAfterTheCheckFails) {
  const fs::path checked = root_ / "a/b/f.txt";
  fs::rename(root_ / "a", root_ / "a.old");
  fs::create_directory_symlink(base_ / "outside", root_ / "a");
  auto fd = open_beneath({root_}, checked, O_RDONLY);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().value(), ELOOP);
  auto parent = open_parent_beneath({root_}, checked);
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().value(), ELOOP);
}

TEST_P(BeneathTest, AFinalLinkIsNotFollowed) {
  fs::create_symlink(base_ / "outside/b/f.txt", root_ / "a/b/link");
  auto fd = open_beneath({root_}, root_ / "a/b/link", O_RDONLY);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().value(), ELOOP);
  // The parent opens; the link is the caller's to judge.
  auto parent = open_parent_beneath({root_}, root_ / "a/b/link");
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->name, "link");
  struct stat st {};
  ASSERT_EQ(::fstatat(parent->dir.get(), "link", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_P(BeneathTest, OutsideEveryRootAndTheRootsParentAreRefused) {
  auto fd = open_beneath({root_}, base_ / "outside/b/f.txt", O_RDONLY);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().value(), EPERM);
  auto parent = open_parent_beneath({root_}, root_);
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().value(), EPERM);
}

TEST_P(BeneathTest, CreatesWithTheGivenMode) {
  const mode_t old = ::umask(022);
  auto fd = open_beneath({root_}, root_ / "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0666);
  ::umask(old);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_EQ(fs::status(root_ / "a/new.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

INSTANTIATE_TEST_SUITE_P(Ways, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace quroui::file
