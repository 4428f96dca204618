#include "quroui_common/workspace_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace quroui::common {
namespace {

namespace fs = std::filesystem;
using PathKind = WorkspacePathValidationError::Kind;

class WorkspacePathTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    fs::create_directory(root_ / "dir");
    fs::create_directory(root_ / " dir");
    std::ofstream(root_ / "file.txt") << "x";
    fs::create_directory_symlink(root_ / "dir", root_ / "link-to-dir");
    fs::create_symlink(root_ / "file.txt", root_ / "link-to-file");
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    fs::create_symlink(root_ / "loop-b", root_ / "loop-a");
    fs::create_symlink(root_ / "loop-a", root_ / "loop-b");
  }

  std::string at(std::string_view name) const { return (root_ / name).string(); }

  testkit::TempDir dir_{"workspace-path"};
  fs::path root_;
};

TEST_F(WorkspacePathTest, ExistingDirectoriesComeBackUnchanged) {
  const std::string paths[] = {
      at("dir"),         at("dir") + "/",
      at("link-to-dir"),  // symbolic links are followed
      at("dir/../dir"),
      at(" dir"),  // a leading blank is part of the name
      root_.string(),
  };
  for (const auto& path : paths) {
    auto result = validate_workspace_path_availability(path);
    ASSERT_TRUE(result.has_value()) << path << ": " << result.error().message();
    EXPECT_EQ(*result, path);
  }
}

TEST_F(WorkspacePathTest, FailuresCarryThePathAsGiven) {
  struct Case {
    std::string path;
    PathKind kind;
    std::string os_error;
  };
  const Case cases[] = {
      {at("nothing-here"), PathKind::NotFound, ""},
      {at("nothing/deeper"), PathKind::NotFound, ""},
      {at("dangling"), PathKind::NotFound, ""},
      {" " + at("dir"), PathKind::NotFound, ""},  // checked with its blank
      {at("dir") + " ", PathKind::NotFound, ""},
      {at("file.txt/inner"), PathKind::NotFound, ""},  // a file cannot contain entries
      {at("file.txt"), PathKind::NotADirectory, ""},
      {at("link-to-file"), PathKind::NotADirectory, ""},
      {"/dev/null", PathKind::NotADirectory, ""},
      {at("loop-a"), PathKind::Inaccessible, "Too many levels of symbolic links (os error 40)"},
      {at(std::string(5000, 'n')), PathKind::Inaccessible, "File name too long (os error 36)"},
      {at("dir") + std::string("\0x", 2), PathKind::Inaccessible, "path contains an interior NUL byte"},
  };
  for (const auto& c : cases) {
    auto result = validate_workspace_path_availability(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().kind(), c.kind) << c.path;
    EXPECT_EQ(result.error().path(), c.path);
    EXPECT_EQ(result.error().os_error(), c.os_error) << c.path;
  }
}

TEST(WorkspacePath, BlankPathsAreEmpty) {
  const std::string paths[] = {
      "",
      "   ",
      "\t\n",
      "\xC2\xA0",                   // no-break space
      "\xE3\x80\x80 \xE2\x80\xA8",  // ideographic space, line separator
  };
  for (const auto& path : paths) {
    auto result = validate_workspace_path_availability(path);
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(path);
    EXPECT_EQ(result.error().kind(), PathKind::Empty);
    EXPECT_EQ(result.error().message(), "Workspace path is empty");
  }
}

TEST(WorkspacePath, PermissionDeniedIsInaccessible) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testkit::TempDir dir("workspace-perm");
  const fs::path& root = dir.path();
  fs::create_directory(root / "inner");
  fs::permissions(root, fs::perms::none);
  auto result = validate_workspace_path_availability((root / "inner").string());
  fs::permissions(root, fs::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PathKind::Inaccessible);
  EXPECT_EQ(result.error().os_error(), "Permission denied (os error 13)");
}

TEST(WorkspacePathValidationError, Messages) {
  struct Case {
    WorkspacePathValidationError error;
    std::string message;
  };
  const Case cases[] = {
      {WorkspacePathValidationError::empty(), "Workspace path is empty"},
      {WorkspacePathValidationError::not_found("/a b"), "Workspace path does not exist: /a b"},
      {WorkspacePathValidationError::not_a_directory("/f"),
       "Workspace path is not a directory: /f"},
      {WorkspacePathValidationError::inaccessible("/p", "Permission denied (os error 13)"),
       "Workspace path is not accessible: /p: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace quroui::common
