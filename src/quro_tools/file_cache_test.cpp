#include "quro_tools/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quro::tools {
namespace {

FileState cached_text(std::string content, std::uint64_t mtime = 1) {
  return FileState{FileStamp{std::nullopt, std::nullopt, mtime}, std::move(content)};
}

FileStateCache make_cache(std::size_t max_entries, std::size_t max_size_bytes) {
  return FileStateCache(config::FileCacheConfig{max_entries, max_size_bytes, true});
}

TEST(NormalizePathTest, FoldsDotsLexically) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/a/b/../c/./d", "/a/c/d"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"../x/../../y", "../../y"},
      {"./x", "x"},
      {"", ""},
      {".", ""},
      {"//tmp///x/", "/tmp/x"},
      {"/tmp/./x", "/tmp/x"},
      {"/tmp/y/../x", "/tmp/x"},
      {"a/..", ""},
      {"a/../..", ".."},
      {"/", "/"},
      {"x/.../y", "x/.../y"},  // "..." is a name
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.path), c.want) << c.path;
}

TEST(NumberedRenderingTest, SplitsAndNumbersLines) {
  struct Case {
    const char* text;
    std::uint64_t first;
    const char* want;
  };
  const Case cases[] = {
      {"", 1, ""},
      {"a\n", 1, "     1\ta"},
      {"alpha\nbeta\n", 1, "     1\talpha\n     2\tbeta"},
      {"alpha\nbeta", 1, "     1\talpha\n     2\tbeta"},
      {"a\r\nb\r\n", 1, "     1\ta\n     2\tb"},
      {"a\rb\n", 1, "     1\ta\rb"},  // a lone carriage return stays
      {"a\r", 1, "     1\ta\r"},
      {"\n\n", 1, "     1\t\n     2\t"},
      {"x\n", 999999, "999999\tx"},
      {"x\ny\n", 999999, "999999\tx\n1000000\ty"},  // wider field, tab follows directly
  };
  for (const auto& c : cases) {
    const auto lines = split_lines(c.text);
    EXPECT_EQ(render_numbered(lines, c.first), c.want) << c.text;
  }
}

TEST(FileStateCacheTest, EntryLimitZeroMeansOneHundredAndEvictsLeastRecentlyUsed) {
  auto cache = make_cache(0, 1 << 20);
  for (int i = 0; i < 100; ++i) cache.insert("/f" + std::to_string(i), cached_text("1234"));
  EXPECT_EQ(cache.entry_count(), 100u);
  EXPECT_EQ(cache.current_size(), 400u);

  // Looking /f0 up saves it; /f1 is now the least recently used.
  ASSERT_TRUE(cache.lookup_stamp("/f0"));
  cache.insert("/new", cached_text("123456"));
  EXPECT_EQ(cache.entry_count(), 100u);
  EXPECT_EQ(cache.current_size(), 402u);
  EXPECT_TRUE(cache.lookup("/f0"));
  EXPECT_FALSE(cache.lookup("/f1"));
  EXPECT_TRUE(cache.lookup("/f2"));
}

TEST(FileStateCacheTest, ByteBudgetEvictsOldestFirstAndKeepsAnOversizedEntryAlone) {
  auto cache = make_cache(10, 10);
  cache.insert("/a", cached_text("aaaa"));
  cache.insert("/b", cached_text("bbbb"));
  ASSERT_TRUE(cache.lookup_stamp("/a"));  // /b is now the oldest
  cache.insert("/c", cached_text("cccc"));
  EXPECT_TRUE(cache.lookup("/a"));
  EXPECT_FALSE(cache.lookup("/b"));
  EXPECT_EQ(cache.current_size(), 8u);

  cache.insert("/huge", cached_text(std::string(25, 'h')));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.current_size(), 25u);
  cache.insert("/d", cached_text("d"));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.current_size(), 1u);
}

TEST(FileStateCacheTest, ZeroBudgetKeepsOnlyTheNewestNonEmptyEntry) {
  auto cache = make_cache(100, 0);
  cache.insert("/e1", cached_text(""));
  cache.insert("/x", cached_text("xx"));
  EXPECT_EQ(cache.entry_count(), 1u);
  // An empty entry fits only beside other empty ones: the bytes of /x
  // already exceed the budget.
  cache.insert("/e2", cached_text(""));
  cache.insert("/e3", cached_text(""));
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_FALSE(cache.lookup("/x"));
  EXPECT_EQ(cache.current_size(), 0u);
  cache.insert("/y", cached_text("y"));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_TRUE(cache.lookup("/y"));
  EXPECT_EQ(cache.current_size(), 1u);
}

TEST(FileStateCacheTest, OneEntryPerNormalisedPathAndReplacementCountsOnce) {
  auto cache = make_cache(100, 1000);
  cache.insert("/tmp/x", cached_text("one", 1));
  cache.insert("/tmp/./x", cached_text("three", 2));
  cache.insert("/tmp/y/../x", cached_text("seven!!", 3));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.current_size(), 7u);
  EXPECT_EQ(cache.lookup("/tmp/x"), cached_text("seven!!", 3));

  // Lexical only: a relative path is another key.
  cache.insert("x", cached_text("r"));
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.lookup_stamp("x"), (FileStamp{std::nullopt, std::nullopt, 1}));
}

TEST(FileStateCacheTest, ConcurrentUsersKeepTheCountsConsistent) {
  auto cache = make_cache(8, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string path = "/f" + std::to_string((i * 7 + t) % 13);
        cache.insert(path, cached_text(std::string(static_cast<std::size_t>(i % 9), 'z')));
        (void)cache.lookup_stamp(path);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.entry_count(), 8u);
  std::size_t total = 0;
  for (int i = 0; i < 13; ++i) {
    if (auto state = cache.lookup("/f" + std::to_string(i))) total += state->content.size();
  }
  EXPECT_EQ(total, cache.current_size());
}

TEST(FileMtimeTest, MillisecondsSinceEpochOrNothing) {
  quroui::testkit::TempDir dir("file_cache_test");
  const std::string path = (dir / "f").string();
  EXPECT_EQ(file_mtime_ms(path), std::nullopt);
  std::ofstream(path) << "x";

  struct Case {
    timespec time;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {{1234, 567891234}, 1234567u},
      {{0, 999999}, 0u},
      {{1700000000, 0}, 1700000000000u},
      {{-10, 0}, std::nullopt},  // before 1970
  };
  for (const auto& c : cases) {
    const timespec times[2] = {c.time, c.time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(file_mtime_ms(path), c.want) << c.time.tv_sec;
  }
  // Through a symbolic link: the target's time.
  const std::string link = (dir / "link").string();
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  const timespec times[2] = {{50, 0}, {50, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(file_mtime_ms(link), 50000u);
}

TEST(UpdateCacheAfterWriteTest, StoresTheWholeRenderingWithTheFileTime) {
  quroui::testkit::TempDir dir("file_cache_test");
  const std::string path = (dir / "f").string();
  auto cache = make_cache(10, 1000);

  update_cache_after_write(&cache, path, "a\nb\n");  // no such file: nothing stored
  EXPECT_EQ(cache.entry_count(), 0u);
  update_cache_after_write(nullptr, path, "a\n");  // no cache: nothing to do

  std::ofstream(path) << "a\r\nb\n";
  const timespec times[2] = {{77, 5000000}, {77, 5000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  update_cache_after_write(&cache, path, "a\r\nb\n");
  EXPECT_EQ(cache.lookup(path),
            (FileState{FileStamp{std::nullopt, std::nullopt, 77005}, "     1\ta\n     2\tb"}));
}

}  // namespace
}  // namespace quro::tools
