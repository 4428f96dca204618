// The snapshot service against the git command line on the same workspace:
// taking a baseline of a 100,000-file workspace (ours: init, which builds the
// shadow repository and commits every file; git: `git init`, the same
// exclude file, `git add -A`, `git commit`) and comparing after one edit
// (ours: compare; git: `git status --porcelain`). Both run in this process's
// run on identical copies, so the ratios hold for this machine only. The
// init is measured twice: every file's bytes distinct, and 100 texts
// repeated across the files.
//
//   build/release/bench/snapshot_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/testing.h"
#include "quroui_file/shadow_repo.h"
#include "quroui_file/snapshot_service.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "support/git_cli.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quroui::file::SnapshotService;
using quroui::file::SnapshotServiceOptions;

// Folders of 100 files each, plus a dependency folder the exclude list
// keeps out of both repositories. With `distinct` contents every file's
// bytes differ; else only 100 texts repeat across the files, as licences,
// generated stubs and copies do.
void fill_workspace(const fs::path& root, int files, int distinct) {
  const int per_folder = 100;
  for (int i = 0; i < files; ++i) {
    const fs::path file =
        root / ("dir" + std::to_string(i / per_folder)) / ("file" + std::to_string(i) + ".txt");
    if (i % per_folder == 0) fs::create_directories(file.parent_path());
    std::ofstream(file) << "line of file " << i % distinct << "\nsecond line\n";
  }
  fs::create_directories(root / "node_modules/pkg");
  std::ofstream(root / "node_modules/pkg/index.js") << "module.exports = 1;\n";
}

void edit_one(const fs::path& root) {
  std::ofstream(root / "dir0/file0.txt", std::ios::app) << "edited\n";
}

// One workspace and its copy for the git command line, made once. The
// commits leave out git's automatic housekeeping: with 100,000 loose objects
// it would pack them in the background, which the snapshot never does, and
// the next run's removal of the folder would race it.
struct Fixture {
  explicit Fixture(bool repeated)
      : scratch("snapshot-bench"),
        ours(fs::canonical(scratch.path()) / "ours"),
        theirs(fs::canonical(scratch.path()) / "theirs"),
        tmp(fs::canonical(scratch.path()) / "tmp") {
    const int files = bench::smoke_mode() ? 200 : 100'000;
    const int distinct = repeated ? 100 : files;
    fill_workspace(ours, files, distinct);
    fill_workspace(theirs, files, distinct);
    fs::create_directories(tmp);
  }
  std::shared_ptr<SnapshotService> service() const {
    return std::make_shared<SnapshotService>(SnapshotServiceOptions{
        .allowed_roots = {scratch.path()}, .known_workspaces = nullptr, .temp_dir = tmp});
  }

  quroui::testkit::TempDir scratch;
  fs::path ours;
  fs::path theirs;
  fs::path tmp;
};

Fixture& fixture() {
  static Fixture f(false);
  return f;
}

Fixture& repeated_fixture() {
  static Fixture f(true);
  return f;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void report_ms(benchmark::State& state, double total_ms) {
  state.counters["ms_per_run"] = benchmark::Counter(total_ms, benchmark::Counter::kAvgIterations);
}

void snapshot_init(benchmark::State& state, const Fixture& f) {
  double total = 0;
  for (auto _ : state) {
    auto service = f.service();
    const auto start = std::chrono::steady_clock::now();
    auto info = base::testing::run_task(service->init(f.ours.string()));
    total += ms_since(start);
    if (!info) state.SkipWithError(info.error().message().c_str());
    state.PauseTiming();
    (void)base::testing::run_task(service->dispose(f.ours.string()));
    state.ResumeTiming();
  }
  report_ms(state, total);
}

void git_init_add_commit(benchmark::State& state, const Fixture& f) {
  using quroui::testkit::run_git;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.theirs / ".git");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    bool ok = run_git(f.theirs, {"init", "-q"}).status == 0;
    std::ofstream(f.theirs / ".git/info/exclude", std::ios::trunc)
        << quroui::file::shadow::kShadowExclude;
    ok = ok && run_git(f.theirs, {"add", "-A"}).status == 0;
    ok = ok && run_git(f.theirs, {"-c", "gc.auto=0", "-c", "maintenance.auto=false", "commit", "-q",
                                  "-m", "Initial snapshot"})
                       .status == 0;
    total += ms_since(start);
    if (!ok) state.SkipWithError("git failed");
  }
  report_ms(state, total);
}

void BM_SnapshotInit(benchmark::State& state) { snapshot_init(state, fixture()); }
void BM_GitInitAddCommit(benchmark::State& state) { git_init_add_commit(state, fixture()); }
// The same with contents that repeat: git writes each distinct blob once.
void BM_SnapshotInitRepeated(benchmark::State& state) { snapshot_init(state, repeated_fixture()); }
void BM_GitInitAddCommitRepeated(benchmark::State& state) {
  git_init_add_commit(state, repeated_fixture());
}

void BM_SnapshotCompare(benchmark::State& state) {
  const Fixture& f = fixture();
  auto service = f.service();
  if (!base::testing::run_task(service->init(f.ours.string()))) {
    state.SkipWithError("init failed");
    return;
  }
  edit_one(f.ours);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto changes = base::testing::run_task(service->compare(f.ours.string()));
    total += ms_since(start);
    if (!changes || changes->unstaged.size() != 1) state.SkipWithError("unexpected compare");
  }
  report_ms(state, total);
  (void)base::testing::run_task(service->dispose(f.ours.string()));
}

void BM_GitStatus(benchmark::State& state) {
  const Fixture& f = fixture();
  using quroui::testkit::run_git;
  if (!fs::exists(f.theirs / ".git/HEAD")) {
    fs::remove_all(f.theirs / ".git");
    (void)run_git(f.theirs, {"init", "-q"});
    (void)run_git(f.theirs, {"add", "-A"});
    (void)run_git(f.theirs, {"-c", "gc.auto=0", "-c", "maintenance.auto=false", "commit", "-q",
                             "-m", "Initial snapshot"});
  }
  edit_one(f.theirs);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto status = run_git(f.theirs, {"status", "--porcelain"});
    total += ms_since(start);
    if (status.status != 0 || status.out.empty()) state.SkipWithError("git status failed");
  }
  report_ms(state, total);
}

BENCHMARK(BM_SnapshotInit)
    ->Iterations(bench::iterations(5))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitInitAddCommit)
    ->Iterations(bench::iterations(5))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotInitRepeated)
    ->Iterations(bench::iterations(5))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitInitAddCommitRepeated)
    ->Iterations(bench::iterations(5))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotCompare)
    ->Iterations(bench::iterations(20))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatus)
    ->Iterations(bench::iterations(20))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The run's name as the reporter keys it.
std::string run_name(const char* name, std::int64_t iterations) {
  return std::string(name) + "/iterations:" + std::to_string(bench::iterations(iterations)) +
         "/real_time";
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio(run_name("BM_SnapshotInit", 5), run_name("BM_GitInitAddCommit", 5), "ms_per_run",
                  "ms");
    r.print_ratio(run_name("BM_SnapshotInitRepeated", 5),
                  run_name("BM_GitInitAddCommitRepeated", 5), "ms_per_run", "ms");
    r.print_ratio(run_name("BM_SnapshotCompare", 20), run_name("BM_GitStatus", 20), "ms_per_run",
                  "ms");
  });
}
