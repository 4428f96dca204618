// Test helpers for the installation and the entry points of the managed
// Node runtime: a private runtime cache, a fake Node release (shell scripts
// that answer --version) served as a tar.gz over loopback through the
// download override, and a shipped copy for mode Bundled.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.h"
#include "base/task.h"
#include "quroui_runtime/managed_resources.h"
#include "quroui_runtime/node_runtime/archive.h"
#include "quroui_runtime/node_runtime/types.h"
#include "quroui_runtime/test_env.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace quroui::runtime::node_runtime::testing {

inline constexpr std::string_view kDirectoryName = "node-v24.11.0-linux-x64";
inline constexpr std::string_view kGoodNode = "echo v24.11.0";

// Writes bin/node (with `node_body`), bin/npm and bin/npx under `root`.
inline void write_fake_runtime(const std::filesystem::path& root, std::string_view node_body) {
  std::filesystem::create_directories(root / "bin");
  runtime::testing::write_sh_script(root / "bin" / "node", std::string(node_body));
  runtime::testing::write_sh_script(root / "bin" / "npm", "echo 10.9.2");
  runtime::testing::write_sh_script(root / "bin" / "npx", "echo 10.9.2");
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Output of a shell command, for the tar and sha256sum tools.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

using ReportLog = runtime::testing::ProgressRecorder<NodeRuntimeProgress>;

// Runs two tasks side by side on one fresh io_context (the first one first
// until it suspends) and returns both results.
template <class T>
std::pair<T, T> run_both(base::Task<T> first, base::Task<T> second) {
  boost::asio::io_context io;
  auto a = boost::asio::co_spawn(io, std::move(first), boost::asio::use_future);
  auto b = boost::asio::co_spawn(io, std::move(second), boost::asio::use_future);
  io.run();
  base::wait_for_blocking_jobs(std::chrono::seconds(30));
  return {a.get(), b.get()};
}

// A runtime cache of its own (XDG_CACHE_HOME), mode Download unless a test
// says otherwise, and a server that answers every request with one fake
// release. Its node answers the first `broken_answers` "--version" calls
// with text that is no version (a release that fails validation), and
// v24.11.0 after that.
class FakeRelease {
 public:
  explicit FakeRelease(int broken_answers = 0)
      : server_([this](int fd, const Server::Request&) {
          Server::send_all(fd, Server::head(200, {}, archive_.size()) + archive_);
        }) {
    auto stage = tmp_ / "stage";
    auto counter = (tmp_ / "node-calls").string();
    write_fake_runtime(stage / kDirectoryName,
                       "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                           counter + "'; if [ $n -gt " + std::to_string(broken_answers) +
                           " ]; then echo v24.11.0; else echo not-a-version; fi");
    auto archive = tmp_ / "release.tar.gz";
    command_output("tar -czf '" + archive.string() + "' -C '" + stage.string() + "' " +
                   std::string(kDirectoryName));
    archive_ = slurp(archive);
    url_env_.emplace(std::string(kNodeDownloadUrlEnv), server_.url("/node.tar.gz"));
    sha_env_.emplace(std::string(kNodeDownloadSha256Env),
                     command_output("sha256sum '" + archive.string() + "'").substr(0, 64));
    set_managed_resources_mode(ManagedResourcesMode::Download);
  }
  ~FakeRelease() { set_managed_resources_mode(ManagedResourcesMode::Download); }

  std::filesystem::path node_root() const { return tmp_ / "cache" / "quroui" / "runtime" / "node"; }
  std::filesystem::path install_dir() const { return node_root() / kDirectoryName; }
  std::filesystem::path shipped_root() const { return tmp_ / "shipped"; }
  std::filesystem::path shipped_node() const { return shipped_root() / "node" / kDirectoryName; }
  std::string url() const { return server_.url("/node.tar.gz"); }
  std::size_t requests() const { return server_.heads().size(); }

  // Switches to mode Bundled with the shipped resources under
  // shipped_root(); `with_node` puts a working copy there.
  void use_bundled(bool with_node) {
    std::filesystem::create_directories(shipped_root());
    if (with_node) write_fake_runtime(shipped_node(), kGoodNode);
    set_managed_resources_mode(ManagedResourcesMode::Bundled);
  }

 private:
  using Server = testkit::LoopbackHttpServer;
  testkit::TempDir tmp_{"node-managed"};
  runtime::testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", (tmp_ / "cache").string()};
  runtime::testing::ScopedEnv shipped_env_{"QUROUI_BUNDLED_MANAGED_RESOURCES",
                                           (tmp_ / "shipped").string()};
  runtime::testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  runtime::testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  std::string archive_;
  Server server_;
  std::optional<runtime::testing::ScopedEnv> url_env_;
  std::optional<runtime::testing::ScopedEnv> sha_env_;
};

}  // namespace quroui::runtime::node_runtime::testing
