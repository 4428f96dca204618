#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/scoped_env.h"

namespace quroui::testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsPrivateAndGoesWithEverythingInsideEvenUnreadableParts) {
  fs::path kept;
  {
    TempDir dir("quroui_testkit");
    kept = dir.path();
    EXPECT_TRUE(kept.filename().string().starts_with("quroui_testkit-")) << kept;
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "x";
    fs::create_directory_symlink("/", dir / "a" / "root-link");  // not followed
    fs::permissions(dir / "a", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists("/"));
}

TEST(TempDir, AMovedFromDirectoryRemovesNothing) {
  std::optional<TempDir> first;
  first.emplace("quroui_testkit");
  const fs::path path = first->path();
  TempDir second(std::move(*first));
  first.reset();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(second.path(), path);
}

}  // namespace
// A checkout and a HOME below the system's temporary folder (where anybody
// may add folders) still find a private folder elsewhere, or say that none
// exists: never one below the temporary folder.
TEST(PrivateScratchRoot, IsNeverBelowASharedFolder) {
  const TempDir shared("private-root-test");
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  const ScopedEnv home("HOME", (shared / "home").string());
  auto root = find_private_scratch_root(shared / "clone" / ".cache");
  if (!root) {
    EXPECT_NE(root.error().find((shared / "clone" / ".cache" / "private-tmp").string()),
              std::string::npos);
    return;
  }
  const auto real = std::filesystem::weakly_canonical(*root);
  EXPECT_FALSE(real.string().starts_with(std::filesystem::weakly_canonical(shared.path()).string()))
      << real;
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace quroui::testkit
