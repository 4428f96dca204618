#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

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
}  // namespace quroui::testkit
