#include "quroui_extension/dependencies.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "base/logging.h"
#include "quroui_runtime/node_runtime/semver.h"

namespace quroui::extension {

namespace semver = runtime::node_runtime;

namespace {

constexpr std::string_view kPipelineTarget = "quroui_extension::registry_helpers";

using Graph = std::map<std::string, std::vector<std::string>>;

struct CycleSearch {
  const Graph& graph;
  std::set<std::string> visited;
  std::set<std::string> on_path;
  std::vector<std::string> path;
  std::vector<std::vector<std::string>> cycles;

  void from(const std::string& name) {
    visited.insert(name);
    on_path.insert(name);
    path.push_back(name);
    if (auto edges = graph.find(name); edges != graph.end()) {
      for (const auto& target : edges->second) {
        if (!visited.contains(target)) {
          from(target);
        } else if (on_path.contains(target)) {
          auto first = std::find(path.begin(), path.end(), target);
          std::vector<std::string> cycle(first, path.end());
          cycle.push_back(target);
          cycles.push_back(std::move(cycle));
        }
      }
    }
    path.pop_back();
    on_path.erase(name);
  }
};

}  // namespace

TopologicalOrder compute_topological_order(const std::vector<LoadedExtension>& extensions) {
  std::unordered_map<std::string, int> in_degree;
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  for (const auto& extension : extensions) in_degree.emplace(extension.manifest.name, 0);
  for (const auto& extension : extensions) {
    for (const auto& [dependency, requirement] : extension.manifest.dependencies) {
      if (!in_degree.contains(dependency)) continue;
      dependents[dependency].push_back(extension.manifest.name);
      ++in_degree[extension.manifest.name];
    }
  }

  TopologicalOrder result;
  std::deque<std::string> queue;
  std::vector<std::string> batch;
  for (const auto& [name, degree] : in_degree) {
    if (degree == 0) batch.push_back(name);
  }
  std::ranges::sort(batch);
  queue.insert(queue.end(), batch.begin(), batch.end());
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    batch.clear();
    if (auto it = dependents.find(name); it != dependents.end()) {
      for (const auto& dependent : it->second) {
        if (--in_degree[dependent] == 0) batch.push_back(dependent);
      }
    }
    std::ranges::sort(batch);
    queue.insert(queue.end(), batch.begin(), batch.end());
    result.order.push_back(std::move(name));
  }

  if (result.order.size() == in_degree.size()) return result;
  const std::set<std::string> placed(result.order.begin(), result.order.end());
  std::set<std::string> unresolved;
  for (const auto& [name, degree] : in_degree) {
    if (!placed.contains(name)) unresolved.insert(name);
  }
  Graph graph;
  for (const auto& extension : extensions) {
    if (!unresolved.contains(extension.manifest.name)) continue;
    auto& edges = graph[extension.manifest.name];
    for (const auto& [dependency, requirement] : extension.manifest.dependencies) {
      if (unresolved.contains(dependency)) edges.push_back(dependency);
    }
    std::ranges::sort(edges);
  }
  CycleSearch search{graph, {}, {}, {}, {}};
  for (const auto& name : unresolved) {
    if (!search.visited.contains(name)) search.from(name);
  }
  result.order.insert(result.order.end(), unresolved.begin(), unresolved.end());
  result.cycles = std::move(search.cycles);
  return result;
}

DependencyValidationResult validate_dependencies(const std::vector<LoadedExtension>& extensions) {
  std::unordered_map<std::string, std::string> versions;
  for (const auto& extension : extensions) {
    versions.emplace(extension.manifest.name, extension.manifest.version);
  }
  DependencyValidationResult result;
  for (const auto& extension : extensions) {
    for (const auto& [dependency, required] : extension.manifest.dependencies) {
      auto found = versions.find(dependency);
      if (found == versions.end()) {
        result.issues.push_back(MissingDependency{extension.manifest.name, dependency, required});
        continue;
      }
      // A bare version names that version (or that minor/major line), not
      // the caret range a bare comparator means elsewhere.
      const bool digit_first =
          !required.empty() && required.front() >= '0' && required.front() <= '9';
      auto requirement = semver::parse_version_requirement(digit_first ? "=" + required : required);
      auto version = semver::parse_semantic_version(found->second);
      if (requirement && version && semver::matches(*requirement, *version)) continue;
      result.issues.push_back(
          DependencyVersionMismatch{extension.manifest.name, dependency, required, found->second});
    }
  }
  auto ordered = compute_topological_order(extensions);
  for (auto& cycle : ordered.cycles) result.issues.push_back(DependencyCycle{std::move(cycle)});
  result.order = std::move(ordered.order);
  result.valid = result.issues.empty();
  return result;
}

std::pair<std::vector<LoadedExtension>, DependencyValidationResult> load_and_validate(
    const std::vector<ScanPath>& scan_paths, std::string_view host_version) {
  auto loaded = load_all(scan_paths);
  base::log::debug(kPipelineTarget, "loaded extension manifests",
                   {{"count", static_cast<std::uint64_t>(loaded.size())}});
  auto kept = filter_by_engine_compatibility(std::move(loaded), host_version);
  base::log::debug(kPipelineTarget, "after engine compatibility filter",
                   {{"count", static_cast<std::uint64_t>(kept.size())}});
  auto result = validate_dependencies(kept);
  std::unordered_map<std::string, LoadedExtension> by_name;
  for (auto& extension : kept) {
    auto name = extension.manifest.name;
    by_name.emplace(std::move(name), std::move(extension));
  }
  std::vector<LoadedExtension> ordered;
  ordered.reserve(result.order.size());
  for (const auto& name : result.order) ordered.push_back(std::move(by_name.at(name)));
  base::log::debug(kPipelineTarget, "after dependency sort",
                   {{"count", static_cast<std::uint64_t>(ordered.size())}});
  return {std::move(ordered), std::move(result)};
}

}  // namespace quroui::extension
