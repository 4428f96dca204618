// Ignore-file rules from outside (".gitignore", ".ignore" in any tree walked)
// and paths matched against them. The input is the file's text, a NUL, then a
// path. Parsing and matching never fail, answer the same twice, and cost the
// product of the lengths at most (the run's timeout catches a matcher that
// backtracks). A pattern without wildcards matches exactly its own path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/gitignore.h"
#include "fuzz/check.h"

namespace {

// A path that, written as an ignore-file line, is a plain literal pattern.
bool literal_pattern(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.back() == ' ') return false;
  if (path.front() == '!' || path.front() == '#' || path.starts_with("\xEF\xBB\xBF")) return false;
  if (path.find("//") != std::string_view::npos) return false;
  return path.find_first_of(std::string_view("*?[\\\n\r\0", 8)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [text, path] = fuzz::split_at(fuzz::as_text(data, size), '\0');

  const auto rules = base::IgnoreRules::parse(text);
  fuzz::require(rules.size() == base::IgnoreRules::parse(text).size(), "parsing is deterministic");
  base::IgnoreStack stack;
  stack.push("", base::IgnoreRules::parse(text));
  for (const bool is_dir : {false, true}) {
    const auto verdict = rules.match(path, is_dir);
    fuzz::require(verdict == rules.match(path, is_dir), "matching is deterministic");
    fuzz::require(verdict == stack.match(path, is_dir), "a stack of one file answers as the file");
    if (verdict == base::IgnoreMatch::kIgnored) {
      fuzz::require(stack.is_ignored(path, is_dir), "an excluded path is ignored");
    }
  }

  if (literal_pattern(path)) {
    const auto literal = base::IgnoreRules::parse(path);
    fuzz::require(literal.size() == 1, "a literal line is one pattern");
    fuzz::require(literal.match(path, false) == base::IgnoreMatch::kIgnored,
                  "a literal pattern matches its own path");
    fuzz::require(literal.match(std::string(path) + "x", false) == base::IgnoreMatch::kNone,
                  "a literal pattern matches no longer name");
    const bool anchored = path.find('/') != std::string_view::npos;
    fuzz::require(literal.match("x/" + std::string(path), false) ==
                      (anchored ? base::IgnoreMatch::kNone : base::IgnoreMatch::kIgnored),
                  "a literal pattern with a slash is anchored, one without matches at any depth");
  }
  return 0;
}
