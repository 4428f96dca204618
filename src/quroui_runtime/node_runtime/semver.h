// Semantic versions (Semantic Versioning 2.0.0): the strict parser that
// decides whether a runtime (node, npm, npx) answered with a version at all
// and whether a release tag names one, and the precedence that orders them.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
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
// time. Numeric build identifiers equal as numbers ("7", "007") are ordered
// by their text, shorter first, so that only equal versions compare equal.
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

}  // namespace quroui::runtime::node_runtime
