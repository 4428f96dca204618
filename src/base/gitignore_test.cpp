#include "base/gitignore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::TempDir;

std::string_view name_of(IgnoreMatch m) {
  switch (m) {
    case IgnoreMatch::kNone:
      return "none";
    case IgnoreMatch::kIgnored:
      return "ignored";
    case IgnoreMatch::kIncluded:
      return "included";
  }
  return "?";
}

// Ours in the three answers git check-ignore gives: excluded (by the path's
// own rule or a parent directory's), re-included by a negation, or no rule.
IgnoreMatch verdict(const IgnoreStack& stack, std::string_view path, bool is_dir) {
  if (stack.is_ignored(path, is_dir)) return IgnoreMatch::kIgnored;
  return stack.match(path, is_dir);
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

// A scratch repository and git's own verdicts on paths inside it. Nothing of
// the user's git configuration (global excludes file included) takes part.
class GitRepo {
 public:
  GitRepo() : dir_("quroui-gitignore-test") { EXPECT_EQ(git("init -q ."), 0); }
  fs::path root() const { return dir_.path(); }

  // Makes `path` exist as a directory or a file, as git reads the file
  // system to tell which one it is.
  void make(std::string_view path, bool is_dir) const {
    if (is_dir) {
      fs::create_directories(root() / path);
    } else if (!fs::exists(root() / path)) {
      write_file(root() / path, "x");
    }
  }

  // git check-ignore's verdict for each path (they must exist).
  std::map<std::string, IgnoreMatch> check(const std::vector<std::string>& paths) const {
    std::string input;
    for (const auto& p : paths) input.append(p).push_back('\0');
    write_file(dir_ / "check.in", input);
    git("check-ignore --no-index -v -n -z --stdin < ../check.in > ../check.out");
    std::ifstream in(dir_ / "check.out", std::ios::binary);
    const std::string out{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t nul = out.find('\0'); nul != std::string::npos;
         start = nul + 1, nul = out.find('\0', start)) {
      fields.push_back(out.substr(start, nul - start));
    }
    std::map<std::string, IgnoreMatch> verdicts;
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
      const std::string& pattern = fields[i + 2];
      verdicts[fields[i + 3]] = pattern.empty()          ? IgnoreMatch::kNone
                                : pattern.front() == '!' ? IgnoreMatch::kIncluded
                                                         : IgnoreMatch::kIgnored;
    }
    return verdicts;
  }

 private:
  int git(const std::string& args) const {
    const std::string command = "cd '" + (dir_ / "repo").string() +
                                "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                                "git -c core.excludesFile=/dev/null -c core.ignoreCase=false " +
                                args;
    return std::system(command.c_str());
  }

  struct Scratch {
    explicit Scratch(std::string_view prefix) : temp(prefix) {
      fs::create_directories(temp / "repo");
    }
    TempDir temp;
    fs::path path() const { return temp / "repo"; }
    fs::path operator/(std::string_view name) const { return temp / name; }
  };
  Scratch dir_;
};

// git's verdict on each case (anything with `text`, `path` and `is_dir`),
// every case in a directory of its own with its text as the .gitignore there.
template <class Cases>
std::vector<IgnoreMatch> git_on_each(const Cases& cases) {
  GitRepo repo;
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    const std::string dir = "c" + std::to_string(paths.size());
    write_file(repo.root() / dir / ".gitignore", c.text);
    paths.push_back(dir + "/" + std::string(c.path));
    repo.make(paths.back(), c.is_dir);
  }
  const auto git = repo.check(paths);
  std::vector<IgnoreMatch> out;
  for (const auto& path : paths) {
    const auto found = git.find(path);
    if (found == git.end()) ADD_FAILURE() << "git gave no answer for " << path;
    out.push_back(found == git.end() ? IgnoreMatch::kNone : found->second);
  }
  return out;
}

struct Row {
  std::string_view text;  // the ignore file
  std::string_view path;  // relative to the file's directory
  bool is_dir;
  IgnoreMatch expected;
};

constexpr auto kIgnored = IgnoreMatch::kIgnored;
constexpr auto kIncluded = IgnoreMatch::kIncluded;
constexpr auto kNone = IgnoreMatch::kNone;

// Each row gets a directory of its own in one repository, holding the row's
// file as its .gitignore.
const Row kRows[] = {
    // Lines, comments, escapes, spaces.
    {"foo\n", "foo", false, kIgnored},
    {"foo", "foo", false, kIgnored},
    {"foo\n", "a/b/foo", false, kIgnored},
    {"foo\n", "foobar", false, kNone},
    {"Foo\n", "foo", false, kNone},
    {"\n\n# foo\n", "# foo", false, kNone},
    {"\\#foo\n", "#foo", false, kIgnored},
    {"\\!foo\n", "!foo", false, kIgnored},
    {"foo   \n", "foo", false, kIgnored},
    {"foo\\ \n", "foo ", false, kIgnored},
    {"foo\\ \n", "foo", false, kNone},
    {"foo\r\nbar\r\n", "bar", false, kIgnored},
    {"\xEF\xBB\xBF"
     "foo\n",
     "foo", false, kIgnored},
    {"\xC3\xA9*\n", "\xC3\xA9t\xC3\xA9", false, kIgnored},
    // Negation; the last matching rule wins.
    {"*.log\n!keep.log\n", "keep.log", false, kIncluded},
    {"*.log\n!keep.log\n", "other.log", false, kIgnored},
    {"!keep.log\n*.log\n", "keep.log", false, kIgnored},
    // Directories only.
    {"build/\n", "build", true, kIgnored},
    {"build/\n", "build", false, kNone},
    {"build/\n", "src/build", true, kIgnored},
    {"build/\n", "build/out.o", false, kIgnored},
    {"*\n!*/\n", "d", true, kIncluded},
    // Nothing below an excluded directory comes back; its contents can.
    {"build/\n!build/keep.txt\n", "build/keep.txt", false, kIgnored},
    {"build/*\n!build/keep.txt\n", "build/keep.txt", false, kIncluded},
    // Anchoring: a leading or middle slash.
    {"/foo\n", "foo", false, kIgnored},
    {"/foo\n", "a/foo", false, kNone},
    {"doc/frotz\n", "doc/frotz", false, kIgnored},
    {"doc/frotz\n", "a/doc/frotz", false, kNone},
    // "*" and "?" stay inside one component.
    {"doc/*.txt\n", "doc/a.txt", false, kIgnored},
    {"doc/*.txt\n", "doc/sub/a.txt", false, kNone},
    {"a?c\n", "abc", false, kIgnored},
    {"a?c\n", "ac", false, kNone},
    {"d/x?y\n", "d/x/y", false, kNone},
    // Bracket expressions.
    {"[abc].txt\n", "b.txt", false, kIgnored},
    {"[a-c].txt\n", "c.txt", false, kIgnored},
    {"[a-c].txt\n", "d.txt", false, kNone},
    {"[!a-c].txt\n", "d.txt", false, kIgnored},
    {"[^a-c].txt\n", "a.txt", false, kNone},
    {"[]x].txt\n", "].txt", false, kIgnored},
    {"[a\\]]x\n", "]x", false, kIgnored},
    {"[a-]x\n", "-x", false, kIgnored},
    {"d/a[!x]b\n", "d/a/b", false, kNone},
    {"[[:digit:]]x\n", "5x", false, kIgnored},
    {"[[:digit:]]x\n", "ax", false, kNone},
    {"[[:bogus:]]x\n", "5x", false, kNone},
    {"[abc\nfoo\n", "foo", false, kIgnored},
    {"[abc\n", "[abc", false, kNone},
    // "**" as a whole component, and not.
    {"**/foo\n", "foo", false, kIgnored},
    {"**/foo\n", "a/b/foo", false, kIgnored},
    {"**/foo/bar\n", "x/foo/bar", false, kIgnored},
    {"abc/**\n", "abc/x/y", false, kIgnored},
    {"abc/**\n", "abc", true, kNone},
    {"a/**/b\n", "a/b", false, kIgnored},
    {"a/**/b\n", "a/x/y/b", false, kIgnored},
    {"a/**/b\n", "a/xb", false, kNone},
    {"a/**b\n", "a/xb", false, kIgnored},
    {"a/**b\n", "a/x/b", false, kNone},
    {"a/b**\n", "a/bc/d", false, kIgnored},
    {"**\n", "x/y", false, kIgnored},
    // Backslash escapes; a trailing backslash can match nothing.
    {"\\*.txt\n", "*.txt", false, kIgnored},
    {"\\*.txt\n", "a.txt", false, kNone},
    {"a\\?b\n", "a?b", false, kIgnored},
    {"foo\\\n", "foo\\", false, kNone},
    // Patterns that make a backtracking matcher take exponential time.
    {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false,
     kNone},
    {"**/a/**/a/**/a/**/a/**/a/**/a/**/b\n", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/c", false,
     kNone},
};

TEST(Gitignore, RulesAnswerAsGitDoes) {
  for (const Row& row : kRows) {
    IgnoreStack stack;
    stack.push("", IgnoreRules::parse(row.text));
    EXPECT_EQ(name_of(verdict(stack, row.path, row.is_dir)), name_of(row.expected))
        << "pattern file \"" << row.text << "\", path " << row.path;
  }

  if (!have_git()) GTEST_SKIP() << "git is not installed: the rows were not checked against git";
  const auto git = git_on_each(kRows);
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    EXPECT_EQ(name_of(git[i]), name_of(kRows[i].expected))
        << "git disagrees on pattern file \"" << kRows[i].text << "\", path " << kRows[i].path;
  }
}

// Patterns and paths drawn from a small alphabet of the characters that
// matter, so that the combinations nobody writes by hand meet git as well.
TEST(Gitignore, GeneratedPatternsAnswerAsGitDoes) {
  if (!have_git()) GTEST_SKIP() << "git is not installed: nothing to compare with";
  std::mt19937 random(20261220);
  auto draw = [&](std::string_view alphabet, std::size_t min, std::size_t max) {
    std::string out(std::uniform_int_distribution<std::size_t>(min, max)(random), ' ');
    for (char& c : out) {
      c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    return out;
  };
  struct Case {
    std::string text;
    std::string path;
    bool is_dir;
  };
  std::vector<Case> cases;
  auto one_in = [&](int n) { return random() % n == 0; };
  auto components = [&](std::string_view alphabet, int most) {
    std::string out;
    for (int n = 1 + static_cast<int>(random() % most); n > 0; --n) {
      if (!out.empty()) out += '/';
      out += one_in(5) ? std::string("**") : draw(alphabet, 1, 3);
    }
    return out;
  };
  for (int i = 0; i < 1000; ++i) {
    std::string pattern = components("aabb*?[]!^-\\:", 3);
    if (one_in(6)) pattern = "/" + pattern;
    if (one_in(6)) pattern += "/";
    if (one_in(6)) pattern = "!" + pattern;
    std::string path = draw("aabb*[]-", 1, 2);
    for (int depth = random() % 4; depth > 0; --depth) path = draw("aabb*[]-", 1, 2) + "/" + path;
    cases.push_back({pattern + "\n", path, one_in(2)});
  }
  const auto git = git_on_each(cases);
  const std::set<IgnoreMatch> seen(git.begin(), git.end());
  EXPECT_EQ(seen.size(), 3U) << "the drawn cases miss one of git's three answers";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    IgnoreStack stack;
    stack.push("", IgnoreRules::parse(cases[i].text));
    EXPECT_EQ(name_of(verdict(stack, cases[i].path, cases[i].is_dir)), name_of(git[i]))
        << "pattern file \"" << cases[i].text << "\", path " << cases[i].path
        << (cases[i].is_dir ? " (directory)" : "");
  }
}

// Several files at several levels: deeper files override shallower ones, any
// .gitignore overrides info/exclude, and nothing below an excluded directory
// is re-included, not even by an ignore file inside it.
TEST(Gitignore, FilesCombineAsGitCombinesThem) {
  struct File {
    std::string_view dir;
    std::string_view name;
    std::string_view text;
  };
  const File files[] = {
      {"", ".git/info/exclude", "*.tmp\nsecret\n"},
      {"", ".gitignore", "*.log\n!important.tmp\nbuild/\n!build/keep\nout/*\n!out/keep\n"},
      {"sub", "sub/.gitignore", "!debug.log\nnested/\n"},
      {"sub/nested", "sub/nested/.gitignore", "!*\n"},
  };
  struct Probe {
    std::string_view path;
    bool is_dir;
    IgnoreMatch expected;
  };
  const Probe rows[] = {
      {"a.tmp", false, kIgnored},          {"important.tmp", false, kIncluded},
      {"sub/secret", false, kIgnored},     {"sub/debug.log", false, kIncluded},
      {"sub/other.log", false, kIgnored},  {"debug.log", false, kIgnored},
      {"build/keep", false, kIgnored},     {"out/keep", false, kIncluded},
      {"out/other", false, kIgnored},      {"sub/nested/f", false, kIgnored},
      {"subx/debug.log", false, kIgnored},
  };
  IgnoreStack stack;
  for (const File& f : files) stack.push(std::string(f.dir), IgnoreRules::parse(f.text));
  for (const Probe& row : rows) {
    EXPECT_EQ(name_of(verdict(stack, row.path, row.is_dir)), name_of(row.expected)) << row.path;
  }

  if (!have_git()) GTEST_SKIP() << "git is not installed: the rows were not checked against git";
  GitRepo repo;
  for (const File& f : files) write_file(repo.root() / f.name, f.text);
  std::vector<std::string> paths;
  for (const Probe& row : rows) {
    paths.emplace_back(row.path);
    repo.make(row.path, row.is_dir);
  }
  const auto git = repo.check(paths);
  for (const Probe& row : rows) {
    const auto found = git.find(std::string(row.path));
    ASSERT_NE(found, git.end()) << "git gave no answer for " << row.path;
    EXPECT_EQ(name_of(found->second), name_of(row.expected)) << "git disagrees on " << row.path;
  }
}

// Files outside git's view: ancestors of the walk root and ".ignore" files,
// pushed in the walker's order, with paths relative to the file-system root.
TEST(Gitignore, StackScopesFilesToTheirDirectories) {
  IgnoreStack stack;
  stack.push("home/u", IgnoreRules::parse("*.log\n/top\n"));
  stack.push("home/u/ws", IgnoreRules::parse("!keep.log\n"));         // ws/.gitignore
  stack.push("home/u/ws", IgnoreRules::parse("keep.log\n!x.log\n"));  // ws/.ignore
  EXPECT_TRUE(stack.is_ignored("home/u/ws/a.log", false));
  EXPECT_TRUE(stack.is_ignored("home/u/ws/keep.log", false));
  EXPECT_EQ(stack.match("home/u/ws/x.log", false), kIncluded);
  // An anchored pattern is anchored to its own file's directory.
  EXPECT_TRUE(stack.is_ignored("home/u/top", false));
  EXPECT_FALSE(stack.is_ignored("home/u/ws/top", false));
  // A file applies below its directory only, not to a sibling sharing a prefix.
  EXPECT_EQ(stack.match("home/u/wsx/keep.log", false), kIgnored);
  EXPECT_EQ(stack.match("home/other/a.log", false), kNone);

  stack.pop();
  stack.pop();
  EXPECT_TRUE(stack.is_ignored("home/u/ws/x.log", false));
  EXPECT_EQ(stack.depth(), 1U);
}

}  // namespace
}  // namespace base
