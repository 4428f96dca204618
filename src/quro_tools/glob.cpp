#include "quro_tools/glob.h"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quro_tools/input.h"

namespace quro::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGlobTarget = "quro_tools::glob";
constexpr std::size_t kGlobMaxFiles = 100;

constexpr std::string_view kGlobDescription =
    "Fast file pattern matching tool that works with any codebase size.\n"
    "\n"
    "- Supports glob patterns like \"**/*.rs\" or \"src/**/*.ts\".\n"
    "- Returns matching file paths sorted by modification time (newest first).\n"
    "- Returns at most 100 results. Only returns files, not directories.\n"
    "- The path parameter defaults to the current working directory.\n"
    "- Use this tool when you need to find files by name or extension patterns.";

// Code points of a name; a byte that starts no valid sequence stands for
// itself above the Unicode range, so it only ever equals the same byte.
std::vector<char32_t> glob_code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = base::utf8_sequence_length(text.substr(pos));
    if (len == 0) {
      out.push_back(0x110000u + static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    std::size_t at = pos;
    out.push_back(*base::utf8_decode(text, at));
    pos += len;
  }
  return out;
}

bool glob_token_matches(const GlobPattern::Token& token, char32_t c) {
  using Token = GlobPattern::Token;
  switch (token.kind) {
    case Token::Literal:
      return token.ranges.front().first == c;
    case Token::AnyChar:
      return true;
    case Token::Set: {
      const bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                                  [c](const auto& r) { return r.first <= c && c <= r.second; });
      return in != token.negated;
    }
    case Token::AnyRun:
      return false;
  }
  return false;
}

// Wildcard matching with one remembered `*`: linear in the common case,
// O(name x pattern) at worst, never exponential.
bool glob_tokens_match(const std::vector<GlobPattern::Token>& tokens, std::string_view name) {
  const auto chars = glob_code_points(name);
  std::size_t i = 0, j = 0, mark = 0;
  std::optional<std::size_t> star;
  while (i < chars.size()) {
    if (j < tokens.size() && tokens[j].kind == GlobPattern::Token::AnyRun) {
      star = j++;
      mark = i;
    } else if (j < tokens.size() && glob_token_matches(tokens[j], chars[i])) {
      ++i;
      ++j;
    } else if (star) {
      j = *star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < tokens.size() && tokens[j].kind == GlobPattern::Token::AnyRun) ++j;
  return j == tokens.size();
}

std::vector<std::string_view> glob_split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The compiler's reading position: byte offset and character count.
struct GlobCursor {
  std::string_view text;
  std::size_t byte = 0;
  std::size_t index = 0;

  bool done() const { return byte >= text.size(); }
  char peek() const { return text[byte]; }
  char32_t take() {
    const std::size_t len = base::utf8_sequence_length(text.substr(byte));
    ++index;
    if (len == 0) return 0x110000u + static_cast<unsigned char>(text[byte++]);
    std::size_t at = byte;
    const char32_t c = *base::utf8_decode(text, at);
    byte += len;
    return c;
  }
};

using GlobSetResult = std::expected<GlobPattern::Token, GlobPatternError>;

// A set from just after its '['; `open` is the position of the '['.
GlobSetResult glob_parse_set(GlobCursor& cur, std::size_t open) {
  GlobPattern::Token token;
  token.kind = GlobPattern::Token::Set;
  const GlobPatternError bad{open, kGlobErrorRange};
  if (!cur.done() && cur.peek() == '!') {
    token.negated = true;
    cur.take();
  }
  bool first = true;
  while (true) {
    if (cur.done() || cur.peek() == '/') return std::unexpected(bad);
    if (cur.peek() == ']' && !first) {
      cur.take();
      return token;
    }
    first = false;
    const char32_t lo = cur.take();
    char32_t hi = lo;
    // "a-z"; a '-' before the closing ']' is an ordinary member.
    if (!cur.done() && cur.peek() == '-' && cur.byte + 1 < cur.text.size() &&
        cur.text[cur.byte + 1] != ']') {
      cur.take();
      if (cur.peek() == '/') return std::unexpected(bad);
      hi = cur.take();
      if (hi < lo) return std::unexpected(bad);
    }
    token.ranges.emplace_back(lo, hi);
  }
}

void glob_finish_component(std::vector<GlobPattern::Component>& out,
                           std::vector<GlobPattern::Token>& tokens, bool recursive) {
  using Component = GlobPattern::Component;
  if (recursive) {
    if (out.empty() || out.back().kind != Component::Recursive) {
      out.push_back(Component{Component::Recursive, {}, {}});
    }
    return;
  }
  if (tokens.empty()) return;
  const bool literal = std::all_of(tokens.begin(), tokens.end(),
                                   [](const auto& t) { return t.kind == GlobPattern::Token::Literal; });
  Component component;
  if (literal) {
    component.kind = Component::Literal;
    for (const auto& t : tokens) {
      const char32_t c = t.ranges.front().first;
      if (c >= 0x110000u) {
        component.literal.push_back(static_cast<char>(c - 0x110000u));
      } else {
        base::utf8_append(component.literal, c);
      }
    }
  } else {
    component.kind = Component::Wildcard;
    component.tokens = std::move(tokens);
  }
  out.push_back(std::move(component));
  tokens.clear();
}

struct GlobFound {
  fs::file_time_type mtime;
  std::string display;
};

// The walk: directories are read as it goes, their entries in byte order
// of their names; a path reached twice (through two `**`) counts once.
class GlobWalk {
 public:
  GlobWalk(const GlobPattern& pattern, fs::path root) : pattern_(pattern), root_(std::move(root)) {}

  void walk(const fs::path& path, std::size_t index) {
    if (full()) return;
    const auto& comps = pattern_.components();
    if (index == comps.size()) {
      consider(path);
      return;
    }
    const auto& comp = comps[index];
    switch (comp.kind) {
      case GlobPattern::Component::Literal: {
        fs::path next = path / comp.literal;
        std::error_code ec;
        if (fs::symlink_status(next, ec).type() != fs::file_type::not_found && !ec) {
          walk(next, index + 1);
        }
        return;
      }
      case GlobPattern::Component::Wildcard:
        for (const auto& entry : sorted_entries(path)) {
          if (full()) return;
          if (pattern_.component_matches(index, entry.name)) walk(path / entry.name, index + 1);
        }
        return;
      case GlobPattern::Component::Recursive:
        // No level first: the entries here meet the rest of the pattern.
        walk(path, index + 1);
        for (const auto& entry : sorted_entries(path)) {
          if (full()) return;
          if (entry.real_directory) {
            // Only real directories are descended into, so a link cannot
            // make the walk go round in circles.
            walk(path / entry.name, index);
          } else if (index + 1 == comps.size()) {
            // A trailing `**` takes every name below it.
            walk(path / entry.name, index + 1);
          }
        }
        return;
    }
  }

  std::vector<GlobFound> take() { return std::move(found_); }

 private:
  struct Entry {
    std::string name;
    bool real_directory = false;
  };

  bool full() const { return found_.size() >= kGlobMaxFiles; }

  static std::vector<Entry> sorted_entries(const fs::path& dir) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      const bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
      entries.push_back({it->path().filename().string(), is_dir && !type_ec});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  void consider(const fs::path& path) {
    if (pattern_.directories_only()) return;
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec)) || ec) return;
    if (!seen_.insert(path.native()).second) return;
    std::error_code time_ec;
    auto mtime = fs::last_write_time(path, time_ec);
    if (time_ec) mtime = fs::file_time_type::min();
    found_.push_back({mtime, base::utf8_lossy(display(path))});
  }

  std::string display(const fs::path& path) const {
    fs::path rel = path.lexically_relative(root_);
    if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") return rel.native();
    return path.native();
  }

  const GlobPattern& pattern_;
  fs::path root_;
  std::vector<GlobFound> found_;
  std::set<std::string> seen_;
};

}  // namespace

std::string GlobPatternError::text() const {
  return fmt::format("Pattern syntax error near position {}: {}", position, message);
}

std::expected<GlobPattern, GlobPatternError> GlobPattern::compile(std::string_view pattern) {
  GlobPattern out;
  out.absolute_ = pattern.starts_with('/');
  out.directories_only_ = !pattern.empty() && pattern.ends_with('/');
  GlobCursor cur{pattern};
  std::vector<Token> tokens;
  bool recursive = false;
  while (!cur.done()) {
    const std::size_t at = cur.index;
    const char c = cur.peek();
    if (c == '/') {
      cur.take();
      glob_finish_component(out.components_, tokens, recursive);
      recursive = false;
    } else if (c == '*') {
      std::size_t stars = 0;
      while (!cur.done() && cur.peek() == '*') {
        cur.take();
        ++stars;
      }
      if (stars > 2) return std::unexpected(GlobPatternError{at + 2, kGlobErrorWildcards});
      if (stars == 1) {
        tokens.push_back(Token{Token::AnyRun, {}, false});
        continue;
      }
      if (!tokens.empty() || recursive) {
        return std::unexpected(GlobPatternError{at, kGlobErrorRecursive});
      }
      if (!cur.done() && cur.peek() != '/') {
        return std::unexpected(GlobPatternError{cur.index, kGlobErrorRecursive});
      }
      recursive = true;
    } else if (c == '?') {
      cur.take();
      tokens.push_back(Token{Token::AnyChar, {}, false});
    } else if (c == '[') {
      cur.take();
      auto set = glob_parse_set(cur, at);
      if (!set) return std::unexpected(set.error());
      tokens.push_back(std::move(*set));
    } else {
      const char32_t ch = cur.take();
      tokens.push_back(Token{Token::Literal, {{ch, ch}}, false});
    }
  }
  glob_finish_component(out.components_, tokens, recursive);
  return out;
}

bool GlobPattern::component_matches(std::size_t index, std::string_view name) const {
  const auto& comp = components_[index];
  switch (comp.kind) {
    case Component::Literal:
      return comp.literal == name;
    case Component::Wildcard:
      return glob_tokens_match(comp.tokens, name);
    case Component::Recursive:
      return true;
  }
  return false;
}

bool GlobPattern::matches(std::string_view path) const {
  if (absolute_ != path.starts_with('/')) return false;
  const auto segs = glob_split(path);
  const std::size_t C = components_.size(), S = segs.size();
  // reach[c][s]: components from c on match segments from s on; filled
  // backwards so each cell is computed once.
  std::vector<char> reach((C + 1) * (S + 1), 0);
  auto at = [&](std::size_t c, std::size_t s) -> char& { return reach[c * (S + 1) + s]; };
  at(C, S) = 1;
  for (std::size_t c = C; c-- > 0;) {
    for (std::size_t s = S + 1; s-- > 0;) {
      if (components_[c].kind == Component::Recursive) {
        at(c, s) = at(c + 1, s) || (s < S && at(c, s + 1));
      } else {
        at(c, s) = s < S && at(c + 1, s + 1) && component_matches(c, segs[s]);
      }
    }
  }
  return at(0, 0) != 0;
}

std::string GlobTool::description() const { return std::string(kGlobDescription); }

base::Json GlobTool::input_schema() const {
  return tool_schema({{"path", "string", "Root directory (default: cwd)"},
                      {"pattern", "string", "Glob pattern, e.g. \"**/*.rs\""}},
                     {"pattern"});
}

std::string GlobTool::describe(const base::Json& input) const {
  const std::string* pattern = input_text(input, "pattern");
  return fmt::format("Search for {}", pattern ? *pattern : std::string("*"));
}

types::ToolResult GlobTool::run(const base::Json& input) const {
  const std::string* pattern = input_text(input, "pattern");
  if (pattern == nullptr) return types::ToolResult::error(missing_parameter("pattern"));
  const std::string* path_text = input_text(input, "path");
  const fs::path path(path_text ? *path_text : std::string("."));
  const fs::path root = path.is_absolute() ? path : working_dir_ / path;
  base::log::debug(kGlobTarget, "GlobTool scanning",
                   {{"cwd", base::utf8_lossy(working_dir_.native())},
                    {"resolved_root", base::utf8_lossy(root.native())}});

  // The root is taken literally: only the pattern's own text is compiled,
  // so a working directory holding '[' or '*' still works, and an error's
  // position points into what the caller wrote.
  auto compiled = GlobPattern::compile(*pattern);
  if (!compiled) {
    return types::ToolResult::error(
        fmt::format("Invalid glob pattern: {}", compiled.error().text()));
  }
  GlobWalk walk(*compiled, root);
  walk.walk(compiled->absolute() ? fs::path("/") : root, 0);
  auto found = walk.take();
  if (found.empty()) return types::ToolResult::ok("No files matched the pattern");
  std::stable_sort(found.begin(), found.end(),
                   [](const GlobFound& a, const GlobFound& b) { return a.mtime > b.mtime; });
  std::string text;
  for (const auto& f : found) {
    if (!text.empty()) text += '\n';
    text += f.display;
  }
  return types::ToolResult::ok(std::move(text));
}

// The walk reads directories and stats files, so it runs on the blocking
// pool instead of the engine's executor.
base::Task<types::ToolResult> GlobTool::execute(base::Json input) const {
  auto job = [this, input = std::move(input)] { return run(input); };
  types::ToolResult result = co_await base::run_blocking_for(std::move(job));
  co_return result;
}

}  // namespace quro::tools
