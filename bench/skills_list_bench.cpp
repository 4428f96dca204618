// GET /api/skills on the real `pellixcore` binary in local mode over 1,000
// custom skills (plus the two built-in ones), against a bare walk of the
// same user skills directory that opens and reads each SKILL.md:
//
//   BM_ListSkills  each iteration is one GET (the answer is checked to hold
//                  all 1,002 skills), then the bare side: a directory
//                  listing of "<data>/skills" and a whole read of every
//                  SKILL.md in it. Both halves of a pair see the same
//                  machine load and the same warm page cache.
//
// The server's figure also holds the front-matter parse, the built-in
// scans, one modification time per skill, the sort, the JSON answer and
// the loopback connection (no keep-alive). Counters: p50_us and p99_us of
// the server, base_p50_us and base_p99_us of the bare walk, p50_ratio and
// p99_ratio (server / bare). Figures come from the release build:
//   build/release/bench/skills_list_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quroui::testkit::ServerProcess;

constexpr int kCustomSkills = 1000;

[[noreturn]] void fail_skills_bench(const std::string& what) {
  std::fprintf(stderr, "skills_list_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& skills_scratch() {
  static const quroui::testkit::TempDir dir("quroui_skills_bench");
  return dir;
}

fs::path skills_data_dir() { return skills_scratch() / "data"; }

double skills_elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void write_bench_skills() {
  const fs::path root = skills_data_dir() / "skills";
  for (int i = 0; i < kCustomSkills; ++i) {
    const fs::path dir = root / fmt::format("skill-{:04}", i);
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << fmt::format(
        "---\nname: skill-{:04}\ndescription: Does task number {} for the benchmark.\n---\n\n"
        "# Skill {}\n\nSome instructions that an agent would read.\n",
        i, i, i);
  }
}

std::vector<std::string> skills_server_arguments() {
  write_bench_skills();
  // The outside tree keeps the run from depending on the built-in
  // materialisation; the catalog is off.
  ::unsetenv("PELLIX_VANTREL_CATALOG_URL");
  ::unsetenv("QUROUI_BUILTIN_SKILLS_PATH");
  return ServerProcess::local_arguments(skills_data_dir(), {"--managed-resources-mode", "bundled"});
}

// The bare walk: list the directory, read every SKILL.md whole.
std::size_t bare_skill_walk() {
  std::size_t read = 0;
  for (const auto& entry : fs::directory_iterator(skills_data_dir() / "skills")) {
    std::ifstream in(entry.path() / "SKILL.md", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) ++read;
  }
  return read;
}

void BM_ListSkills(benchmark::State& state) {
  static bench::PellixcoreServer server(PELLIXCORE_BINARY, skills_server_arguments(),
                                        "skills_list_bench");
  // The routes are mounted once the module states are built.
  for (int tries = 0; server.request("GET", "/api/skills/paths").status != 200; ++tries) {
    if (tries > 600) fail_skills_bench("the skill routes never answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> ours_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = server.request("GET", "/api/skills");
    const double ours = skills_elapsed_us(start);
    start = Clock::now();
    const std::size_t walked = bare_skill_walk();
    bare_us.push_back(skills_elapsed_us(start));
    ours_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
    if (answer.status != 200) fail_skills_bench(fmt::format("GET answered {}", answer.status));
    const auto body = nlohmann::json::parse(answer.body);
    if (body["data"].size() != kCustomSkills + 2 || walked != kCustomSkills) {
      fail_skills_bench(fmt::format("listed {}, walked {}", body["data"].size(), walked));
    }
  }
  bench::report_against_baseline(state, std::move(ours_us), std::move(bare_us));
}
BENCHMARK(BM_ListSkills)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
