// Semantic versions (Semantic Versioning 2.0.0): the strict parser that
// decides whether a runtime (node, npm, npx) answered with a version at all,
// whether a release tag names one and whether an extension declares one, the
// precedence that orders them, and the version requirements an extension
// states about its host ("^1.2", ">=1.0.0, <2").
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::runtime::node_runtime {

// major.minor.patch with optional pre-release identifiers (after "-") and
// build metadata identifiers (after "+"). The default value is 0.0.0, which
// a runtime record carries until its node has been asked for its version.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
  // See compare().
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
};

// Semantic Versioning 2.0.0 precedence, made total: major, minor and patch
// as numbers; then a version with pre-release identifiers below the same
// version without; then the pre-release identifiers one by one (numeric
// ones as numbers and below alphanumeric ones, alphanumeric ones by ASCII
// bytes; when one list is a prefix of the other the shorter comes first);
// then the build metadata compared the same way (none first). Build
// metadata does not count for precedence in the standard, but as the last
// tiebreak it orders versions that differ only there the same way every
// time: identifiers one by one, all-digit ones by value and below any
// other, the others by bytes, the shorter list first. All-digit build
// identifiers equal in value ("7", "007") put the one with fewer leading
// zeros first, so that only equal versions compare equal.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

// Parses `text` exactly: three dot-separated decimal numbers without leading
// zeros that fit in 64 bits, then optionally "-" and dot-separated
// pre-release identifiers ([0-9A-Za-z-]+, numeric ones without leading
// zeros), then optionally "+" and dot-separated build identifiers
// ([0-9A-Za-z-]+). Nothing may come before or after: no "v", no white space.
// The error is a short English description of the first fault, such as
// "unexpected end of input while parsing minor version number".
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// "24.11.0", "1.0.0-rc.1+build.5".
std::string to_string(const SemanticVersion& version);

// One condition of a version requirement: an operator and a version whose
// minor and patch may be left open ("1", "1.2", "1.*", "1.2.x").
struct VersionComparator {
  enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret };

  Op op = Op::Caret;
  std::uint64_t major = 0;
  // Absent when left open; a patch is only given after a minor.
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  // Only with all three numbers.
  std::vector<std::string> pre_release;

  friend bool operator==(const VersionComparator&, const VersionComparator&) = default;
};

// Comparators that must all hold; an empty list is the lone "*".
struct VersionRequirement {
  std::vector<VersionComparator> comparators;

  friend bool operator==(const VersionRequirement&, const VersionRequirement&) = default;
};

// Parses a requirement: "*" alone, or comma-separated comparators, each an
// optional operator (=, >, >=, <, <=, ~, ^; none means ^) and a version of
// one to three numbers (without leading zeros) where the minor and patch
// may also be *, x or X (which ends the numbers: "1.*.3" is refused). A
// pre-release is allowed after all three numbers; build metadata is
// accepted and ignored. Spaces may stand around commas and after an
// operator; nothing else is skipped ("v1.2" is refused). The error is a
// short English description of the fault.
std::expected<VersionRequirement, std::string> parse_version_requirement(std::string_view text);

// Whether `version` meets every comparator ("^1.2.3": >=1.2.3 and <2.0.0;
// "^0.2.3": >=0.2.3 and <0.3.0; "^0.0.3": exactly 0.0.3; "~1.2.3": >=1.2.3
// and <1.3.0; "=1.2", "1.2.*", "~1.2": 1.2.x; ">1.2": >=1.3.0; "<=1.2":
// <1.3.0). A version with a pre-release matches only when, besides, some
// comparator names the same major, minor and patch with a pre-release of
// its own: ">=2.0.0-beta.0" admits 2.0.0-beta.1 but not 2.1.0-beta.1, and
// "*" admits no pre-release. Build metadata never counts.
bool matches(const VersionRequirement& requirement, const SemanticVersion& version);

// The requirement in a form parse_version_requirement reads back to the
// same value: "*", or the comparators joined by ", " with their operators
// written out and open parts left off ("^1.2", ">=2.0.0-beta.0").
std::string to_string(const VersionRequirement& requirement);

}  // namespace quroui::runtime::node_runtime
