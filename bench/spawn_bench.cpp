// The process builder against a bare posix_spawn + poll + waitpid loop in the
// same run: output collection throughput (50 MB on each of stdout and stderr,
// written at the same time) and the time to run /bin/true to the end.
// Compare each Builder figure with its Bare twin; peak_rss_mb is the
// process's peak resident set so far (getrusage), so run a pair alone
// (--benchmark_filter) to attribute it.
//
//   BM_DyingChildStartUnderLoad   the start of a child that dies with the
//                 backend (as agents are started) while 400 such children
//                 run, each with its pipes and a MiB of the backend's
//                 memory in use, against the same start with none running,
//                 the two alternated in one run; counters idle_us, loaded_us
//                 (mean time of spawn(), which returns once the child has
//                 exec'd) and their ratio loaded_per_idle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "quroui_runtime/spawn.h"
#include "smoke.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using quroui::runtime::Builder;

constexpr std::int64_t kStreamBytes = 50LL * 1024 * 1024;
const std::string kBothStreams = "head -c " + std::to_string(kStreamBytes) +
                                 " /dev/zero & head -c " + std::to_string(kStreamBytes) +
                                 " /dev/zero >&2; wait";

void report_peak_rss(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The baseline: what a hand-written collector does with no event loop.
struct BareOutput {
  int status = -1;
  std::string out;
  std::string err;
};

bool read_chunk(int fd, std::string& into) {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::size_t filled = into.size();
  if (into.capacity() - filled < kChunk)
    into.reserve(std::max(into.capacity() * 2, filled + kChunk));
  into.resize(filled + kChunk);
  const ssize_t n = ::read(fd, into.data() + filled, kChunk);
  into.resize(filled + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0 || (n < 0 && errno == EINTR);
}

BareOutput bare_output(std::vector<std::string> argv_text) {
  int out_pipe[2], err_pipe[2];
  ::pipe2(out_pipe, O_CLOEXEC);
  ::pipe2(err_pipe, O_CLOEXEC);
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&files, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&files, err_pipe[1], 2);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  BareOutput result;
  const int rc = ::posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_chunk(fds[i].fd, *sinks[i])) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    ::waitpid(pid, &result.status, 0);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

quroui::runtime::Output builder_output(asio::io_context& io, Builder builder) {
  quroui::runtime::Output result;
  asio::co_spawn(
      io,
      [](Builder b, quroui::runtime::Output& into) -> base::Task<void> {
        auto out = co_await b.output();
        if (out) into = std::move(*out);
      }(std::move(builder), result),
      asio::detached);
  io.restart();
  io.run();
  return result;
}

// Runs `collect` (which gives the sizes of both streams) once per iteration.
template <class Collect>
void collect_both_streams(benchmark::State& state, Collect collect) {
  for (auto _ : state) {
    const auto [out, err] = collect();
    if (out != kStreamBytes || err != kStreamBytes) {
      state.SkipWithError("short output");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * kStreamBytes);
  report_peak_rss(state);
}

void BM_BareCollect50MBPerStream(benchmark::State& state) {
  collect_both_streams(state, [] {
    auto out = bare_output({"/bin/sh", "-c", kBothStreams});
    return std::pair{std::ssize(out.out), std::ssize(out.err)};
  });
}

void BM_BuilderCollect50MBPerStream(benchmark::State& state) {
  asio::io_context io;
  collect_both_streams(state, [&io] {
    auto out =
        builder_output(io, std::move(Builder::clean_cli("/bin/sh").args({"-c", kBothStreams})));
    return std::pair{std::ssize(out.stdout_bytes), std::ssize(out.stderr_bytes)};
  });
}

void BM_BareSpawnTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_output({"/bin/true"}).status);
  report_peak_rss(state);
}

void BM_BuilderSpawnTrue(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    benchmark::DoNotOptimize(builder_output(io, Builder::clean_cli("/bin/true")).status.code);
  }
  report_peak_rss(state);
}

// One start of `/bin/true` as an agent is started, in microseconds; the
// child is reaped before the next.
double dying_child_start_us(asio::io_context& io) {
  auto builder = Builder::make("/bin/true");
  builder.die_with_backend()
      .stdin_mode(quroui::runtime::Stdio::Pipe)
      .stdout_mode(quroui::runtime::Stdio::Pipe)
      .stderr_mode(quroui::runtime::Stdio::Pipe);
  const auto start = std::chrono::steady_clock::now();
  auto child = builder.spawn();
  const auto took = std::chrono::steady_clock::now() - start;
  if (!child) return -1;
  asio::co_spawn(
      io,
      [](quroui::runtime::Child c) -> base::Task<void> {
        (void)co_await c.wait();
      }(std::move(*child)),
      asio::detached);
  io.restart();
  io.run();
  return std::chrono::duration<double, std::micro>(took).count();
}

void BM_DyingChildStartUnderLoad(benchmark::State& state) {
  constexpr int kRunning = 400;
  // What the backend holds per running agent (its history, buffers, relay
  // state), touched so that it is resident.
  constexpr std::size_t kPerAgentBytes = 1 << 20;
  // Starts timed per side of a round.
  constexpr int kSamples = 20;
  asio::io_context io;
  auto sampled = [&io] {
    double sum = 0;
    for (int i = 0; i < kSamples; ++i) {
      const double one = dying_child_start_us(io);
      if (one < 0) return -1.0;
      sum += one;
    }
    return sum;
  };
  double idle_us = 0, loaded_us = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const double idle = sampled();
    state.PauseTiming();
    std::vector<quroui::runtime::Child> running;
    // Mapped and unmapped by hand: freed heap memory would stay resident
    // and weigh on the next idle start.
    std::vector<char*> held;
    for (int i = 0; i < kRunning; ++i) {
      auto builder = Builder::make("/bin/cat");
      builder.die_with_backend()
          .stdin_mode(quroui::runtime::Stdio::Pipe)
          .stdout_mode(quroui::runtime::Stdio::Pipe)
          .stderr_mode(quroui::runtime::Stdio::Pipe);
      auto child = builder.spawn();
      if (!child) {
        state.SkipWithError("could not start the running children");
        return;
      }
      running.push_back(std::move(*child));
      void* block = ::mmap(nullptr, kPerAgentBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) {
        state.SkipWithError("out of memory");
        return;
      }
      held.push_back(static_cast<char*>(block));
      for (std::size_t at = 0; at < kPerAgentBytes; at += 4096) held.back()[at] = 1;
    }
    state.ResumeTiming();
    const double loaded = sampled();
    state.PauseTiming();
    running.clear();  // killed and reaped on drop
    for (char* block : held) ::munmap(block, kPerAgentBytes);
    state.ResumeTiming();
    if (idle < 0 || loaded < 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    idle_us += idle;
    loaded_us += loaded;
    rounds += kSamples;
  }
  if (rounds == 0) return;
  state.counters["idle_us"] = idle_us / static_cast<double>(rounds);
  state.counters["loaded_us"] = loaded_us / static_cast<double>(rounds);
  state.counters["loaded_per_idle"] = loaded_us / idle_us;
}

BENCHMARK(BM_BareCollect50MBPerStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuilderCollect50MBPerStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BuilderSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DyingChildStartUnderLoad)
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
