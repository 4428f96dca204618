// Dependency checks between loaded extensions, the order the registry keeps
// them in, and the whole load pipeline.
//
//   auto [extensions, result] = load_and_validate(scan_paths, app_version);
//   if (!result.valid) log the number of result.issues;
//
// Nothing removes an extension here: problems become issues, and members of
// a cycle (and what depends on them) still come last in the order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quroui_extension/discovery.h"

namespace quroui::extension {

struct MissingDependency {
  std::string extension;
  std::string dependency;
  std::string required;  // as declared
  friend bool operator==(const MissingDependency&, const MissingDependency&) = default;
};
struct DependencyVersionMismatch {
  std::string extension;
  std::string dependency;
  std::string required;  // as declared
  std::string found;     // the dependency's version as written
  friend bool operator==(const DependencyVersionMismatch&,
                         const DependencyVersionMismatch&) = default;
};
// A closed path: the first name repeated at the end (a, b, a).
struct DependencyCycle {
  std::vector<std::string> names;
  friend bool operator==(const DependencyCycle&, const DependencyCycle&) = default;
};
using DependencyIssue = std::variant<MissingDependency, DependencyVersionMismatch, DependencyCycle>;

struct DependencyValidationResult {
  std::vector<DependencyIssue> issues;
  // Every input name exactly once, each after the present names it depends on.
  std::vector<std::string> order;
  bool valid = true;
};

struct TopologicalOrder {
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> cycles;
};

// Breadth first with sorted batches: the names without dependencies sorted,
// then each batch freed by one name sorted and queued behind what was queued
// before (a FIFO, so a, c free and b after a gives a, c, b). Names left in
// cycles, or depending on one, follow sorted; every back edge met by a
// depth-first search over them in sorted order is one cycle.
TopologicalOrder compute_topological_order(const std::vector<LoadedExtension>& extensions);

// Missing and version-mismatched dependencies in input order (a requirement
// starting with a digit means "="; an empty or unparsable one, or an
// unparsable version, is a mismatch), then one issue per cycle.
DependencyValidationResult validate_dependencies(const std::vector<LoadedExtension>& extensions);

// load_all, filter_by_engine_compatibility, validate_dependencies; the
// extensions come back in the validated order.
std::pair<std::vector<LoadedExtension>, DependencyValidationResult> load_and_validate(
    const std::vector<ScanPath>& scan_paths, std::string_view host_version);

}  // namespace quroui::extension
