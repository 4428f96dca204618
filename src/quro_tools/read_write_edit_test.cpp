#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "base/testing.h"
#include "quro_tools/edit.h"
#include "quro_tools/file_replace.h"
#include "quro_tools/read.h"
#include "quro_tools/write.h"
#include "support/temp_dir.h"

namespace quro::types {
// Failures show the result's text instead of its bytes.
void PrintTo(const ToolResult& result, std::ostream* out) {
  *out << (result.is_error ? "error: " : "ok: ") << ::testing::PrintToString(result.content);
}
}  // namespace quro::types

namespace quro::tools {
namespace {

namespace fs = std::filesystem;

// A working directory with the three tools built on it, sharing one cache.
class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest()
      : cache_(std::make_shared<FileStateCache>(config::FileCacheConfig{})),
        read_(dir_.path(), cache_),
        write_(dir_.path(), cache_),
        edit_(dir_.path(), cache_) {}

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  void put(std::string_view name, std::string_view content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string get(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Moves the file's modification time, as an outside change would.
  void set_mtime(std::string_view name, std::time_t seconds) const {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  }
  // The names in the working directory, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static types::ToolResult call(const Tool& tool, base::Json input) {
    return base::testing::run_task(tool.execute(std::move(input)));
  }

  quroui::testkit::TempDir dir_{"read_write_edit_test"};
  std::shared_ptr<FileStateCache> cache_;
  ReadTool read_;
  WriteTool write_;
  EditTool edit_;
};

using types::ToolResult;

TEST_F(FileToolsTest, ReadShowsNumberedWindows) {
  put("two", "alpha\nbeta\n");
  put("crlf", "one\r\ntwo\r\n");
  put("cr", "a\rb\n");
  put("empty", "");
  put("bad", "ok \xFF\xFE end\n");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

  struct Case {
    const char* name;
    base::Json input;
    ToolResult want;
  };
  const Case cases[] = {
      {"whole", {{"file_path", "two"}}, ToolResult::ok("     1\talpha\n     2\tbeta")},
      {"offset 1", {{"file_path", "two"}, {"offset", 1}}, ToolResult::ok("     2\tbeta")},
      {"limit 1", {{"file_path", "two"}, {"limit", 1}}, ToolResult::ok("     1\talpha")},
      {"offset at end", {{"file_path", "two"}, {"offset", 2}}, ToolResult::ok("")},
      {"offset beyond", {{"file_path", "two"}, {"offset", 99}}, ToolResult::ok("")},
      {"limit 0", {{"file_path", "two"}, {"limit", 0}}, ToolResult::ok("")},
      {"both near max",
       {{"file_path", "two"}, {"offset", kMax - 1}, {"limit", kMax}},
       ToolResult::ok("")},
      {"limit max",
       {{"file_path", "two"}, {"offset", 1}, {"limit", kMax}},
       ToolResult::ok("     2\tbeta")},
      // Mistyped windows count as absent.
      {"offset string",
       {{"file_path", "two"}, {"offset", "1"}, {"limit", nullptr}},
       ToolResult::ok("     1\talpha\n     2\tbeta")},
      {"offset float",
       {{"file_path", "two"}, {"offset", 1.0}},
       ToolResult::ok("     1\talpha\n     2\tbeta")},
      {"offset negative",
       {{"file_path", "two"}, {"offset", -1}, {"limit", -1}},
       ToolResult::ok("     1\talpha\n     2\tbeta")},
      {"crlf", {{"file_path", "crlf"}}, ToolResult::ok("     1\tone\n     2\ttwo")},
      {"lone cr", {{"file_path", "cr"}}, ToolResult::ok("     1\ta\rb")},
      {"empty", {{"file_path", "empty"}}, ToolResult::ok("")},
      {"invalid utf-8", {{"file_path", "bad"}}, ToolResult::ok("     1\tok \uFFFD\uFFFD end")},
      {"absolute", {{"file_path", path("two")}, {"offset", 1}}, ToolResult::ok("     2\tbeta")},
      {"no path", {{"offset", 1}}, ToolResult::error("Missing required parameter: file_path")},
      {"numeric path",
       {{"file_path", 5}},
       ToolResult::error("Missing required parameter: file_path")},
      {"missing",
       {{"file_path", "nope.txt"}},
       ToolResult::error("Failed to read file nope.txt: No such file or directory (os error 2)")},
      {"directory",
       {{"file_path", "."}},
       ToolResult::error("Failed to read file .: Is a directory (os error 21)")},
  };
  for (const auto& c : cases) {
    // A fresh tool without cache, so that repeats are not answered with the
    // notice.
    ReadTool tool(dir_.path(), nullptr);
    EXPECT_EQ(call(tool, c.input), c.want) << c.name;
  }
}

TEST_F(FileToolsTest, ReadNumbersWideLinesAndCachesTheEmptyFile) {
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += "x\n";
  put("many", many);
  EXPECT_EQ(call(read_, {{"file_path", "many"}, {"offset", 999998}}),
            ToolResult::ok("999999\tx\n1000000\tx"));

  put("empty", "");
  EXPECT_EQ(call(read_, {{"file_path", "empty"}}), ToolResult::ok(""));
  ASSERT_TRUE(cache_->lookup(path("empty")));
  EXPECT_EQ(cache_->lookup(path("empty"))->content, "");
}

TEST_F(FileToolsTest, ReadBinaryTestLooksAtTheFirst8192Bytes) {
  std::string at_8191(9000, 'a');
  at_8191[8191] = '\0';
  std::string at_8192(8193, 'a');
  at_8192[8192] = '\0';
  put("bin", at_8191);
  put("text", at_8192);

  EXPECT_EQ(call(read_, {{"file_path", "bin"}}), ToolResult::ok("(binary file, 9000 bytes)"));
  EXPECT_FALSE(cache_->lookup(path("bin")));
  const auto text = call(read_, {{"file_path", "text"}});
  EXPECT_FALSE(text.is_error);
  EXPECT_EQ(text.content, "     1\t" + at_8192);  // the zero byte included
}

TEST_F(FileToolsTest, ReadRefusesFilesAboveTheBound) {
  const std::string big = path("big.log");
  // Text where the binary test looks; the rest reads back as zero bytes.
  put("big.log", std::string(kBinaryProbeBytes, 'l'));
  ASSERT_EQ(::truncate(big.c_str(), kMaxToolFileBytes + 1), 0);
  EXPECT_EQ(call(read_, {{"file_path", "big.log"}}),
            ToolResult::error("File big.log is too large to read: 10485761 bytes, above the "
                              "limit of 10485760 bytes. Use Grep to find the lines you need, or "
                              "ExecCommand with head, tail or sed to show a part of it."));
  // A large binary file is still answered with its size.
  ASSERT_EQ(::truncate(big.c_str(), 0), 0);
  ASSERT_EQ(::truncate(big.c_str(), 50 * 1024 * 1024), 0);
  EXPECT_EQ(call(read_, {{"file_path", "big.log"}}),
            ToolResult::ok("(binary file, 52428800 bytes)"));
  // Exactly at the bound is read.
  std::string at_bound(kMaxToolFileBytes, 'y');
  at_bound.back() = '\n';
  put("edge", at_bound);
  EXPECT_FALSE(call(read_, {{"file_path", "edge"}}).is_error);
}

TEST_F(FileToolsTest, RepeatedReadOfAnUnchangedFileGivesTheNotice) {
  const auto notice = ToolResult::ok(std::string(kFileUnchangedNotice));
  EXPECT_EQ(kFileUnchangedNotice.size(), 156u);
  put("f", "a\nb\nc\n");
  const base::Json window = {{"file_path", "f"}, {"offset", 1}, {"limit", 1}};

  EXPECT_EQ(call(read_, window), ToolResult::ok("     2\tb"));
  EXPECT_EQ(call(read_, window), notice);
  // The same file by another spelling of its path.
  EXPECT_EQ(call(read_, {{"file_path", path("./f")}, {"offset", 1}, {"limit", 1}}), notice);
  // Another window shows content and becomes the entry.
  EXPECT_EQ(call(read_, {{"file_path", "f"}, {"offset", 1}, {"limit", 2}}),
            ToolResult::ok("     2\tb\n     3\tc"));
  EXPECT_EQ(call(read_, window), ToolResult::ok("     2\tb"));
  // A touched file is read again.
  set_mtime("f", 1000);
  EXPECT_EQ(call(read_, window), ToolResult::ok("     2\tb"));
  EXPECT_EQ(call(read_, window), notice);
  // Without a window, absent must match absent.
  EXPECT_EQ(call(read_, {{"file_path", "f"}, {"offset", 1}}),
            ToolResult::ok("     2\tb\n     3\tc"));
  EXPECT_EQ(call(read_, {{"file_path", "f"}, {"offset", 1}}), notice);
  EXPECT_EQ(call(read_, {{"file_path", "f"}, {"offset", 1}, {"limit", 2}}),
            ToolResult::ok("     2\tb\n     3\tc"));
}

TEST_F(FileToolsTest, WriteCreatesAndUpdates) {
  struct Case {
    const char* name;
    base::Json input;
    ToolResult want;
    const char* file;     // the file to check afterwards, or null
    const char* content;  // its content then
  };
  const Case cases[] = {
      {"new in new directories",
       {{"file_path", "a/b/c.txt"}, {"content", "x\ny\n"}},
       ToolResult::ok("Created a/b/c.txt (2 lines)"),
       "a/b/c.txt",
       "x\ny\n"},
      {"no final line feed",
       {{"file_path", "a/b/c.txt"}, {"content", "x\ny"}},
       ToolResult::ok("Updated a/b/c.txt (2 lines)"),
       "a/b/c.txt",
       "x\ny"},
      {"empty",
       {{"file_path", "e.txt"}, {"content", ""}},
       ToolResult::ok("Created e.txt (0 lines)"),
       "e.txt",
       ""},
      {"crlf counts lines",
       {{"file_path", "e.txt"}, {"content", "1\r\n2\r\n3"}},
       ToolResult::ok("Updated e.txt (3 lines)"),
       "e.txt",
       "1\r\n2\r\n3"},
      {"absolute",
       {{"file_path", path("abs.txt")}, {"content", "q"}},
       ToolResult::ok("Created " + path("abs.txt") + " (1 lines)"),
       "abs.txt",
       "q"},
      {"no path",
       {{"content", "q"}},
       ToolResult::error("Missing required parameter: file_path"),
       nullptr,
       nullptr},
      {"no content",
       {{"file_path", "n.txt"}, {"content", 3}},
       ToolResult::error("Missing required parameter: content"),
       nullptr,
       nullptr},
      {"directory",
       {{"file_path", "a"}, {"content", "q"}},
       ToolResult::error("Failed to write file: Is a directory (os error 21)"),
       nullptr,
       nullptr},
      {"under a file",
       {{"file_path", "e.txt/x"}, {"content", "q"}},
       ToolResult::error("Failed to write file: Not a directory (os error 20)"),
       nullptr,
       nullptr},
      {"under a file's child",
       {{"file_path", "e.txt/x/y"}, {"content", "q"}},
       ToolResult::error("Failed to create directories: Not a directory (os error 20)"),
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(write_, c.input), c.want);
    if (c.file) {
      EXPECT_EQ(get(c.file), c.content);
    }
  }
  EXPECT_FALSE(fs::exists(path("n.txt")));
  // No temporary file is left behind, also after the failures.
  EXPECT_EQ(listing(), (std::vector<std::string>{"a", "abs.txt", "e.txt"}));
  EXPECT_EQ(fs::directory_iterator(dir_ / "a") == fs::directory_iterator(), false);
}

TEST_F(FileToolsTest, WriteKeepsPermissionBitsAndSymbolicLinks) {
  put("run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(::chmod(path("run.sh").c_str(), 0755), 0);
  put("secret", "old");
  ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("run.sh", path("link.sh").c_str()), 0);
  ASSERT_EQ(::symlink("link.sh", path("link2.sh").c_str()), 0);  // a chain
  ASSERT_EQ(::symlink("later.txt", path("dangling").c_str()), 0);

  EXPECT_FALSE(
      call(write_, {{"file_path", "run.sh"}, {"content", "#!/bin/sh\necho new\n"}}).is_error);
  EXPECT_FALSE(call(write_, {{"file_path", "secret"}, {"content", "new"}}).is_error);
  EXPECT_EQ(fs::status(path("run.sh")).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(path("secret")).permissions(), static_cast<fs::perms>(0600));

  EXPECT_EQ(call(write_, {{"file_path", "link2.sh"}, {"content", "#!/bin/sh\necho linked\n"}}),
            ToolResult::ok("Updated link2.sh (2 lines)"));
  EXPECT_TRUE(fs::is_symlink(path("link.sh")));
  EXPECT_TRUE(fs::is_symlink(path("link2.sh")));
  EXPECT_EQ(get("run.sh"), "#!/bin/sh\necho linked\n");
  EXPECT_EQ(fs::status(path("run.sh")).permissions(), static_cast<fs::perms>(0755));

  // A link to a file not yet there: the target is created.
  EXPECT_EQ(call(write_, {{"file_path", "dangling"}, {"content", "made"}}),
            ToolResult::ok("Created dangling (1 lines)"));
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_EQ(get("later.txt"), "made");

  // The script still runs.
  EXPECT_EQ(std::system((path("link.sh") + " > " + path("out")).c_str()), 0);
  EXPECT_EQ(get("out"), "linked\n");
}

TEST_F(FileToolsTest, AUsersTmpPidFileSurvivesWriteAndEdit) {
  const std::string squatter = "f.txt.tmp." + std::to_string(::getpid());
  put(squatter, "precious");
  put("f.txt", "one\n");

  EXPECT_EQ(call(write_, {{"file_path", "f.txt"}, {"content", "two\n"}}),
            ToolResult::ok("Updated f.txt (1 lines)"));
  EXPECT_EQ(call(edit_, {{"file_path", "f.txt"}, {"old_string", "two"}, {"new_string", "three"}}),
            ToolResult::ok("Edited f.txt: replaced 1 occurrence(s)"));
  EXPECT_EQ(get("f.txt"), "three\n");
  EXPECT_EQ(get(squatter), "precious");
  EXPECT_EQ(listing(), (std::vector<std::string>{"f.txt", squatter}));
}

TEST_F(FileToolsTest, WrittenFilesCountAsRead) {
  EXPECT_FALSE(call(write_, {{"file_path", "w.txt"}, {"content", "a\nb\n"}}).is_error);
  EXPECT_EQ(call(read_, {{"file_path", "w.txt"}}),
            ToolResult::ok(std::string(kFileUnchangedNotice)));
  // Two edits in a row need no Read in between.
  EXPECT_FALSE(
      call(edit_, {{"file_path", "w.txt"}, {"old_string", "a"}, {"new_string", "A"}}).is_error);
  EXPECT_FALSE(
      call(edit_, {{"file_path", "w.txt"}, {"old_string", "b"}, {"new_string", "B"}}).is_error);
  EXPECT_EQ(call(read_, {{"file_path", path("w.txt")}}),
            ToolResult::ok(std::string(kFileUnchangedNotice)));
  EXPECT_EQ(get("w.txt"), "A\nB\n");
}

TEST_F(FileToolsTest, EditNeedsAFreshReadWhenTheCacheIsOn) {
  put("f", "alpha\nbeta\n");
  const base::Json edit = {{"file_path", "f"}, {"old_string", "beta"}, {"new_string", "gamma"}};
  const auto modified = ToolResult::error(
      "File f has been modified externally since last read. Read the file again to see the "
      "current content before editing.");

  EXPECT_EQ(call(edit_, edit),
            ToolResult::error("You must Read f before editing. Use the Read tool first so the "
                              "file content is loaded into context."));
  EXPECT_EQ(get("f"), "alpha\nbeta\n");
  // Any window counts as read.
  EXPECT_EQ(call(read_, {{"file_path", "f"}, {"offset", 1}, {"limit", 1}}),
            ToolResult::ok("     2\tbeta"));
  set_mtime("f", 5000);
  EXPECT_EQ(call(edit_, edit), modified);
  EXPECT_EQ(call(edit_, edit), modified);
  EXPECT_FALSE(call(read_, {{"file_path", "f"}}).is_error);
  EXPECT_EQ(call(edit_, edit), ToolResult::ok("Edited f: replaced 1 occurrence(s)"));
  EXPECT_EQ(get("f"), "alpha\ngamma\n");

  // Without a cache nothing is checked.
  EditTool uncached(dir_.path(), nullptr);
  put("g", "x");
  EXPECT_EQ(call(uncached, {{"file_path", "g"}, {"old_string", "x"}, {"new_string", "y"}}),
            ToolResult::ok("Edited g: replaced 1 occurrence(s)"));
}

TEST_F(FileToolsTest, EditReplacesExactText) {
  struct Case {
    const char* name;
    std::string before;
    base::Json input;  // file_path is added
    ToolResult want;
    std::string after;
  };
  const std::string kMultiple2 =
      "Multiple matches found (2). Use replace_all or provide more context.";
  const Case cases[] = {
      {"once",
       "let a = 1;\n",
       {{"old_string", "a = 1"}, {"new_string", "b = 2"}},
       ToolResult::ok("Edited f: replaced 1 occurrence(s)"),
       "let b = 2;\n"},
      {"twice refused",
       "x x",
       {{"old_string", "x"}, {"new_string", "y"}},
       ToolResult::error(kMultiple2),
       "x x"},
      {"replace_all as a string is false",
       "x x",
       {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
       ToolResult::error(kMultiple2),
       "x x"},
      {"twice replaced",
       "x x",
       {{"old_string", "x"}, {"new_string", "yy"}, {"replace_all", true}},
       ToolResult::ok("Edited f: replaced 2 occurrence(s)"),
       "yy yy"},
      {"overlapping candidates",
       "aaaa",
       {{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}},
       ToolResult::ok("Edited f: replaced 2 occurrence(s)"),
       "bb"},
      {"odd overlap",
       "aaa",
       {{"old_string", "aa"}, {"new_string", "b"}},
       ToolResult::ok("Edited f: replaced 1 occurrence(s)"),
       "ba"},
      {"not found",
       "abc",
       {{"old_string", "ABC"}, {"new_string", "x"}},
       ToolResult::error("old_string not found in file"),
       "abc"},
      {"numbered copy does not match",
       "alpha\n",
       {{"old_string", "     1\talpha"}, {"new_string", "x"}},
       ToolResult::error("old_string not found in file"),
       "alpha\n"},
      {"same text",
       "keep",
       {{"old_string", "keep"}, {"new_string", "keep"}},
       ToolResult::ok("Edited f: replaced 1 occurrence(s)"),
       "keep"},
      {"empty old in empty file",
       "",
       {{"old_string", ""}, {"new_string", "new"}},
       ToolResult::ok("Edited f: replaced 1 occurrence(s)"),
       "new"},
      {"empty old counts boundaries",
       "h\xC3\xA9",
       {{"old_string", ""}, {"new_string", "-"}},
       ToolResult::error("Multiple matches found (3). Use replace_all or provide more context."),
       "h\xC3\xA9"},
      {"empty old everywhere",
       "h\xC3\xA9",
       {{"old_string", ""}, {"new_string", "-"}, {"replace_all", true}},
       ToolResult::ok("Edited f: replaced 3 occurrence(s)"),
       "-h-\xC3\xA9-"},
      {"crlf kept",
       "a\r\nb\r\n",
       {{"old_string", "b"}, {"new_string", "c"}},
       ToolResult::ok("Edited f: replaced 1 occurrence(s)"),
       "a\r\nc\r\n"},
      {"not utf-8",
       "a\xFF",
       {{"old_string", "a"}, {"new_string", "b"}},
       ToolResult::error("Failed to read file f: stream did not contain valid UTF-8"),
       "a\xFF"},
      {"no old_string",
       "a",
       {{"new_string", "b"}},
       ToolResult::error("Missing required parameter: old_string"),
       "a"},
      {"no new_string",
       "a",
       {{"old_string", "a"}, {"new_string", false}},
       ToolResult::error("Missing required parameter: new_string"),
       "a"},
  };
  EditTool tool(dir_.path(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("f", c.before);
    base::Json input = c.input;
    input["file_path"] = "f";
    EXPECT_EQ(call(tool, input), c.want);
    EXPECT_EQ(get("f"), c.after);
  }
  EXPECT_EQ(call(tool, {{"old_string", "a"}, {"new_string", "b"}}),
            ToolResult::error("Missing required parameter: file_path"));
  EXPECT_EQ(call(tool, {{"file_path", "none"}, {"old_string", "a"}, {"new_string", "b"}}),
            ToolResult::error("Failed to read file none: No such file or directory (os error 2)"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"f"}));
}

TEST_F(FileToolsTest, EditKeepsModeAndLinks) {
  put("run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(::chmod(path("run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("run.sh").c_str(), path("abs-link").c_str()), 0);
  EditTool tool(dir_.path(), nullptr);
  EXPECT_EQ(call(tool, {{"file_path", "abs-link"}, {"old_string", "old"}, {"new_string", "new"}}),
            ToolResult::ok("Edited abs-link: replaced 1 occurrence(s)"));
  EXPECT_TRUE(fs::is_symlink(path("abs-link")));
  EXPECT_EQ(get("run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(path("run.sh")).permissions(), static_cast<fs::perms>(0755));
}

TEST_F(FileToolsTest, RelativePathsComeFromTheWorkingDirectoryNotTheProcess) {
  const fs::path before = fs::current_path();
  fs::current_path("/");
  put("here.txt", "x\n");
  EXPECT_EQ(call(read_, {{"file_path", "here.txt"}}), ToolResult::ok("     1\tx"));
  EXPECT_EQ(call(write_, {{"file_path", "sub/new.txt"}, {"content", "y"}}),
            ToolResult::ok("Created sub/new.txt (1 lines)"));
  EXPECT_EQ(get("sub/new.txt"), "y");
  EXPECT_EQ(
      call(edit_, {{"file_path", "sub/../sub/new.txt"}, {"old_string", "y"}, {"new_string", "z"}}),
      ToolResult::ok("Edited sub/../sub/new.txt: replaced 1 occurrence(s)"));
  EXPECT_EQ(get("sub/new.txt"), "z");
  fs::current_path(before);
}

TEST_F(FileToolsTest, DevicesAndPipesAreNeitherWaitedForNorReplaced) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // Nobody writes: empty, at once.
  EXPECT_EQ(call(ReadTool(dir_.path(), nullptr), {{"file_path", "pipe"}}), ToolResult::ok(""));
  // Nobody reads: the write fails at once and the pipe stays a pipe.
  EXPECT_EQ(call(write_, {{"file_path", "pipe"}, {"content", "x"}}),
            ToolResult::error("Failed to write file: No such device or address (os error 6)"));
  EXPECT_TRUE(fs::is_fifo(path("pipe")));
  ASSERT_EQ(::symlink("/dev/null", path("null").c_str()), 0);
  EXPECT_EQ(call(write_, {{"file_path", "null"}, {"content", "gone"}}),
            ToolResult::ok("Updated null (1 lines)"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"null", "pipe"}));
}

TEST(ReplaceFileTest, ReplacesAtomicallyAndCleansUp) {
  quroui::testkit::TempDir dir("replace_file_test");
  const std::string target = (dir / "t").string();
  ASSERT_TRUE(replace_file(target, "first", false).has_value());
  ASSERT_TRUE(replace_file(target, "second", false).has_value());
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "second");
  // A rename onto a directory fails; without the direct write that is the
  // answer, and nothing is left beside it.
  fs::create_directory(dir / "d");
  auto failed = replace_file((dir / "d").string(), "x", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
  // A loop of links is refused.
  ASSERT_EQ(::symlink("loop2", (dir / "loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (dir / "loop2").c_str()), 0);
  auto looped = replace_file((dir / "loop1").string(), "x", true);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace quro::tools
