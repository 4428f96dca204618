// Test helpers for code that reads the process environment or runs a
// program named there: a variable set for one test, fake programs, and the
// check of the one log event such code emits.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/testing.h"
#include "support/scoped_env.h"

namespace quroui::runtime::testing {

using testkit::ScopedEnv;

// Records the progress records of a preparation from any thread.
template <class Progress>
struct ProgressRecorder {
  using Phase = decltype(Progress::phase);
  mutable std::mutex mu;
  std::vector<Progress> reports;

  std::function<void(Progress)> reporter() {
    return [this](Progress p) {
      std::lock_guard lock(mu);
      reports.push_back(std::move(p));
    };
  }
  std::vector<Progress> all() const {
    std::lock_guard lock(mu);
    return reports;
  }
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const auto& r : all()) out.push_back(r.phase);
    return out;
  }
  std::size_t count(Phase phase) const {
    auto all_phases = phases();
    return static_cast<std::size_t>(std::count(all_phases.begin(), all_phases.end(), phase));
  }
};

// Writes an executable /bin/sh script with `body` at `path` and returns the
// path.
inline std::filesystem::path write_sh_script(const std::filesystem::path& path,
                                             const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A script that writes its pid into "<dir>/pid" and then sleeps for ten
// seconds as that same process.
inline std::filesystem::path write_hanging_script(const std::filesystem::path& dir) {
  return write_sh_script(dir / "hanging",
                         "echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 10");
}

// The pid that the script of `write_hanging_script` wrote, 0 when none.
inline pid_t hanging_script_pid(const std::filesystem::path& dir) {
  pid_t pid = 0;
  std::ifstream(dir / "pid") >> pid;
  return pid;
}

// Whether `pid` is gone (or only a zombie waiting to be reaped) within
// `limit`: a killed child may be reaped a moment after the call that killed
// it returned.
inline bool process_gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (stat >> pid_field >> name >> state && state == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Expects `logs` to hold exactly one event, at `level` with `message` and
// `fields`, or none at all when `message` is empty.
inline void expect_only_event(const base::testing::LogCapture& logs, std::string_view level,
                              std::string_view message, const base::Json& fields,
                              std::string_view context) {
  auto events = logs.events();
  if (message.empty()) {
    EXPECT_TRUE(events.empty()) << context << ": " << logs.all_text();
    return;
  }
  ASSERT_EQ(events.size(), 1u) << context << ": " << logs.all_text();
  EXPECT_EQ(events[0].level, level) << context;
  EXPECT_EQ(events[0].message, message) << context;
  EXPECT_EQ(events[0].fields, fields) << context;
}

}  // namespace quroui::runtime::testing
