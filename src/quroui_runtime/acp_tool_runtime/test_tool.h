// Test helpers for the managed ACP tools: a private runtime cache, an
// installed tool laid out the way npm leaves it (a bridge package whose
// command is a small script, the platform package with its agent program,
// the .bin link), and a progress recorder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quroui_runtime/acp_tool_runtime/manifest.h"
#include "quroui_runtime/acp_tool_runtime/types.h"
#include "quroui_runtime/managed_resources.h"
#include "quroui_runtime/node_runtime/test_release.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::runtime::acp_tool_runtime::acp_testing {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Lays out an npm project under `root` holding `tool` as installed: the
// bridge package (bin script "dist/index.js" that prints "bridge loaded"),
// the platform package with its agent program, node_modules/.bin/<short
// name> linking to the script, and, unless `with_manifest` is false, the
// manifest.json of the local preparation.
inline void write_installed_tool(const std::filesystem::path& root, ManagedAcpTool tool,
                                 bool with_manifest = true) {
  const std::string package(npm_package(tool));
  const auto package_dir = package_root(root, package);
  write_file(package_dir / "package.json", R"({"name":")" + package + R"(","version":")" +
                                               std::string(pinned_version(tool)) + R"(","bin":{")" +
                                               std::string(package_short_name(package)) +
                                               R"(":"dist/index.js"}})");
  write_file(package_dir / "dist" / "index.js",
             "#!/usr/bin/env node\nconsole.log('bridge loaded');\n");
  write_file(agent_executable_path(root, tool, platform_spec()), "agent");
  std::filesystem::create_directories(command_directory(root));
  std::filesystem::create_symlink(
      std::filesystem::path("..") / std::filesystem::relative(package_dir, root / "node_modules") /
          "dist" / "index.js",
      command_directory(root) / package_short_name(package));
  if (with_manifest) {
    std::string entry = "node_modules/" + package + "/dist/index.js";
    write_file(manifest_path(root), manifest_text({entry, {"node_modules/.bin"}}));
  }
}

using ProgressLog = runtime::testing::ProgressRecorder<ManagedAcpToolProgress>;

// A runtime cache (XDG_CACHE_HOME) and a shipped-resources folder
// (QUROUI_BUNDLED_MANAGED_RESOURCES) of their own; mode Download until
// use_bundled, and Download again afterwards.
class ToolCache {
 public:
  ToolCache() { set_managed_resources_mode(ManagedResourcesMode::Download); }
  ~ToolCache() { set_managed_resources_mode(ManagedResourcesMode::Download); }

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path tool_root(ManagedAcpTool tool) const {
    return tmp_ / "cache" / "quroui" / "runtime" / "managed-tools" / "acp" /
           std::string(tool_id(tool)) / std::string(pinned_version(tool)) /
           std::string(platform_spec().platform);
  }
  std::filesystem::path shipped_root() const { return tmp_ / "shipped"; }
  std::filesystem::path shipped_copy(ManagedAcpTool tool) const {
    return bundle_tool_root(shipped_root(), tool, platform_spec());
  }
  void use_bundled() {
    std::filesystem::create_directories(shipped_root());
    set_managed_resources_mode(ManagedResourcesMode::Bundled);
  }

 private:
  testkit::TempDir tmp_{"acp-tool"};
  runtime::testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  runtime::testing::ScopedEnv shipped_env_{"QUROUI_BUNDLED_MANAGED_RESOURCES",
                                           (tmp_ / "shipped").string()};
};

}  // namespace quroui::runtime::acp_tool_runtime::acp_testing
