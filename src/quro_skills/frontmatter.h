// Skill front matter: splitting a skill text into its YAML front matter and
// its body, reading the front matter leniently (one repair pass, otherwise
// empty), turning it into the skill record, and brace expansion of path
// patterns. Everything here is pure and never fails; trouble shows only as
// the two warnings of `parse_frontmatter` (target `quro_skills::frontmatter`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "quro_skills/types.h"

namespace quro::skills {

// One string, or a list of strings.
using StringOrVec = std::variant<std::string, std::vector<std::string>>;
// A boolean, or any string.
using BoolOrString = std::variant<bool, std::string>;
// A string, or a signed 64-bit integer.
using StringOrNumber = std::variant<std::string, std::int64_t>;

// The accepted keys of a front matter; a member is absent when the key is
// absent or null.
struct FrontmatterData {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<StringOrVec> allowed_tools;  // "allowed-tools"
  std::optional<std::string> argument_hint;  // "argument-hint"
  std::optional<StringOrVec> arguments;
  std::optional<std::string> when_to_use;  // "when-to-use"
  std::optional<std::string> version;
  std::optional<std::string> model;
  std::optional<StringOrNumber> effort;
  std::optional<std::string> context;
  std::optional<std::string> agent;
  std::optional<StringOrVec> paths;
  std::optional<std::string> shell;
  std::optional<BoolOrString> user_invocable;                // "user-invocable"
  std::optional<BoolOrString> hide_from_slash_command_tool;  // "hide-from-slash-command-tool"
  // The "hooks" value, already converted to JSON; absent also when it
  // cannot be expressed as JSON.
  std::optional<base::Json> hooks;
  std::optional<std::string> type;
  std::optional<std::string> skills;

  friend bool operator==(const FrontmatterData&, const FrontmatterData&) = default;
};

struct ParsedMarkdown {
  FrontmatterData frontmatter;
  // The text after the front matter; the whole text when there is none.
  std::string body;
};

// Reads one YAML text as a front matter: exactly one document holding a
// mapping, known keys typed as above (plain scalars typed by the YAML core
// schema), unknown keys skipped, a key given twice refused. The error text
// names what went wrong ("duplicate field `name`", "data did not match any
// variant of untagged enum StringOrVec", or the YAML reader's message).
std::expected<FrontmatterData, std::string> read_frontmatter_yaml(std::string_view yaml);

// Quotes the plain values of top-level "key: value" lines that hold YAML
// indicator characters, so that a second reading takes them as strings.
std::string repair_frontmatter_yaml(std::string_view yaml);

// Splits a skill text into front matter and body and reads the front matter:
// first as written, then once repaired, otherwise as empty (each failure
// logged as a warning with field `error`).
ParsedMarkdown parse_frontmatter(std::string_view text);

// The names of a comma-separated list ("Bash, Read"), each trimmed of
// white space, empty ones left out.
std::vector<std::string> frontmatter_split_commas(std::string_view text);

// The front matter of a Markdown text as JSON with every key it holds, for
// judging what another program would take from it: first as written, then
// once repaired. Nothing when the text has no front matter; the reason when
// it has one that cannot be read as a YAML mapping either way.
std::expected<std::optional<base::Json>, std::string> frontmatter_json(std::string_view text);

// The skill record from a parsed text and what the caller knows of its place.
SkillMetadata parse_skill_fields(const ParsedMarkdown& parsed, std::string_view body,
                                 std::string_view name, SkillSource source,
                                 SkillLoadedFrom loaded_from, std::optional<std::string> skill_dir);

// Past this many patterns a brace expansion stops (the patterns found so far
// are kept, in order); so does one that has built this many bytes of
// intermediate and final patterns. The list of a skill's `paths` is cut at
// the same number of patterns.
inline constexpr std::size_t kMaxBracePatterns = 1024;
inline constexpr std::size_t kMaxBraceExpansionBytes = 1 << 20;

// "src/{a,b}/*.{ts,tsx}" gives the four patterns, left group first. Groups
// do not nest (the first "}" after the first "{" closes it); a pattern
// without a complete group stands for itself. Never empty.
std::vector<std::string> expand_braces(std::string_view pattern);

}  // namespace quro::skills
