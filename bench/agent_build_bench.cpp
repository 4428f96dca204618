// Building a conversation's ACP agent through the task manager and the
// agent factory: catalogue lookup, launch command, session parameters,
// spawn, "initialize", the background tasks and the warm-up's
// "session/new". The agent is acp_stub_agent (a native stand-in that
// answers at once), so that what is measured is the backend's own work
// around the two requests rather than an interpreter's start-up.
//
// Baseline, same run: a bare posix_spawn of the same stub with two pipes,
// the same two requests written and their answers read line by line.
//
// BM_Build and BM_BareSpawn report the median build time (ms); the ratio is
// printed at the end. One untimed build first: the first agent of a process
// also waits for the login shell's environment, probed once. BM_ConcurrentBuilds builds 50 agents
// at once through one task manager, then times clear() (all 50 stopped), which must stay under the
// shutdown's 5 s limit.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "io_runner.h"
#include "quroui_ai_agent/factory/factory.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "ratio_reporter.h"
#include "server_log.h"
#include "smoke.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ai = quroui::ai_agent;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kConcurrent = 50;

double median_ms(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// A migrated database with one custom catalogue row launching the stub, a
// registry and session sync on an I/O pool, and the factory over them.
struct Backend {
  quroui::testkit::TempDir dir{"agent_build_bench"};
  bench::IoRunner runner{2};
  std::optional<quroui::db::Database> db;
  std::shared_ptr<ai::AgentRegistry> registry;
  std::shared_ptr<ai::AcpSessionSyncService> sync;
  ai::AgentFactory factory;

  Backend() {
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "workspace");
    auto opened =
        quroui::db::init_database_staged_sync(dir.path() / "data" / quroui::db::kDatabaseFileName);
    if (!opened) throw std::runtime_error(opened.error().message());
    db.emplace(std::move(*opened));
    (void)db->run_sync([](quroui::db::Connection& c) -> std::expected<void, quroui::db::DbError> {
      auto done = c.execute_batch(
          "INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, args, "
          "sort_order, created_at, updated_at) VALUES ('stub0001', 'Stub', 'acp', 'custom', '" +
          std::string(ACP_STUB_AGENT) + "', '[\"0\"]', 1500, 1, 1)");
      if (!done) return std::unexpected(quroui::db::DbError::Query(done.error()));
      return {};
    });
    auto executor = runner.io().get_executor();
    registry = ai::AgentRegistry::make(
        executor, std::make_shared<quroui::db::SqliteAgentMetadataRepository>(*db));
    auto hydrated = asio::co_spawn(runner.io(), registry->hydrate(), asio::use_future).get();
    if (!hydrated) throw std::runtime_error(hydrated.error().to_string());
    sync = std::make_shared<ai::AcpSessionSyncService>(
        std::make_shared<quroui::db::SqliteAcpSessionRepository>(*db), executor);
    ai::AgentFactoryDeps deps;
    deps.skill_manager = ai::AcpSkillManager::make(nullptr);
    deps.registry = registry;
    deps.session_sync = sync;
    deps.data_dir = (dir.path() / "data").string();
    deps.broadcaster = std::make_shared<quroui::realtime::RecordingBroadcaster>();
    factory = ai::build_agent_factory(std::move(deps));
  }

  ai::BuildTaskOptions options(const std::string& conversation_id) const {
    quroui::api_types::AcpBuildExtra extra;
    extra.agent_id = "stub0001";
    return ai::BuildTaskOptions{
        .kind = ai::AcpSessionBuildContext{.extra = std::move(extra)},
        .conversation = {.id = conversation_id, .user_id = "u1"},
        .workspace = {.workspace = (dir.path() / "workspace").string()},
    };
  }

  ~Backend() {
    // The factory shares the registry: the catalogue consumer ends only
    // once every holder is gone.
    factory = nullptr;
    registry.reset();
    sync.reset();
    runner.stop(std::chrono::milliseconds(5000));
    db->close_sync();
  }
};

// Whether the agent of `id` could be had through `manager`.
base::Task<bool> build_one(std::shared_ptr<ai::WorkerTaskManagerImpl> manager, std::string id,
                           ai::BuildTaskOptions options) {
  auto building = manager->get_or_build_task(id, std::move(options));
  auto agent = co_await std::move(building);
  if (!agent) std::fprintf(stderr, "build failed: %s\n", agent.error().to_string().c_str());
  co_return agent.has_value();
}

void warm_up(Backend& backend, const std::shared_ptr<ai::WorkerTaskManagerImpl>& manager) {
  asio::co_spawn(backend.runner.io(), build_one(manager, "warm-up", backend.options("warm-up")),
                 asio::use_future)
      .get();
  asio::co_spawn(backend.runner.io(), manager->kill_and_wait("warm-up", std::nullopt),
                 asio::use_future)
      .get();
}

void BM_Build(benchmark::State& state) {
  Backend backend;
  auto manager = std::make_shared<ai::WorkerTaskManagerImpl>(backend.factory);
  // The first agent of a process waits for the login shell's environment
  // (probed once, up to 5 s on a machine whose profile stalls); it is not
  // part of a build after that.
  warm_up(backend, manager);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "conv-" + std::to_string(++n);
    const auto start = Clock::now();
    auto built = asio::co_spawn(backend.runner.io(), build_one(manager, id, backend.options(id)),
                                asio::use_future)
                     .get();
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!built) state.SkipWithError("build failed");
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1000);
    asio::co_spawn(backend.runner.io(), manager->kill_and_wait(id, std::nullopt), asio::use_future)
        .get();
  }
  state.counters["median_ms"] = median_ms(samples);
  state.counters["max_ms"] =
      samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// One line of the child's stdout.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void BM_BareSpawn(benchmark::State& state) {
  std::vector<double> samples;
  const std::string workspace = fs::temp_directory_path().string();
  for (auto _ : state) {
    const auto start = Clock::now();
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char* argv[] = {const_cast<char*>(ACP_STUB_AGENT), const_cast<char*>("0"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, ACP_STUB_AGENT, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    const std::string init =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,)"
        R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
        R"("terminal":false}}})"
        "\n";
    const std::string session_new = R"({"jsonrpc":"2.0","id":1,"method":"session/new",)"
                                    R"("params":{"cwd":")" +
                                    workspace + R"(","mcpServers":[]}})" + "\n";
    (void)!::write(to_child[1], init.data(), init.size());
    const std::string init_answer = read_line(from_child[0]);
    (void)!::write(to_child[1], session_new.data(), session_new.size());
    const std::string new_answer = read_line(from_child[0]);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (init_answer.empty() || new_answer.empty()) state.SkipWithError("no answer");
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1000);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  state.counters["median_ms"] = median_ms(samples);
}

void BM_ConcurrentBuilds(benchmark::State& state) {
  Backend backend;
  int round = 0;
  warm_up(backend, std::make_shared<ai::WorkerTaskManagerImpl>(backend.factory));
  for (auto _ : state) {
    auto manager = std::make_shared<ai::WorkerTaskManagerImpl>(backend.factory);
    ++round;
    const auto start = Clock::now();
    std::vector<std::future<bool>> builds;
    for (int i = 0; i < kConcurrent; ++i) {
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      builds.push_back(asio::co_spawn(
          backend.runner.io(), build_one(manager, id, backend.options(id)), asio::use_future));
    }
    int ok = 0;
    for (auto& b : builds) ok += b.get() ? 1 : 0;
    const std::chrono::duration<double> built = Clock::now() - start;
    const auto clear_start = Clock::now();
    asio::co_spawn(backend.runner.io(), manager->clear(), asio::use_future).get();
    const std::chrono::duration<double> cleared = Clock::now() - clear_start;
    state.SetIterationTime(built.count());
    state.counters["built"] = ok;
    state.counters["build_all_ms"] = built.count() * 1000;
    state.counters["clear_ms"] = cleared.count() * 1000;
    if (ok != kConcurrent) state.SkipWithError("a build failed");
    if (cleared > std::chrono::seconds(5)) state.SkipWithError("clear() took longer than 5 s");
  }
}

}  // namespace

BENCHMARK(BM_Build)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(30));
BENCHMARK(BM_BareSpawn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(30));
BENCHMARK(BM_ConcurrentBuilds)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  bench::log_as_server();
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_ratio("BM_Build/iterations:30/manual_time",
                         "BM_BareSpawn/iterations:30/manual_time", "median_ms", "ms");
  });
}
