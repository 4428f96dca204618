#include "headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/process_table.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Whether a process of group `pgid` is still running (zombies excluded).
bool group_has_live_members(pid_t pgid) {
  const auto all = quroui::testkit::list_processes();
  return std::any_of(all.begin(), all.end(),
                     [&](const auto& p) { return p.live && p.pgrp == pgid; });
}

}  // namespace

BrowserRun dump_dom(const std::string& chromium, const fs::path& profile, const std::string& url,
                    int virtual_ms, std::chrono::milliseconds limit,
                    const std::vector<std::string>& extra_args) {
  BrowserRun run;
  const fs::path log_path = profile.string() + ".log";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--password-store=basic",
                                   "--user-data-dir=" + profile.string(),
                                   "--virtual-time-budget=" + std::to_string(virtual_ms),
                                   "--dump-dom",
                                   url};
  args.insert(args.end() - 1, extra_args.begin(), extra_args.end());
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out[1], 1);
    if (log_fd >= 0) ::dup2(log_fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return run;
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  };
  for (bool open = true; open;) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, std::min(left_ms(), 200)) > 0) {
      char buf[8192];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        run.dom.append(buf, static_cast<std::size_t>(n));
      } else {
        open = false;
      }
    }
    if (left_ms() == 0) {
      run.timed_out = true;
      break;
    }
  }
  ::close(out[0]);

  // Wait for the browser without reaping it, so that its id (the group's id)
  // cannot be reused while the group is still addressed; give its helpers a
  // moment to finish on their own (the network process writes the cookie
  // store last), kill whatever is left, then reap it.
  siginfo_t info{};
  while (!run.timed_out) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    if (left_ms() == 0) run.timed_out = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto helpers_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!run.timed_out && group_has_live_members(pid) &&
         std::chrono::steady_clock::now() < helpers_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!run.timed_out && WIFEXITED(status)) run.status = WEXITSTATUS(status);

  std::ifstream log(log_path);
  run.log.assign(std::istreambuf_iterator<char>(log), {});
  if (run.log.size() > 4000) run.log = run.log.substr(run.log.size() - 4000);
  return run;
}

}  // namespace e2e
