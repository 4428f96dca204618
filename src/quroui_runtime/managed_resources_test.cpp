#include "quroui_runtime/managed_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::runtime::managed_resources_test {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testkit::TempDir;

// Puts the process-wide mode back to the default when a test ends.
struct ModeReset {
  explicit ModeReset(ManagedResourcesMode mode) { set_managed_resources_mode(mode); }
  ~ModeReset() { set_managed_resources_mode(ManagedResourcesMode::Download); }
};

void write_file(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_bits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every entry below `root` with what identifies it: the kind, the link
// text or file contents, and the permission bits (not for links).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const fs::path& p = it->path();
    std::string key = p.lexically_relative(root).string();
    if (it->is_symlink()) {
      out[key] = "link:" + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[key] = fmt::format("dir:{:o}", mode_bits(p));
    } else if (!it->is_regular_file()) {
      out[key] = "special";
    } else {
      out[key] = fmt::format("file:{:o}:{}", mode_bits(p), read_file(p));
    }
  }
  return out;
}

TEST(ManagedResourcesMode, CommandLineValuesAndTheProcessMode) {
  EXPECT_EQ(parse_managed_resources_mode("bundled"), ManagedResourcesMode::Bundled);
  EXPECT_EQ(parse_managed_resources_mode("download"), ManagedResourcesMode::Download);
  for (std::string_view refused : {"Bundled", "DOWNLOAD", "", "bundled "}) {
    EXPECT_EQ(parse_managed_resources_mode(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(managed_resources_mode_name(ManagedResourcesMode::Bundled), "bundled");
  EXPECT_EQ(managed_resources_mode_name(ManagedResourcesMode::Download), "download");

  EXPECT_EQ(managed_resources_mode(), ManagedResourcesMode::Download);
  EXPECT_FALSE(requires_bundled_resources());
  ModeReset bundled(ManagedResourcesMode::Bundled);
  EXPECT_EQ(managed_resources_mode(), ManagedResourcesMode::Bundled);
  EXPECT_TRUE(requires_bundled_resources());
}

class ShippedResources : public ::testing::Test {
 protected:
  ShippedResources() {
    fs::create_directories(root() / "node" / "node-v24.11.0-linux-x64" / "bin");
    write_file(root() / "node" / "not-a-dir", "x");
    fs::create_directories(root() / "acp");
  }
  fs::path root() const { return dir_ / "managed-resources"; }

  TempDir dir_{"managed_resources_test"};
  ScopedEnv env_{"QUROUI_BUNDLED_MANAGED_RESOURCES", root().string()};
};

TEST_F(ShippedResources, DownloadModeNeverLooksAtTheShippedCopy) {
  ModeReset download(ManagedResourcesMode::Download);
  EXPECT_EQ(bundled_root(), root());
  EXPECT_TRUE(resource_roots().empty());
  EXPECT_TRUE(node_sources("node-v24.11.0-linux-x64").empty());
}

TEST_F(ShippedResources, BundledModeListsTheDirectoriesThatExist) {
  ModeReset bundled(ManagedResourcesMode::Bundled);
  EXPECT_EQ(resource_roots(), std::vector{ManagedResourceSource{root()}});
  EXPECT_EQ(node_sources("node-v24.11.0-linux-x64"),
            std::vector{ManagedResourceSource{root() / "node" / "node-v24.11.0-linux-x64"}});
  EXPECT_TRUE(node_sources("node-v1.0.0-linux-x64").empty());
  EXPECT_TRUE(node_sources("not-a-dir").empty());
}

TEST_F(ShippedResources, BundledModeWithAMissingFolderHasNoSources) {
  ModeReset bundled(ManagedResourcesMode::Bundled);
  ScopedEnv missing("QUROUI_BUNDLED_MANAGED_RESOURCES", (dir_ / "missing").string());
  EXPECT_EQ(bundled_root(), dir_ / "missing");
  EXPECT_EQ(bundled_root_candidate(), dir_ / "missing");
  EXPECT_TRUE(resource_roots().empty());
  EXPECT_TRUE(node_sources("node-v24.11.0-linux-x64").empty());
  EXPECT_TRUE(requires_bundled_resources());
}

TEST(BundledRoot, WithoutTheVariableIsBesideTheResolvedExecutable) {
  TempDir dir("managed_resources_test");
  write_file(dir / "app" / "bin" / "server", "#!", 0755);
  fs::create_directories(dir / "links");
  fs::create_symlink("../app/bin/server", dir / "links" / "server");
  EXPECT_EQ(managed_resources_beside(dir / "links" / "server"),
            fs::canonical(dir.path()) / "app" / "bin" / "managed-resources");
  EXPECT_EQ(managed_resources_beside(dir / "links" / "missing"), std::nullopt);

  for (std::optional<std::string> value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("QUROUI_BUNDLED_MANAGED_RESOURCES", value);
    EXPECT_EQ(bundled_root(), fs::canonical("/proc/self/exe").parent_path() / "managed-resources");
  }
}

// A source tree in the shape of a Node runtime, with the kinds of entries the
// copy must keep apart.
class Materialize : public ::testing::Test {
 protected:
  Materialize() {
    write_file(source() / "bin" / "node", "ELF", 0755);
    write_file(source() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "npm", 0644);
    fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", source() / "bin" / "npm");
    fs::create_symlink("/nonexistent/absolute", source() / "dangling");
    fs::create_directories(source() / "private");
    write_file(source() / "private" / "key", "k", 0600);
    ::chmod((source() / "private").c_str(), 0750);
    fs::create_directories(source() / "empty");
    // A link inside the tree leading outside it: copied as a link, never
    // followed into.
    write_file(outside() / "secret", "outside");
    fs::create_symlink(outside(), source() / "to-outside");
  }
  fs::path source() const { return dir_ / "source"; }
  fs::path target() const { return dir_ / "target"; }
  fs::path outside() const { return dir_ / "outside"; }

  TempDir dir_{"managed_resources_test"};
};

TEST_F(Materialize, CopiesTheTreeExactlyAndReplacesWhatWasThere) {
  write_file(target() / "extra" / "stale", "old");
  write_file(target() / "bin" / "node", "older", 0600);

  ASSERT_TRUE(materialize_directory(source(), target()));

  EXPECT_EQ(snapshot(target()), snapshot(source()));
  EXPECT_EQ(fs::read_symlink(target() / "bin" / "npm"), "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(read_file(target() / "bin" / "npm"), "npm");
  EXPECT_EQ(mode_bits(target() / "bin" / "node"), 0755u);
  EXPECT_EQ(mode_bits(target() / "private"), 0750u);
  EXPECT_FALSE(fs::exists(target() / "extra"));
  EXPECT_TRUE(fs::is_symlink(target() / "to-outside"));
  EXPECT_EQ(read_file(outside() / "secret"), "outside");

  // A second copy over the first gives the same tree.
  ASSERT_TRUE(materialize_directory(source(), target()));
  EXPECT_EQ(snapshot(target()), snapshot(source()));
}

TEST_F(Materialize, ReadOnlyDirectoriesStillReceiveTheirFiles) {
  write_file(source() / "sealed" / "inner", "i", 0444);
  ::chmod((source() / "sealed").c_str(), 0555);
  ASSERT_TRUE(materialize_directory(source(), target()));
  EXPECT_EQ(mode_bits(target() / "sealed"), 0555u);
  EXPECT_EQ(read_file(target() / "sealed" / "inner"), "i");
  ::chmod((source() / "sealed").c_str(), 0755);
  ::chmod((target() / "sealed").c_str(), 0755);
}

TEST_F(Materialize, ATargetThatIsALinkIsReplacedWithoutTouchingWhereItPoints) {
  fs::create_symlink(outside(), target());
  ASSERT_TRUE(materialize_directory(source(), target()));
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(snapshot(target()), snapshot(source()));
  EXPECT_EQ(read_file(outside() / "secret"), "outside");
}

TEST_F(Materialize, TheSamePlaceIsLeftAlone) {
  const auto before = snapshot(source());
  fs::create_symlink(source(), dir_ / "link-to-source");
  fs::create_symlink(dir_ / "link-to-source", dir_ / "link-to-link");
  for (const fs::path& target : {source(), fs::path(source().string() + "/"), source() / "." / "",
                                 dir_ / "link-to-source"}) {
    ASSERT_TRUE(materialize_directory(source(), target)) << target;
    EXPECT_EQ(snapshot(source()), before) << target;
  }
  // A source reached through a link and the real folder as target.
  ASSERT_TRUE(materialize_directory(dir_ / "link-to-link", source()));
  EXPECT_EQ(snapshot(source()), before);
}

TEST_F(Materialize, RefusedInputsLoseNothing) {
  write_file(target() / "keep", "kept");
  write_file(dir_ / "plain-file", "f");
  ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0644), 0);
  const auto source_before = snapshot(source());
  struct Case {
    fs::path source;
    fs::path target;
    std::string message;
    std::errc code;
  } cases[] = {
      {dir_ / "missing", target(),
       "managed resource source missing: " + (dir_ / "missing").string(),
       std::errc::no_such_file_or_directory},
      {dir_ / "plain-file", target(),
       "managed resource source missing: " + (dir_ / "plain-file").string(),
       std::errc::no_such_file_or_directory},
      {source(), source() / "lib" / "copy",
       fmt::format("managed resource target {} overlaps its source {}",
                   (source() / "lib" / "copy").string(), source().string()),
       std::errc::invalid_argument},
      {source() / "lib", source(),
       fmt::format("managed resource target {} overlaps its source {}", source().string(),
                   (source() / "lib").string()),
       std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    auto result = materialize_directory(c.source, c.target);
    ASSERT_FALSE(result) << c.source << " -> " << c.target;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().code, std::make_error_code(c.code));
    EXPECT_EQ(read_file(target() / "keep"), "kept");
    EXPECT_EQ(snapshot(source()), source_before);
  }
}

TEST_F(Materialize, FailuresCarryTheSystemText) {
  ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0644), 0);
  auto special = materialize_directory(source(), target());
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().message,
            "managed resource entry is not a regular file: " + (source() / "pipe").string());

  write_file(dir_ / "blocker", "f");
  auto blocked = materialize_directory(source(), dir_ / "blocker" / "target");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Not a directory (os error 20)");
}

TEST_F(Materialize, ExportsANodeRuntimeUnderTheBundleRoot) {
  auto exported = export_node_runtime_to_root(dir_ / "bundle", source(), "node-v24.11.0-linux-x64");
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(*exported, dir_ / "bundle" / "node" / "node-v24.11.0-linux-x64");
  EXPECT_EQ(snapshot(*exported), snapshot(source()));

  auto missing = export_node_runtime_to_root(dir_ / "bundle", dir_ / "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "managed resource source missing: " + (dir_ / "nope").string());
}

}  // namespace
}  // namespace quroui::runtime::managed_resources_test
