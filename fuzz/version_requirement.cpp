// Version requirements and versions as extension manifests and the hub
// catalogue state them. The input is a requirement, a line break and a
// version; whatever the texts, an answer or an error, never a crash.
//
// Properties: matching is deterministic; a requirement's printed form reads
// back to the same requirement and matches the same versions; a version's
// printed form reads back to an equal version; "*" never admits a
// pre-release; ordering is antisymmetric.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "quroui_runtime/node_runtime/semver.h"

namespace semver = quroui::runtime::node_runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [requirement_text, version_text] = fuzz::split_at(fuzz::as_text(data, size), '\n');

  std::vector<semver::SemanticVersion> versions;
  for (const char* fixed :
       {"0.0.0", "0.0.3", "0.2.3", "1.0.0", "1.2.3", "1.2.3-rc.1", "2.0.0-beta.1", "1.0.0+build.5",
        "18446744073709551615.18446744073709551615.0"}) {
    versions.push_back(*semver::parse_semantic_version(fixed));
  }
  if (auto version = semver::parse_semantic_version(version_text)) {
    auto reread = semver::parse_semantic_version(semver::to_string(*version));
    fuzz::require(reread.has_value() && *reread == *version, "a printed version reads back");
    fuzz::require(std::is_eq(semver::compare(*version, *version)), "a version equals itself");
    for (const auto& other : versions) {
      const auto there = semver::compare(*version, other);
      const auto back = semver::compare(other, *version);
      fuzz::require(std::is_lt(there) == std::is_gt(back) && std::is_eq(there) == std::is_eq(back),
                    "ordering is antisymmetric");
    }
    versions.push_back(*version);
  }

  const auto requirement = semver::parse_version_requirement(requirement_text);
  if (!requirement) {
    fuzz::require(!requirement.error().empty(), "a refused requirement says why");
    return 0;
  }
  const auto printed = semver::to_string(*requirement);
  const auto reparsed = semver::parse_version_requirement(printed);
  fuzz::require(reparsed.has_value(), "a printed requirement reads back");
  fuzz::require(*reparsed == *requirement, "a printed requirement reads back to the same value");
  for (const auto& version : versions) {
    const bool first = semver::matches(*requirement, version);
    fuzz::require(semver::matches(*requirement, version) == first, "matching is deterministic");
    fuzz::require(semver::matches(*reparsed, version) == first,
                  "the printed requirement matches the same versions");
    if (requirement->comparators.empty()) {
      fuzz::require(first == version.pre_release.empty(), "* admits exactly the releases");
    }
  }
  return 0;
}
