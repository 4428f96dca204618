// Semantic versions (Semantic Versioning 2.0.0) as printed by node, npm and
// npx, with the strict parser that decides whether a runtime answered with a
// version at all.
#pragma once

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
};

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
