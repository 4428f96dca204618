#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "quro_memory/index.h"
#include "quro_memory/paths.h"
#include "quro_memory/prompt.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::memory {
namespace {

using quroui::testkit::ScopedEnv;
using quroui::testkit::TempDir;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Python's own hash of a bytes object is SipHash-1-3 under two zero keys
// when PYTHONHASHSEED is 0: an independent reference for the suffix.
std::optional<std::string> reference_hash_hex(const std::string& bytes) {
  if (!std::filesystem::exists("/usr/bin/python3")) return std::nullopt;
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  const std::string command = fmt::format(
      "PYTHONHASHSEED=0 /usr/bin/python3 -c \"print(format(hash(bytes.fromhex('{}')+b'\\xff') & "
      "(2**64-1), 'x'))\"",
      hex);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

TEST(SanitizePath, ReplacesEveryCharacterThatIsNotAnAsciiLetterOrDigit) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"/Users/ann/my proj", "-Users-ann-my-proj"},
      {"C:\\work\\x_y.z", "C--work-x-y-z"},
      // One "-" per character, not per byte.
      {"/home/J\xC3\xBCrgen/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80", "-home-J-rgen-----"},
      // An ill-formed byte counts as one character.
      {"a\xFF"
       "b",
       "a-b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_path(c.input), c.expected) << c.input;
  }
}

TEST(SanitizePath, KeepsNamesOfExactlyTwoHundredCharactersWhole) {
  const std::string path = "/" + std::string(199, 'a');
  EXPECT_EQ(sanitize_path(path), "-" + std::string(199, 'a'));
}

TEST(SanitizePath, LongNamesEndInTheHashOfTheOriginalBytes) {
  // Multi-byte characters make the original bytes differ from the
  // replaced text, so hashing the wrong one shows.
  std::string path = "/projects/";
  while (base::utf8_prefix(path, 249).size() == path.size()) path += "d\xC3\xA9p\xC3\xB4t/";
  path = std::string(base::utf8_prefix(path, 250));
  auto expected_hash = reference_hash_hex(path);
  if (!expected_hash) GTEST_SKIP() << "no /usr/bin/python3 to compute the reference hash";

  const std::string name = sanitize_path(path);
  const std::string replaced = sanitize_path(std::string(base::utf8_prefix(path, 200)));
  ASSERT_EQ(replaced.size(), 200u);
  EXPECT_EQ(name, replaced + "-" + *expected_hash);
}

TEST(SanitizePath, LongNamesThatDifferOnlyAfterTwoHundredCharactersDiffer) {
  const std::string prefix = "/" + std::string(230, 'x');
  const std::string a = sanitize_path(prefix + "/alpha");
  const std::string b = sanitize_path(prefix + "/bravo");
  EXPECT_EQ(a.substr(0, 201), b.substr(0, 201));
  EXPECT_NE(a, b);
}

TEST(AutoMemoryDir, UsesTheConfiguredBase) {
  ScopedEnv memory("QURORS_MEMORY_DIR", std::string("/m"));
  EXPECT_EQ(auto_memory_dir("/Users/ann/my proj"),
            std::filesystem::path("/m/projects/-Users-ann-my-proj/memory"));
}

TEST(AutoMemoryDir, AnEmptyVariableMeansTheConfigurationDirectory) {
  TempDir dir("quro_memory_test");
  ScopedEnv memory("QURORS_MEMORY_DIR", std::string());
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_EQ(auto_memory_dir("/w/p"), dir.path() / "qurors" / "projects" / "-w-p" / "memory");
}

std::string numbered_lines(std::size_t count, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text.push_back('\n');
    std::string line = fmt::format("- entry {}", i);
    line.resize(width, '.');
    text += line;
  }
  return text;
}

constexpr std::string_view kWarningHead = "\n\n> WARNING: MEMORY.md is ";
constexpr std::string_view kWarningTail =
    ". Only part of it was loaded. Keep index entries to one line under ~200 chars; move detail "
    "into topic files.";

TEST(TruncateIndex, KeepsAnIndexWithinTheLimitsTrimmed) {
  const TruncatedIndex shown = truncate_index("\n  - a\r\n- b\n\n");
  EXPECT_EQ(shown, (TruncatedIndex{"- a\r\n- b", 2, 8, false}));
  EXPECT_EQ(truncate_index(" \n\t\xE3\x80\x80 "), TruncatedIndex{});
}

TEST(TruncateIndex, CutsAndWarnsPerLimit) {
  struct Case {
    const char* name;
    std::string index;
    std::string kept;
    std::string reason;
  };
  const std::string lines201 = numbered_lines(201, 20);
  const std::string long10 = numbered_lines(10, 3000);     // 10 lines, 30009 bytes
  const std::string both = numbered_lines(300, 150);       // 300 lines, 45299 bytes
  const std::string both_head = numbered_lines(200, 150);  // 30199 bytes, still too long
  const std::string one_line(30000, 'x');
  const Case cases[] = {
      {"lines", lines201, numbered_lines(200, 20), "201 lines (limit: 200)"},
      {"bytes", long10, numbered_lines(8, 3000),
       "29.3 KB (limit: 24.4 KB) \xE2\x80\x94 index entries are too long"},
      {"both", both, numbered_lines(165, 150), "300 lines and 44.2 KB"},
      {"no line break", one_line, std::string(25000, 'x'),
       "29.3 KB (limit: 24.4 KB) \xE2\x80\x94 index entries are too long"},
  };
  ASSERT_EQ(long10.size(), 30009u);
  ASSERT_GT(both_head.size(), kMaxIndexBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TruncatedIndex shown = truncate_index(c.index);
    EXPECT_TRUE(shown.was_truncated);
    EXPECT_EQ(shown.byte_count, c.index.size());
    EXPECT_EQ(shown.content,
              c.kept + std::string(kWarningHead) + c.reason + std::string(kWarningTail));
  }
  EXPECT_EQ(truncate_index(lines201).line_count, 201u);
  EXPECT_EQ(truncate_index(long10).line_count, 10u);
}

TEST(TruncateIndex, AByteCutInsideACharacterStaysOnABoundary) {
  // 24999 ASCII bytes, then three-byte characters: byte 25000 falls inside one.
  std::string over = std::string(24999, 'a');
  for (int i = 0; i < 400; ++i) over += "\xE6\x97\xA5";
  const TruncatedIndex shown = truncate_index(over);
  ASSERT_TRUE(shown.was_truncated);
  const std::string kept = shown.content.substr(0, shown.content.find(kWarningHead));
  EXPECT_TRUE(base::is_valid_utf8(shown.content));
  EXPECT_LE(kept.size(), kMaxIndexBytes);
  EXPECT_GE(kept.size(), kMaxIndexBytes - 3);
  EXPECT_EQ(over.compare(0, kept.size(), kept), 0);
}

TEST(TruncateIndex, IllFormedBytesNeverReachTheContent) {
  const TruncatedIndex shown = truncate_index("- a\xC3\n- b\xFF");
  EXPECT_TRUE(base::is_valid_utf8(shown.content));
  EXPECT_EQ(shown.content, "- a\xEF\xBF\xBD\n- b\xEF\xBF\xBD");
}

std::string expected_prompt(const std::filesystem::path& dir, const std::string& index_part) {
  return "# auto memory\n\nYou have a persistent, file-based memory system at `" + dir.string() +
         "`. This directory already exists \xE2\x80\x94 write to it directly with the Write tool "
         "(do not run mkdir or check for its existence).\n\n" +
         std::string(kMemoryGuidance) + "\n\n## MEMORY.md\n\n" + index_part;
}

TEST(MemoryPrompt, ShowsTheEmptySentenceWithoutAUsableIndex) {
  TempDir dir("quro_memory_test");
  const std::string empty =
      "Your MEMORY.md is currently empty. When you save new memories, they will appear here.";
  EXPECT_EQ(build_memory_prompt_minimal(dir.path()), expected_prompt(dir.path(), empty));
  EXPECT_EQ(build_memory_prompt_minimal(dir / "missing"), expected_prompt(dir / "missing", empty));
  write_file(dir / "MEMORY.md", " \n\t\n");
  EXPECT_EQ(build_memory_prompt_minimal(dir.path()), expected_prompt(dir.path(), empty));
}

TEST(MemoryPrompt, ShowsTheIndexAsTruncated) {
  TempDir dir("quro_memory_test");
  write_file(dir / "MEMORY.md", "\n- [Style](style.md): tabs\n");
  EXPECT_EQ(build_memory_prompt_minimal(dir.path()),
            expected_prompt(dir.path(), "- [Style](style.md): tabs"));
  const std::string big = numbered_lines(250, 10);
  write_file(dir / "MEMORY.md", big);
  EXPECT_EQ(build_memory_prompt_minimal(dir.path()),
            expected_prompt(dir.path(), truncate_index(big).content));
}

TEST(MemoryPrompt, GuidanceOpensWithTheFixedSentence) {
  EXPECT_TRUE(kMemoryGuidance.starts_with(
      "You should build up this memory system over time so that future conversations can have "
      "a complete picture of who the user is, how they'd like to collaborate with you, what "
      "behaviors to avoid or repeat, and the context behind the work the user gives you."));
  for (std::string_view word : {"user, feedback, project, reference", "frontmatter", "MEMORY.md"})
    EXPECT_NE(kMemoryGuidance.find(word), std::string_view::npos) << word;
}

}  // namespace
}  // namespace quro::memory
