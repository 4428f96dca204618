#include "quroui_runtime/leftover_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quroui::runtime {
namespace {

// A `sleep` in a process group of its own, with `mark` (when given) as the
// run mark in its environment; killed and reaped at the end.
class Sleeper {
 public:
  explicit Sleeper(const std::string& mark = {}) {
    const std::string entry = std::string(kRunMarkVariable) + "=" + mark;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
      char* envp[] = {mark.empty() ? nullptr : const_cast<char*>(entry.c_str()), nullptr};
      ::execve("/bin/sleep", argv, envp);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // whichever side runs first
  }
  ~Sleeper() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Whether it was ended by SIGKILL (reaps it then).
  bool killed() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return false;
    reaped_ = true;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // Whether it still runs, without reaping it.
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until the child has exec'd `sleep` (its start time is fixed at the
// fork, but the environment only after the exec).
ProcessMark started(const Sleeper& s) {
  for (;;) {
    auto mark = identify_process(s.pid());
    if (mark && mark->process_group == s.pid()) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/exe", s.pid());
      char target[256] = {};
      if (::readlink(path, target, sizeof target - 1) > 0 &&
          std::string(target).find("sleep") != std::string::npos)
        return *mark;
    }
    ::sched_yield();
  }
}

TEST(LeftoverProcesses, AGroupIsEndedOnlyWhileItIsTheOneRecorded) {
  struct Case {
    const char* name;
    bool same_boot;
    std::int64_t leader_start_offset;  // added to the real start time
    bool ended;
  };
  const Case cases[] = {
      {"the recorded group", true, 0, true},
      {"another boot's", false, 0, false},
      // The group's leader started at another time: the id was reused.
      {"a reused group id", true, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeper sleeper;
    const ProcessMark mark = started(sleeper);
    const RecordedGroup group{
        .leader = mark.pid,
        .process_group = mark.process_group,
        .session = mark.session,
        .leader_start_ticks = mark.start_ticks + c.leader_start_offset,
        .boot_id = c.same_boot ? current_boot_id() : "another-boot",
    };
    EXPECT_EQ(end_leftover_group(group), c.ended ? 1 : 0);
    if (c.ended) {
      EXPECT_TRUE(sleeper.killed());
    } else {
      EXPECT_TRUE(sleeper.running());
    }
  }
}

TEST(LeftoverProcesses, WhatCarriesAGoneRunsMarkIsEndedWhateverItsGroup) {
  const std::string gone_run = current_boot_id() + ":1:1";
  Sleeper marked(gone_run);
  Sleeper other(current_boot_id() + ":2:2");
  Sleeper unmarked;
  const auto start = started(marked).start_ticks;
  started(other);
  started(unmarked);
  // Started before the run's first agent: not the run's.
  EXPECT_EQ(end_marked_processes(gone_run, start + 1000000), 0);
  EXPECT_TRUE(marked.running());
  // This run's own mark, an empty one or another boot's end nothing.
  EXPECT_EQ(end_marked_processes(this_run_mark(), 0), 0);
  EXPECT_EQ(end_marked_processes("", 0), 0);
  EXPECT_EQ(end_marked_processes("another-boot:1:1", 0), 0);
  EXPECT_EQ(end_marked_processes(gone_run, start), 1);
  EXPECT_TRUE(marked.killed());
  EXPECT_TRUE(other.running());
  EXPECT_TRUE(unmarked.running());
}

}  // namespace
}  // namespace quroui::runtime
