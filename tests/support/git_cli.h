// The git command line as a reference for tests and benchmarks: what the
// user's own tools would say about a repository, run with a fixed identity
// so that commits need no configuration of the machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace quroui::testkit {

struct GitOutput {
  int status = -1;
  std::string out;
};

// `git -C dir args...`; throws when git does not end within 60 s.
inline GitOutput run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{
      "git", "-c",        "user.name=tester", "-c", "user.email=tester@example.invalid",
      "-C",  dir.string()};
  for (auto& a : args) argv.push_back(std::move(a));
  ChildProcess child(std::move(argv),
                     ProcessOptions{.env = {"GIT_CONFIG_NOSYSTEM=1"}, .stderr_path = "/dev/null"});
  auto status = child.wait(std::chrono::seconds(60));
  if (!status) throw std::runtime_error("git did not finish");
  return GitOutput{*status, child.out()};
}

}  // namespace quroui::testkit
