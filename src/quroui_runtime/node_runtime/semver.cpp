#include "quroui_runtime/node_runtime/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace quroui::runtime::node_runtime {
namespace {

bool semver_is_digit(char c) { return c >= '0' && c <= '9'; }

bool semver_is_identifier_char(char c) {
  return semver_is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Describes the character at `pos` for an error text: "end of input" or the
// character in quotes.
std::string semver_found(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return "end of input";
  return fmt::format("character '{}'", text[pos]);
}

// Reads one numeric component at `pos` and moves `pos` past it.
std::expected<std::uint64_t, std::string> semver_number(std::string_view text, std::size_t& pos,
                                                        std::string_view what) {
  std::size_t start = pos;
  while (pos < text.size() && semver_is_digit(text[pos])) ++pos;
  if (pos == start) {
    return std::unexpected(fmt::format("unexpected {} while parsing {} version number",
                                       semver_found(text, pos), what));
  }
  if (pos - start > 1 && text[start] == '0') {
    return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
  }
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = start; i < pos; ++i) {
    auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (kMax - digit) / 10) {
      return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Reads dot-separated identifiers up to `stop` (or the end) and moves `pos`
// past them. Pre-release identifiers that are all digits may not have a
// leading zero; build identifiers may.
std::expected<std::vector<std::string>, std::string> semver_identifiers(std::string_view text,
                                                                        std::size_t& pos,
                                                                        bool pre_release) {
  std::string_view what = pre_release ? "pre-release identifier" : "build metadata";
  std::vector<std::string> out;
  while (true) {
    std::size_t start = pos;
    bool numeric = true;
    while (pos < text.size() && semver_is_identifier_char(text[pos])) {
      numeric = numeric && semver_is_digit(text[pos]);
      ++pos;
    }
    if (pos == start) {
      return std::unexpected(
          fmt::format("empty identifier segment in {} ({})", what, semver_found(text, pos)));
    }
    if (pre_release && numeric && pos - start > 1 && text[start] == '0') {
      return std::unexpected("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(text.substr(start, pos - start));
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return out;
  }
}

// Reads the optional "-" pre-release and "+" build parts at `pos`.
std::expected<void, std::string> semver_suffixes(std::string_view text, std::size_t& pos,
                                                 std::vector<std::string>& pre_release,
                                                 std::vector<std::string>& build) {
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = semver_identifiers(text, pos, true);
    if (!pre) return std::unexpected(pre.error());
    pre_release = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto parsed = semver_identifiers(text, pos, false);
    if (!parsed) return std::unexpected(parsed.error());
    build = std::move(*parsed);
  }
  return {};
}

bool semver_is_numeric(std::string_view identifier) {
  for (char c : identifier) {
    if (!semver_is_digit(c)) return false;
  }
  return true;
}

// Two numeric identifiers of any length (build metadata may carry leading
// zeros): by value, then by text.
std::strong_ordering semver_compare_numbers(std::string_view a, std::string_view b) {
  const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (auto c = a_value.size() <=> b_value.size(); c != 0) return c;
  if (auto c = a_value <=> b_value; c != 0) return c;
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return a <=> b;
}

std::strong_ordering semver_compare_identifiers(const std::vector<std::string>& a,
                                                const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool a_numeric = semver_is_numeric(a[i]);
    const bool b_numeric = semver_is_numeric(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      c = semver_compare_numbers(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      c = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = std::string_view(a[i]) <=> std::string_view(b[i]);
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = semver_compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  return semver_compare_identifiers(a.build, b.build);
}

namespace {

using Op = VersionComparator::Op;

void semver_skip_spaces(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
}

bool semver_is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// The operator at `pos`, moving past it; none leaves `pos` alone.
std::optional<Op> semver_operator(std::string_view text, std::size_t& pos) {
  const std::string_view rest = text.substr(pos);
  struct Spelling {
    std::string_view text;
    Op op;
  };
  // Two-character spellings first, so that ">=" is not read as ">".
  static constexpr Spelling kSpellings[] = {
      {">=", Op::GreaterEq}, {"<=", Op::LessEq}, {"=", Op::Exact}, {">", Op::Greater},
      {"<", Op::Less},       {"~", Op::Tilde},   {"^", Op::Caret},
  };
  for (const auto& spelling : kSpellings) {
    if (rest.starts_with(spelling.text)) {
      pos += spelling.text.size();
      return spelling.op;
    }
  }
  return std::nullopt;
}

// Reads one comparator at `pos` (spaces before it already skipped) and
// moves `pos` past it. A lone "*" gives none: it holds for every version.
std::expected<std::optional<VersionComparator>, std::string> semver_comparator(
    std::string_view text, std::size_t& pos) {
  const std::optional<Op> op = semver_operator(text, pos);
  semver_skip_spaces(text, pos);
  if (pos < text.size() && text[pos] == '*') {
    if (op) return std::unexpected("unexpected '*' after an operator, expected a version");
    ++pos;
    return std::nullopt;
  }
  VersionComparator comparator;
  comparator.op = op.value_or(Op::Caret);
  auto major = semver_number(text, pos, "major");
  if (!major) return std::unexpected(major.error());
  comparator.major = *major;

  // Minor and patch: each may be missing or a wildcard; a wildcard ends the
  // numbers. Without an operator, a written wildcard means "this series"
  // ("1.2.*" is 1.2.x), not the default caret.
  bool wildcard = false;
  std::optional<std::uint64_t>* parts[] = {&comparator.minor, &comparator.patch};
  const std::string_view names[] = {"minor", "patch"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (pos >= text.size() || text[pos] != '.') break;
    ++pos;
    if (pos < text.size() && semver_is_wildcard(text[pos])) {
      ++pos;
      wildcard = true;
      continue;
    }
    if (wildcard) {
      return std::unexpected(
          fmt::format("unexpected {} after a wildcard, expected a wildcard or the end",
                      semver_found(text, pos)));
    }
    auto number = semver_number(text, pos, names[i]);
    if (!number) return std::unexpected(number.error());
    *parts[i] = *number;
  }
  if (wildcard && !op) comparator.op = Op::Exact;

  if (pos < text.size() && text[pos] == '-' && !comparator.patch) {
    return std::unexpected("a pre-release needs all three version numbers");
  }
  // Build metadata is read only to be checked: it never decides a match.
  std::vector<std::string> build;
  if (auto suffixes = semver_suffixes(text, pos, comparator.pre_release, build); !suffixes) {
    return std::unexpected(suffixes.error());
  }
  return comparator;
}

// How `version` stands to the numbers the comparator gives (and, with all
// three, its pre-release), build metadata left out.
std::strong_ordering semver_against(const VersionComparator& c, const SemanticVersion& v) {
  if (auto o = v.major <=> c.major; o != 0) return o;
  if (!c.minor) return std::strong_ordering::equal;
  if (auto o = v.minor <=> *c.minor; o != 0) return o;
  if (!c.patch) return std::strong_ordering::equal;
  if (auto o = v.patch <=> *c.patch; o != 0) return o;
  if (v.pre_release.empty() != c.pre_release.empty()) {
    return v.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return semver_compare_identifiers(v.pre_release, c.pre_release);
}

bool semver_comparator_matches(const VersionComparator& c, const SemanticVersion& v) {
  const std::strong_ordering o = semver_against(c, v);
  const bool full = c.patch.has_value();
  switch (c.op) {
    case Op::Exact:
      return o == 0;
    case Op::Greater:
      return o > 0;
    case Op::GreaterEq:
      return o >= 0;
    case Op::Less:
      return o < 0;
    case Op::LessEq:
      return o <= 0;
    case Op::Tilde:
      if (!full) return o == 0;
      return o >= 0 && v.major == c.major && v.minor == *c.minor;
    case Op::Caret:
      if (!c.minor) return o == 0;
      if (c.major > 0) return o >= 0 && v.major == c.major;
      if (*c.minor > 0) return o >= 0 && v.major == 0 && v.minor == *c.minor;
      if (!full) return o == 0;
      return o >= 0 && v.major == 0 && v.minor == 0 && v.patch == *c.patch;
  }
  return false;
}

std::string_view semver_operator_text(Op op) {
  switch (op) {
    case Op::Exact:
      return "=";
    case Op::Greater:
      return ">";
    case Op::GreaterEq:
      return ">=";
    case Op::Less:
      return "<";
    case Op::LessEq:
      return "<=";
    case Op::Tilde:
      return "~";
    case Op::Caret:
      return "^";
  }
  return "^";
}

}  // namespace

std::expected<VersionRequirement, std::string> parse_version_requirement(std::string_view text) {
  VersionRequirement requirement;
  std::size_t pos = 0;
  while (true) {
    semver_skip_spaces(text, pos);
    if (pos >= text.size()) {
      return std::unexpected(text.find_first_not_of(' ') == std::string_view::npos
                                 ? "empty string, expected a version requirement"
                                 : "unexpected end of input, expected a comparator after ','");
    }
    auto comparator = semver_comparator(text, pos);
    if (!comparator) return std::unexpected(comparator.error());
    if (*comparator) requirement.comparators.push_back(std::move(**comparator));
    semver_skip_spaces(text, pos);
    if (pos >= text.size()) return requirement;
    if (text[pos] != ',') {
      return std::unexpected(fmt::format("unexpected {} after comparator, expected ',' or the end",
                                         semver_found(text, pos)));
    }
    ++pos;
  }
}

bool matches(const VersionRequirement& requirement, const SemanticVersion& version) {
  for (const auto& c : requirement.comparators) {
    if (!semver_comparator_matches(c, version)) return false;
  }
  if (version.pre_release.empty()) return true;
  // A pre-release is admitted only where the requirement itself speaks of
  // pre-releases of that very version: ">=1.0.0" must not pull in
  // 2.0.0-alpha.
  return std::ranges::any_of(requirement.comparators, [&](const VersionComparator& c) {
    return c.patch && !c.pre_release.empty() && c.major == version.major &&
           *c.minor == version.minor && *c.patch == version.patch;
  });
}

std::string to_string(const VersionRequirement& requirement) {
  if (requirement.comparators.empty()) return "*";
  std::string out;
  for (const auto& c : requirement.comparators) {
    if (!out.empty()) out += ", ";
    out += semver_operator_text(c.op);
    out += fmt::format("{}", c.major);
    if (c.minor) out += fmt::format(".{}", *c.minor);
    if (c.patch) out += fmt::format(".{}", *c.patch);
    if (!c.pre_release.empty()) out += fmt::format("-{}", fmt::join(c.pre_release, "."));
  }
  return out;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  return compare(a, b);
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  SemanticVersion version;
  std::size_t pos = 0;
  auto expect_dot = [&](std::string_view next) -> std::expected<void, std::string> {
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      return {};
    }
    return std::unexpected(fmt::format("unexpected {} after {} version number, expected '.'",
                                       semver_found(text, pos), next));
  };

  auto major = semver_number(text, pos, "major");
  if (!major) return std::unexpected(major.error());
  version.major = *major;
  if (auto dot = expect_dot("major"); !dot) return std::unexpected(dot.error());
  auto minor = semver_number(text, pos, "minor");
  if (!minor) return std::unexpected(minor.error());
  version.minor = *minor;
  if (auto dot = expect_dot("minor"); !dot) return std::unexpected(dot.error());
  auto patch = semver_number(text, pos, "patch");
  if (!patch) return std::unexpected(patch.error());
  version.patch = *patch;

  if (auto suffixes = semver_suffixes(text, pos, version.pre_release, version.build); !suffixes) {
    return std::unexpected(suffixes.error());
  }
  if (pos != text.size()) {
    return std::unexpected(
        fmt::format("unexpected {} after version, expected end of input", semver_found(text, pos)));
  }
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre_release.empty()) {
    out += '-';
    out += fmt::format("{}", fmt::join(version.pre_release, "."));
  }
  if (!version.build.empty()) {
    out += '+';
    out += fmt::format("{}", fmt::join(version.build, "."));
  }
  return out;
}

}  // namespace quroui::runtime::node_runtime
