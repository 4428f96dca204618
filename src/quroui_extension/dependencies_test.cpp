#include "quroui_extension/dependencies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/testing.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace dependencies_test {

namespace fs = std::filesystem;
using testkit::TempDir;

struct Ext {
  std::string name;
  std::string version = "1.0.0";
  std::map<std::string, std::string> dependencies = {};
};

std::vector<LoadedExtension> make(const std::vector<Ext>& specs) {
  std::vector<LoadedExtension> out;
  for (const auto& s : specs) {
    LoadedExtension e;
    e.manifest.name = s.name;
    e.manifest.version = s.version;
    e.manifest.dependencies = s.dependencies;
    e.state.name = s.name;
    e.state.version = s.version;
    out.push_back(std::move(e));
  }
  return out;
}

using Names = std::vector<std::string>;
using Issues = std::vector<DependencyIssue>;

struct OrderCase {
  std::string label;
  std::vector<Ext> input;
  Names order;
  Issues issues;
};

TEST(DependenciesTest, OrderAndIssues) {
  const std::vector<OrderCase> cases = {
      {"nothing", {}, {}, {}},
      {"a batch freed later queues behind earlier names",
       {{"b", "1.0.0", {{"a", "*"}}}, {"c"}, {"a"}},
       {"a", "c", "b"},
       {}},
      {"freed names are sorted within their batch, not against the queue",
       {{"z"},
        {"y", "1.0.0", {{"z", "*"}}},
        {"b", "1.0.0", {{"z", "*"}}},
        {"a", "1.0.0", {{"y", "*"}}},
        {"m"}},
       {"m", "z", "b", "y", "a"},
       {}},
      {"caret requirement met", {{"a", "1.0.0", {{"b", "^1.0"}}}, {"b", "1.4.2"}}, {"b", "a"}, {}},
      {"a bare version means exactly that line",
       {{"a", "1.0.0", {{"b", "1.4"}, {"c", "1.4.2"}}}, {"b", "1.4.9"}, {"c", "1.4.3"}},
       {"b", "c", "a"},
       {DependencyVersionMismatch{"a", "c", "1.4.2", "1.4.3"}}},
      {"unmet, empty and unparsable requirements and versions mismatch",
       {{"a", "1.0.0", {{"b", ">=2.0"}, {"c", ""}, {"d", "newest"}, {"e", "*"}}},
        {"b", "1.9.0"},
        {"c"},
        {"d"},
        {"e", "one"}},
       {"b", "c", "d", "e", "a"},
       {DependencyVersionMismatch{"a", "b", ">=2.0", "1.9.0"},
        DependencyVersionMismatch{"a", "c", "", "1.0.0"},
        DependencyVersionMismatch{"a", "d", "newest", "1.0.0"},
        DependencyVersionMismatch{"a", "e", "*", "one"}}},
      {"pre-release dependency needs a pre-release comparator",
       {{"a", "1.0.0", {{"p", "^1.0"}}},
        {"b", "1.0.0", {{"p", ">=1.0.0"}}},
        {"c", "1.0.0", {{"p", ">=2.0.0-beta.0"}}},
        {"p", "2.0.0-beta.1"}},
       {"p", "a", "b", "c"},
       {DependencyVersionMismatch{"a", "p", "^1.0", "2.0.0-beta.1"},
        DependencyVersionMismatch{"b", "p", ">=1.0.0", "2.0.0-beta.1"}}},
      {"a missing dependency is an issue but no constraint",
       {{"b"}, {"a", "1.0.0", {{"x", "^1"}}}},
       {"a", "b"},
       {MissingDependency{"a", "x", "^1"}}},
      {"a cycle and its dependents come last, sorted",
       {{"c", "1.0.0", {{"a", "*"}}},
        {"b", "1.0.0", {{"a", "*"}}},
        {"a", "1.0.0", {{"b", "*"}}},
        {"d"}},
       {"d", "a", "b", "c"},
       {DependencyCycle{{"a", "b", "a"}}}},
      {"a self-dependency",
       {{"a", "1.0.0", {{"a", "*"}}}, {"b"}},
       {"b", "a"},
       {DependencyCycle{{"a", "a"}}}},
      {"two cycles sharing a name",
       {{"a", "1.0.0", {{"b", "*"}}},
        {"b", "1.0.0", {{"a", "*"}, {"c", "*"}}},
        {"c", "1.0.0", {{"b", "*"}}}},
       {"a", "b", "c"},
       {DependencyCycle{{"a", "b", "a"}}, DependencyCycle{{"b", "c", "b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = validate_dependencies(make(c.input));
    EXPECT_EQ(result.order, c.order);
    EXPECT_EQ(result.issues, c.issues);
    EXPECT_EQ(result.valid, c.issues.empty());
  }
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DependenciesTest, PipelineLoadsFiltersAndOrders) {
  TempDir tmp("quroui_dependencies_test");
  const fs::path scan = tmp / "scan";
  write_file(scan / "app" / "quro-extension.json",
             R"({"name":"app","version":"1.0.0","description":"$file:about.txt",)"
             R"("dependencies":{"base":"^2","gone":"^1"}})");
  write_file(scan / "app" / "about.txt", "the app\n");
  write_file(scan / "base" / "quro-extension.json", R"({"name":"base","version":"2.1.0"})");
  write_file(scan / "gone" / "quro-extension.json",
             R"({"name":"gone","version":"1.0.0","apiVersion":"2.0.0"})");
  write_file(scan / "lone" / "quro-extension.json", R"({"name":"lone","version":"1.0.0"})");
  base::testing::LogCapture logs;

  auto [extensions, result] = load_and_validate({{scan, ExtensionSource::Local}}, "1.0.0");

  Names got;
  for (const auto& e : extensions) got.push_back(e.manifest.name);
  EXPECT_EQ(got, (Names{"base", "lone", "app"}));
  EXPECT_EQ(extensions.back().manifest.description, "the app");
  EXPECT_EQ(result.order, got);
  // A dependency the filter dropped is missing, and removes nothing.
  EXPECT_EQ(result.issues, (Issues{MissingDependency{"app", "gone", "^1"}}));
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const auto& message : {"loaded extension manifests", "after engine compatibility filter",
                              "after dependency sort"}) {
    auto events = logs.with_message(message);
    ASSERT_EQ(events.size(), 1u) << message;
    counts.emplace_back(message, events[0].fields["count"].get<std::int64_t>());
  }
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"loaded extension manifests", 4},
                        {"after engine compatibility filter", 3},
                        {"after dependency sort", 3}}));
}

}  // namespace dependencies_test
}  // namespace quroui::extension
