#include "quroui_runtime/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <expected>
#include <fstream>
#include <string_view>
#include <utility>

#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace quroui::runtime::file_io_test {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::ScopedUmask;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 01000000;  // no such entry: matches no mode
  return st.st_mode & 07777;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Private files and folders come out owner-only under the most permissive
// umask, whatever was there before, and a link is written through.
TEST(RegularFiles, AFileIsReadAndAnythingElseIsRefusedWithoutWaiting) {
  testkit::TempDir dir("read_regular_file");
  const fs::path file = dir.path() / "f.txt";
  std::ofstream(file) << "four";
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(read_regular_file(file, 4).value_or("?"), "four");
  EXPECT_EQ(read_regular_file(dir.path() / "link", 4).value_or("?"), "four");
  struct Case {
    fs::path path;
    std::size_t max_bytes;
    std::errc code;
  };
  for (const Case& c :
       {Case{file, 3, std::errc::file_too_large}, Case{fifo, 100, std::errc::invalid_argument},
        Case{dir.path(), 100, std::errc::invalid_argument},
        Case{dir.path() / "missing", 100, std::errc::no_such_file_or_directory}}) {
    auto read = read_regular_file(c.path, c.max_bytes);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path << ": " << read.error().message;
  }
}

TEST(PrivateFiles, ReplacedFilesAreOwnerOnlyWhateverTheUmaskOrTheOldMode) {
  using Writer = std::expected<void, IoError> (*)(const fs::path&, std::string_view);
  const std::pair<const char*, Writer> writers[] = {
      {"flushed", &replace_private_file_atomically},
      {"unflushed", &replace_private_file_unflushed},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    quroui::testkit::TempDir dir("private-files");
    ScopedUmask permissive(0);
    const fs::path loose = dir.path() / "loose.json";
    std::ofstream(loose) << "old";
    fs::permissions(loose, fs::perms(0666));
    const fs::path fresh = dir.path() / "fresh.json";
    const fs::path target = dir.path() / "target.json";
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms(0644));
    const fs::path link = dir.path() / "link.json";
    fs::create_symlink(target, link);

    for (const fs::path& path : {loose, fresh, link}) {
      ASSERT_TRUE(write(path, "new")) << path;
    }
    for (const fs::path& path : {loose, fresh, target}) {
      EXPECT_EQ(mode_of(path), 0600u) << path;
      EXPECT_EQ(text_of(path), "new") << path;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++names;
    EXPECT_EQ(names, 4u) << "a temporary file was left";
    // The shared writer keeps what was there: only private files are forced.
    fs::permissions(loose, fs::perms(0644));
    ASSERT_TRUE(replace_file_atomically(loose, "kept"));
    EXPECT_EQ(mode_of(loose), 0644u);
  }
}

TEST(PrivateFiles, FoldersAndFilesAreTightenedOnlyWhereTheyAreLoose) {
  quroui::testkit::TempDir dir("private-dirs");
  ScopedUmask permissive(0);
  const fs::path nested = dir.path() / "a" / "b";
  ASSERT_TRUE(make_private_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms(0777));
  ASSERT_TRUE(make_private_directory(open_dir));
  EXPECT_EQ(mode_of(open_dir), 0700u);
  const fs::path not_dir = dir.path() / "file";
  std::ofstream(not_dir) << "x";
  EXPECT_EQ(make_private_directory(not_dir).error().code, std::errc::not_a_directory);

  struct Case {
    const char* name;
    unsigned before;
    unsigned after;
  };
  const Case cases[] = {
      {"readable by all", 0644, 0600},
      {"writable by the group", 0620, 0600},
      {"owner-only already", 0400, 0400},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.name;
    std::ofstream(file) << c.name;
    fs::permissions(file, fs::perms(c.before));
    ASSERT_TRUE(make_private_file(file)) << c.name;
    EXPECT_EQ(mode_of(file), c.after) << c.name;
    EXPECT_EQ(text_of(file), c.name);
  }
  // A folder is no file to tighten, and nothing there is nothing to do.
  EXPECT_TRUE(make_private_file(open_dir));
  EXPECT_EQ(mode_of(open_dir), 0700u);
  EXPECT_TRUE(make_private_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace quroui::runtime::file_io_test
