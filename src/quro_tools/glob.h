// The built-in tool "Glob": files below a root whose paths match a glob
// pattern, newest first, at most 100.
//
// Pattern language: `?` one character, `*` any run of characters inside one
// path component, `[abc]`, `[a-z]` and `[!abc]` one character of (or outside)
// a set, and `**` standing alone as a whole component any number of
// directory levels, none included. Matching is case-sensitive; a leading dot
// needs no literal dot (`*` matches hidden names). The walk under `**`
// does not descend into links to directories. There is no escape
// character: `\` is an ordinary character. '/' is never matched by a
// wildcard or a set.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quro_tools/tool.h"

namespace quro::tools {

// Why a pattern does not compile: the position (0-based, counted in
// characters of the pattern text) and one of three fixed messages.
struct GlobPatternError {
  std::size_t position = 0;
  std::string_view message;

  // "Pattern syntax error near position {}: {}".
  std::string text() const;
  friend bool operator==(const GlobPatternError&, const GlobPatternError&) = default;
};

inline constexpr std::string_view kGlobErrorWildcards =
    "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kGlobErrorRecursive =
    "recursive wildcards must form a single path component";
inline constexpr std::string_view kGlobErrorRange = "invalid range pattern";

// One compiled pattern, split at '/'. Empty components ("a//b") are
// ignored; a pattern ending in '/' names directories only.
class GlobPattern {
 public:
  static std::expected<GlobPattern, GlobPatternError> compile(std::string_view pattern);

  // Whether `path`, split at '/' the same way, matches the whole pattern.
  bool matches(std::string_view path) const;
  // Whether one name matches component `index` (not a `**` component).
  bool component_matches(std::size_t index, std::string_view name) const;

  struct Token {
    enum Kind { Literal, AnyChar, AnyRun, Set } kind = Literal;
    // Set: inclusive ranges; Literal: one range holding its character
    // (a byte outside valid UTF-8 is 0x110000 plus the byte).
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool negated = false;  // Set: "[!...]"
  };
  struct Component {
    enum Kind { Literal, Wildcard, Recursive } kind = Literal;
    std::string literal;        // Literal: the name
    std::vector<Token> tokens;  // Wildcard
  };

  const std::vector<Component>& components() const { return components_; }
  bool absolute() const { return absolute_; }
  bool directories_only() const { return directories_only_; }

 private:
  std::vector<Component> components_;
  bool absolute_ = false;
  bool directories_only_ = false;
};

class GlobTool final : public Tool {
 public:
  explicit GlobTool(std::filesystem::path working_dir) : working_dir_(std::move(working_dir)) {}

  std::string name() const override { return "Glob"; }
  std::string description() const override;
  base::Json input_schema() const override;
  bool is_concurrency_safe(const base::Json&) const override { return true; }
  base::Task<types::ToolResult> execute(base::Json input) const override;
  types::ToolCategory category() const override { return types::ToolCategory::Info; }
  std::string describe(const base::Json& input) const override;

  // The whole search, without the coroutine: what `execute` yields.
  types::ToolResult run(const base::Json& input) const;

 private:
  std::filesystem::path working_dir_;
};

}  // namespace quro::tools
