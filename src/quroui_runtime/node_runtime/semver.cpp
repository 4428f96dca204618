#include "quroui_runtime/node_runtime/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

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

  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = semver_identifiers(text, pos, true);
    if (!pre) return std::unexpected(pre.error());
    version.pre_release = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto build = semver_identifiers(text, pos, false);
    if (!build) return std::unexpected(build.error());
    version.build = std::move(*build);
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
