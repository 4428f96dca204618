#include "quroui_file/browse.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;

void put_file(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own home directory and current directory, both put
// back afterwards.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    saved_cwd_ = fs::current_path();
    fs::create_directories(home_ / "proj" / "inner");
    fs::create_directories(root_ / "other");
    ::setenv("HOME", home_.c_str(), 1);
    fs::current_path(home_);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  static std::vector<std::string> names(const BrowseDirectoryResponse& r) {
    std::vector<std::string> out;
    for (const auto& e : r.items) out.push_back(e.name);
    return out;
  }

  testkit::TempDir dir_{"quroui_file_browse"};
  fs::path root_ = fs::canonical(dir_.path());
  fs::path home_ = root_ / "home";
  std::optional<std::string> saved_home_;
  fs::path saved_cwd_;
  // Only the home directory is browsable unless a test says otherwise.
  BrowseRoots home_only_{[this] { return std::vector<fs::path>{home_}; }};
};

TEST_F(BrowseTest, ResolvesRequestTexts) {
  put_file(home_ / "file.txt");
  struct Case {
    std::string request;
    std::optional<fs::path> resolved;  // nullopt: refused as below
    FileError::Kind kind = FileError::Kind::BadRequest;
    std::string message;
  };
  const std::string outside = (root_ / "other").string();
  const std::string missing = (home_ / "missing").string();
  const std::string below_file = (home_ / "file.txt" / "x").string();
  const std::vector<Case> cases = {
      {"~", home_},
      {"~/proj", home_ / "proj"},
      {"~proj", home_ / "proj"},
      {"~\\proj", home_ / "proj"},
      {"~//proj/inner", home_ / "proj" / "inner"},
      {" \t~/proj\xc2\xa0", home_ / "proj"},  // Unicode white space trimmed
      {"proj/../proj", home_ / "proj"},       // relative to the current directory
      {home_.string() + "/proj/", home_ / "proj"},
      {"~/pr\0oj"s, std::nullopt, FileError::Kind::BadRequest, "path contains null byte"},
      {missing, std::nullopt, FileError::Kind::NotFound, "path not found: " + missing},
      {below_file, std::nullopt, FileError::Kind::BadRequest,
       "cannot resolve path '" + below_file + "': Not a directory (os error 20)"},
      {outside, std::nullopt, FileError::Kind::PathOutsideSandbox,
       "path '" + outside + "' is outside the allowed sandbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto got = resolve_browse_path(c.request, home_only_);
    if (c.resolved) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.resolved);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    if (c.kind == FileError::Kind::PathOutsideSandbox) {
      EXPECT_EQ(got.error().field(), "directory");
      EXPECT_EQ(got.error().operation(), "browse");
    }
  }
}

TEST_F(BrowseTest, WithoutAPathListsTheCurrentDirectory) {
  fs::current_path(home_ / "proj");
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto got = browse(path, false, home_only_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->current_path, (home_ / "proj").string());
    EXPECT_EQ(names(*got), std::vector<std::string>{"inner"});
  }
  auto home = browse("~", false, home_only_);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->current_path, home_.string());
}

TEST_F(BrowseTest, ListsVisibleEntriesDirectoriesFirst) {
  const fs::path dir = home_ / "list";
  for (const char* d : {"a.txt", "a", "B", ".hidden_dir"}) fs::create_directories(dir / d);
  put_file(dir / "f.txt", "hello");
  put_file(dir / ".env");
  fs::create_directory_symlink(dir / "a", dir / "ldir");
  fs::create_symlink(dir / "f.txt", dir / "lfile");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct Case {
    bool show_files;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {false, {"B", "a", "a.txt", "ldir"}},
      {true, {"B", "a", "a.txt", "ldir", "f.txt", "lfile", "pipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show_files);
    auto got = browse(dir.string(), c.show_files, home_only_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(names(*got), c.expected);
    EXPECT_FALSE(got->truncated);
    EXPECT_EQ(got->current_path, dir.string());
    EXPECT_EQ(got->parent_path, home_.string());
    EXPECT_TRUE(got->can_go_up);
    EXPECT_FALSE(got->is_root.has_value());
    for (const auto& e : got->items) {
      EXPECT_EQ(e.path, (dir / e.name).string());
      EXPECT_EQ(e.is_directory, e.name == "B" || e.name.starts_with('a') || e.name == "ldir")
          << e.name;
      EXPECT_EQ(e.is_file, e.name == "f.txt" || e.name == "lfile") << e.name;
    }
  }
  auto files = browse(dir.string(), true, home_only_);
  const auto& lfile = files->items[5];
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(lfile.size, 5u);  // the target's size
  EXPECT_EQ(lfile.modified, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);
}

TEST_F(BrowseTest, ModifiedIsLeftOutBeforeTheEpoch) {
  const fs::path dir = home_ / "old";
  put_file(dir / "f");
  const timespec times[2] = {{.tv_sec = -5, .tv_nsec = 0}, {.tv_sec = -5, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  auto got = browse(dir.string(), true, home_only_);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->items.size(), 1u);
  EXPECT_FALSE(got->items[0].modified.has_value());
}

TEST_F(BrowseTest, KeepsTheFirstFiveHundred) {
  for (const int count : {500, 501}) {
    SCOPED_TRACE(count);
    const fs::path dir = home_ / ("many" + std::to_string(count));
    for (int i = 0; i < count; ++i) fs::create_directories(dir / fmt::format("d{:03}", i));
    put_file(dir / "file");  // not asked for, so it does not count
    auto got = browse(dir.string(), false, home_only_);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->items.size(), 500u);
    EXPECT_EQ(got->truncated, count > 500);
    EXPECT_EQ(got->items.front().name, "d000");
    EXPECT_EQ(got->items.back().name, "d499");
  }
}

TEST_F(BrowseTest, ParentAndWayUp) {
  struct Case {
    fs::path dir;
    std::vector<fs::path> roots;
    std::optional<std::string> parent;
    bool can_go_up;
  };
  const std::vector<Case> cases = {
      {"/", {"/"}, std::nullopt, false},
      {home_ / "proj", {"/"}, home_.string(), true},
      {home_, {home_}, root_.string(), false},  // the parent lies outside every root
      {home_ / "proj", {root_ / "gone", home_}, home_.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    BrowseRoots roots([&] { return c.roots; });
    auto got = list_directory(c.dir, false, roots);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->parent_path, c.parent);
    EXPECT_EQ(got->can_go_up, c.can_go_up);
  }
}

TEST_F(BrowseTest, ListingRefusals) {
  put_file(home_ / "file.txt");
  struct Case {
    fs::path dir;
    FileError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {home_ / "file.txt", FileError::Kind::BadRequest, "path is not a directory"},
      {home_ / "gone", FileError::Kind::NotFound,
       "cannot access directory: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto got = list_directory(c.dir, true, home_only_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(BrowseTest, DefaultRootsAreResolvedSortedAndDistinct) {
  fs::create_directory_symlink(home_, root_ / "home-link");
  ::setenv("HOME", (root_ / "home-link").c_str(), 1);  // the same folder as the cwd
  const auto roots = default_browse_roots();
  EXPECT_EQ(roots, (std::vector<fs::path>{"/", home_}));
}

}  // namespace
}  // namespace quroui::file
