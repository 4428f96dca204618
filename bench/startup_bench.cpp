// Time from process start to the port announcement line, on a new and on an
// existing data directory, against spawning /bin/true (the baseline: what any
// process start costs here), plus the resident memory of the idle server.
//
// Run from the release build: build/release/bench/startup_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("NO_COLOR", "1", 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// Reads until the announcement (true) or the end of output (false).
bool wait_for_announcement(int fd) {
  std::string out;
  char buf[4096];
  while (out.find("PELLIXCORE_LISTENING") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void stop(Child& c) {
  ::kill(c.pid, SIGTERM);
  int status;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::filesystem::path temp_dir() {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / ("pellixcore-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

std::vector<std::string> server_args(const std::filesystem::path& data) {
  return {PELLIXCORE_BINARY, "--local", "--port", "0", "--data-dir", data.string()};
}

void BM_Baseline_SpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    Child c = spawn({"/bin/true"});
    int status;
    ::waitpid(c.pid, &status, 0);
    ::close(c.out);
  }
}
BENCHMARK(BM_Baseline_SpawnTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartToAnnouncement_NewDataDir(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = temp_dir();
    state.ResumeTiming();
    Child c = spawn(server_args(dir));
    if (!wait_for_announcement(c.out)) state.SkipWithError("no announcement");
    state.PauseTiming();
    stop(c);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToAnnouncement_NewDataDir)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartToAnnouncement_ExistingDataDir(benchmark::State& state) {
  auto dir = temp_dir();
  {
    Child warm = spawn(server_args(dir));
    wait_for_announcement(warm.out);
    stop(warm);
  }
  long rss = 0;
  for (auto _ : state) {
    Child c = spawn(server_args(dir));
    if (!wait_for_announcement(c.out)) state.SkipWithError("no announcement");
    state.PauseTiming();
    // Idle resident memory once start-up has settled.
    ::usleep(300 * 1000);
    rss = rss_kib(c.pid);
    stop(c);
    state.ResumeTiming();
  }
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartToAnnouncement_ExistingDataDir)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
