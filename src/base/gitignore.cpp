#include "base/gitignore.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace base {
namespace {

using Token = IgnoreRules::Token;
using Kind = Token::Kind;

constexpr std::string_view kGlobSpecial = "*?[\\";

Token byte_token(unsigned char c) {
  Token t;
  t.bytes.set(c);
  return t;
}

// The bytes a "[:name:]" class stands for; false for a name git does not know.
bool add_named_class(std::string_view name, std::bitset<256>& bytes) {
  int (*test)(int) = nullptr;
  if (name == "alnum") test = [](int c) { return std::isalnum(c); };
  if (name == "alpha") test = [](int c) { return std::isalpha(c); };
  if (name == "blank") test = [](int c) { return c == ' ' || c == '\t' ? 1 : 0; };
  if (name == "cntrl") test = [](int c) { return std::iscntrl(c); };
  if (name == "digit") test = [](int c) { return std::isdigit(c); };
  if (name == "graph") test = [](int c) { return std::isgraph(c); };
  if (name == "lower") test = [](int c) { return std::islower(c); };
  if (name == "print") test = [](int c) { return std::isprint(c); };
  if (name == "punct") test = [](int c) { return std::ispunct(c); };
  if (name == "space") test = [](int c) { return std::isspace(c); };
  if (name == "upper") test = [](int c) { return std::isupper(c); };
  if (name == "xdigit") test = [](int c) { return std::isxdigit(c); };
  if (test == nullptr) return false;
  // Only ASCII belongs to a class, whatever the process locale says.
  for (int c = 0; c < 128; ++c) {
    if (test(c) != 0) bytes.set(static_cast<std::size_t>(c));
  }
  return true;
}

// Reads the bracket expression opening at pat[i] == '[' the way git's
// wildmatch does (a ']' right after the opening is a member, "a-z" a range,
// "\" escapes, "[:name:]" a class) and leaves `i` after its closing ']'.
// False when it is not terminated or names an unknown class.
bool compile_class(std::string_view pat, std::size_t& i, Token& out) {
  auto at = [&](std::size_t j) -> unsigned char {
    return j < pat.size() ? static_cast<unsigned char>(pat[j]) : 0;
  };
  std::size_t j = i + 1;
  unsigned char c = at(j);
  const bool negated = c == '!' || c == '^';
  if (negated) c = at(++j);
  std::bitset<256> bytes;
  unsigned char prev = 0;
  do {
    if (j >= pat.size()) return false;
    if (c == '\\') {
      c = at(++j);
      if (j >= pat.size()) return false;
      bytes.set(c);
    } else if (c == '-' && prev != 0 && j + 1 < pat.size() && pat[j + 1] != ']') {
      c = at(++j);
      if (c == '\\') {
        c = at(++j);
        if (j >= pat.size()) return false;
      }
      for (unsigned v = prev; v <= c; ++v) bytes.set(v);
      c = 0;  // a range does not start the next one
    } else if (c == '[' && at(j + 1) == ':') {
      const std::size_t name_start = j + 2;
      std::size_t end = name_start;
      while (end < pat.size() && pat[end] != ']') ++end;
      if (end >= pat.size()) return false;
      if (end < name_start + 1 || pat[end - 1] != ':') {
        // No ":]": the '[' is a plain member and the scan goes on after it.
        bytes.set('[');
      } else {
        if (!add_named_class(pat.substr(name_start, end - name_start - 1), bytes)) return false;
        j = end;
        c = 0;
      }
    } else {
      bytes.set(c);
    }
    prev = c;
    c = at(++j);
  } while (c != ']');
  if (negated) bytes.flip();
  bytes.reset('/');
  out.kind = Kind::kByte;
  out.bytes = bytes;
  i = j + 1;
  return true;
}

// Compiles `pat` into tokens. A run of two or more stars spans directories
// only when it is a whole component: after `start` or a '/', and before the
// end or a '/'. `start` is where git's wildmatch begins reading: after the
// literal head it compares on its own, so "dir/name**" spans directories.
bool compile(std::string_view pat, std::size_t start, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < pat.size()) {
    const char c = pat[i];
    if (c == '\\') {
      if (i + 1 >= pat.size()) return false;
      out.push_back(byte_token(static_cast<unsigned char>(pat[i + 1])));
      i += 2;
    } else if (c == '?') {
      Token t;
      t.bytes.set();
      t.bytes.reset('/');
      out.push_back(t);
      ++i;
    } else if (c == '*') {
      std::size_t end = i;
      while (end < pat.size() && pat[end] == '*') ++end;
      const bool after_boundary = i == start || (i > 0 && pat[i - 1] == '/');
      const bool before_boundary =
          end == pat.size() || pat[end] == '/' ||
          (pat[end] == '\\' && end + 1 < pat.size() && pat[end + 1] == '/');
      if (end - i >= 2 && after_boundary && before_boundary) {
        if (end < pat.size() && pat[end] == '/') {
          // "**/": nothing, or any run ending in '/'.
          out.push_back({Kind::kDirPrefix, {}});
          out.push_back({Kind::kAnyStar, {}});
          out.push_back(byte_token('/'));
          ++end;
        } else {
          out.push_back({Kind::kAnyStar, {}});
        }
      } else {
        out.push_back({Kind::kStar, {}});
      }
      i = end;
    } else if (c == '[') {
      Token t;
      if (!compile_class(pat, i, t)) return false;
      out.push_back(t);
    } else {
      out.push_back(byte_token(static_cast<unsigned char>(c)));
      ++i;
    }
  }
  return true;
}

// Runs the tokens over `text` as a set of positions advanced byte by byte, so
// the cost is the product of both lengths whatever the stars.
// Out of line: inlined into a coroutine, its thread-local's address could
// outlive a resumption on another thread (see the top CMakeLists.txt).
[[gnu::noinline]] bool run(const std::vector<Token>& tokens, std::string_view text) {
  const std::size_t n = tokens.size();
  // A walk matches every path against every rule: no allocation per match.
  thread_local std::vector<char> now;
  thread_local std::vector<char> next;
  now.assign(n + 1, 0);
  next.assign(n + 1, 0);
  auto close = [&](std::vector<char>& set) {
    for (std::size_t i = 0; i < n; ++i) {
      if (set[i] == 0 || tokens[i].kind == Kind::kByte) continue;
      set[i + 1] = 1;
      if (tokens[i].kind == Kind::kDirPrefix) set[i + 3] = 1;
    }
  };
  now[0] = 1;
  close(now);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (now[i] == 0) continue;
      switch (tokens[i].kind) {
        case Kind::kByte:
          if (tokens[i].bytes.test(c)) next[i + 1] = 1, any = true;
          break;
        case Kind::kStar:
          if (c != '/') next[i] = 1, any = true;
          break;
        case Kind::kAnyStar:
          next[i] = 1, any = true;
          break;
        case Kind::kDirPrefix:
          break;
      }
    }
    if (!any) return false;
    close(next);
    now.swap(next);
  }
  return now[n] != 0;
}

// The byte a token stands for when it stands for exactly one.
std::optional<char> single_byte(const Token& token) {
  if (token.kind != Kind::kByte || token.bytes.count() != 1) return std::nullopt;
  return static_cast<char>(token.bytes._Find_first());
}

// Recognises the shapes that need no token run: all literal bytes, a star
// then literal bytes, literal bytes then a star.
void classify(IgnoreRules::Rule& rule) {
  using Shape = IgnoreRules::Rule::Shape;
  const auto& tokens = rule.tokens;
  std::size_t first = 0;
  std::size_t last = tokens.size();
  Shape shape = Shape::kLiteral;
  if (!tokens.empty() && tokens.front().kind == Kind::kStar) {
    shape = Shape::kStarSuffix;
    first = 1;
  } else if (!tokens.empty() && tokens.back().kind == Kind::kStar) {
    shape = Shape::kPrefixStar;
    last -= 1;
  }
  std::string literal;
  for (std::size_t i = first; i < last; ++i) {
    const auto byte = single_byte(tokens[i]);
    if (!byte) return;
    literal.push_back(*byte);
  }
  rule.shape = shape;
  rule.literal = std::move(literal);
}

// The verdict of a rule on `text` (the path or its last component).
bool matches(const IgnoreRules::Rule& rule, std::string_view text) {
  using Shape = IgnoreRules::Rule::Shape;
  const std::string_view lit = rule.literal;
  switch (rule.shape) {
    case Shape::kLiteral:
      return text == lit;
    case Shape::kStarSuffix:
      // The star takes what precedes the suffix, which may hold no '/'.
      return text.ends_with(lit) &&
             text.substr(0, text.size() - lit.size()).find('/') == std::string_view::npos;
    case Shape::kPrefixStar:
      return text.starts_with(lit) && text.find('/', lit.size()) == std::string_view::npos;
    case Shape::kGeneral:
      break;
  }
  return run(rule.tokens, text);
}

// Drops trailing spaces that no backslash escapes, as git does.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
      continue;
    }
    if (line[i] == '\\') {
      ++i;
      if (i >= line.size()) return line;
    }
    last_space = std::string_view::npos;
  }
  return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

std::optional<IgnoreRules::Rule> parse_rule(std::string_view line) {
  // git reads each line as a C string.
  line = line.substr(0, line.find('\0'));
  line = trim_trailing_spaces(line);
  IgnoreRules::Rule rule;
  if (line.starts_with('!')) {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/')) {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  rule.basename_only = line.find('/') == std::string_view::npos;
  if (!rule.basename_only && line.starts_with('/')) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  const std::size_t start =
      rule.basename_only ? 0 : std::min(line.find_first_of(kGlobSpecial), line.size());
  if (!compile(line, start, rule.tokens)) return std::nullopt;
  classify(rule);
  return rule;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto rule = parse_rule(line)) out.rules_.push_back(std::move(*rule));
  }
  return out;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  if (path.empty()) return IgnoreMatch::kNone;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->dir_only && !is_dir) continue;
    if (matches(*rule, rule->basename_only ? name : path)) {
      return rule->negated ? IgnoreMatch::kIncluded : IgnoreMatch::kIgnored;
    }
  }
  return IgnoreMatch::kNone;
}

void IgnoreStack::push(std::string dir, IgnoreRules rules) {
  files_.push_back({std::move(dir), std::move(rules)});
}

void IgnoreStack::pop() {
  if (!files_.empty()) files_.pop_back();
}

IgnoreMatch IgnoreStack::match(std::string_view path, bool is_dir) const {
  for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
    std::string_view relative = path;
    if (!file->dir.empty()) {
      if (path.size() <= file->dir.size() || !path.starts_with(file->dir) ||
          path[file->dir.size()] != '/') {
        continue;
      }
      relative.remove_prefix(file->dir.size() + 1);
    }
    if (const auto verdict = file->rules.match(relative, is_dir); verdict != IgnoreMatch::kNone) {
      return verdict;
    }
  }
  return IgnoreMatch::kNone;
}

bool IgnoreStack::is_ignored(std::string_view path, bool is_dir) const {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (match(path.substr(0, slash), true) == IgnoreMatch::kIgnored) return true;
  }
  return match(path, is_dir) == IgnoreMatch::kIgnored;
}

}  // namespace base
