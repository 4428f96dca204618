// Conversation creation, POST /api/conversations with
// {"type":"acp","extra":{"backend":"claude"}}, on the real `pellixcore`
// binary in local mode, against the same durable work done in-process on
// bare SQLite and the file system:
//
//   BM_HealthIdle                 GET /health every 10 ms on the idle server:
//                                 the reference for the probe under load.
//   BM_CreateConversation/clients:C
//                                 each iteration is one round of
//                                 kRoundCreations creations by C client
//                                 threads against the server, while one more
//                                 thread probes GET /health every 10 ms, then
//                                 the same number by C threads of the bare
//                                 loop, so that both halves of a pair see the
//                                 same machine load.
//
// The client is tests/support/http_client, which has no keep-alive: every
// request (creations and probes alike) opens its own loopback connection,
// and its latency includes the connect. The bare loop, per creation: an
// exclusive mkdir of <dir>/conversations/claude-temp-<8 hex>, then BEGIN
// IMMEDIATE, the conversations row and the acp_session row (the texts the
// server stores), COMMIT, on one raw connection per thread (WAL, foreign
// keys, 5 s busy timeout) over a file migrated as the server migrates it.
// The threads take turns to write as the pool's connections do (a
// WriteTurn): left to SQLite's busy wait alone, one of them can lose every
// try for the lock for 5 s on a loaded machine and fail with "database is
// locked".
// The server also parses and answers JSON, logs, draws and checks the id,
// and reads the agent catalogue and MCP servers before its transaction:
// the ratio is what all of that costs on top of the durable work.
//
// Counters per client count: creations_per_s, p50_us, p99_us of the server;
// base_creations_per_s, base_p50_us, base_p99_us of the bare loop;
// rate_ratio (server / bare creations per second) and p99_ratio (server /
// bare p99); health_p99_us of the probe during the server's rounds. After
// the runs, each /health p99 under load is printed as a ratio to the idle
// one. Figures come from the release build, with enough rounds for the
// p99:
//   build/release/bench/create_conversation_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "latency.h"
#include "pellixcore_server.h"
#include "quroui_db/database.h"
#include "quroui_db/write_turn.h"
#include "ratio_reporter.h"
#include "raw_sqlite.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::RawConnection;
using bench::Statement;
using quroui::testkit::HttpHeaders;
using quroui::testkit::ServerProcess;

// Divisible by every client count, so that each thread does an equal share.
constexpr int kRoundCreations = 240;
constexpr auto kHealthPeriod = 10ms;
// Probes per iteration of BM_HealthIdle (half a second).
constexpr int kIdleProbes = 50;
constexpr const char* kUser = "system_default_user";
constexpr const char* kDatabaseFile = "pellix-backend.db";
constexpr const char* kCreateBody = R"({"type":"acp","extra":{"backend":"claude"}})";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "create_conversation_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& scratch() {
  static const quroui::testkit::TempDir dir("quroui_create_bench");
  return dir;
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- checks -------------------------------------------------------------------------

// Rows and workspace directories under a data directory, to tell that each
// side did every creation it was timed for. The server's file is read as an
// observer: it stays the running server's to checkpoint.
struct Made {
  std::int64_t conversations = 0;
  std::int64_t sessions = 0;
  std::int64_t directories = 0;
};

Made made_under(const fs::path& data_dir) {
  Made made;
  RawConnection raw(data_dir / kDatabaseFile, RawConnection::Role::kObserver);
  Statement count(raw.get(),
                  "SELECT (SELECT COUNT(*) FROM conversations WHERE user_id = ?), "
                  "(SELECT COUNT(*) FROM acp_session s JOIN conversations c "
                  "ON c.id = s.conversation_id WHERE c.user_id = ?)");
  if (!count.bind(std::string_view(kUser), std::string_view(kUser)).row()) fail("count");
  made.conversations = count.integer(0);
  made.sessions = count.integer(1);
  count.reset();
  for (const auto& entry : fs::directory_iterator(data_dir / "conversations")) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("claude-temp-")) {
      ++made.directories;
    }
  }
  return made;
}

void expect_made(const char* side, const fs::path& data_dir, std::int64_t expected) {
  const Made made = made_under(data_dir);
  if (made.conversations != expected || made.sessions != expected || made.directories != expected) {
    fail(fmt::format("{}: {} creations timed, but {} conversations, {} sessions, {} directories",
                     side, expected, made.conversations, made.sessions, made.directories));
  }
}

// --- the server -----------------------------------------------------------------------

// The release server over a fresh data directory, started once for the whole
// run (the server logs every creation: its output is read all along).
class Server {
 public:
  Server() : process_(PELLIXCORE_BINARY, arguments(), "create_conversation_bench") {}

  static fs::path data_dir() { return scratch() / "server"; }

  static std::vector<std::string> arguments() {
    fs::create_directories(data_dir());
    // Mode bundled with nothing shipped: the background preparation after
    // the announcement ends at once instead of downloading.
    return ServerProcess::local_arguments(data_dir(), {"--managed-resources-mode", "bundled"});
  }

  // One creation; the answer's body. Aborts the run unless the server
  // answers 201.
  std::string create() const {
    static const HttpHeaders headers = {{"Content-Type", "application/json"}};
    auto answer = process_.request("POST", "/api/conversations", headers, kCreateBody);
    if (answer.status != 201) {
      fail(fmt::format("create answered {}: {}", answer.status, answer.body.substr(0, 400)));
    }
    return std::move(answer.body);
  }

  // One GET /health. Aborts the run unless the server answers 200.
  void health() const {
    auto answer = process_.request("GET", "/health");
    if (answer.status != 200) fail(fmt::format("/health answered {}", answer.status));
  }

  // Creations answered so far, for the check of what was made.
  std::int64_t created = 0;

 private:
  bench::PellixcoreServer process_;
};

// The server, once it has shown on a first creation that it makes what the
// bare loop makes: a workspace named after the new id, stored in `extra`.
Server& server() {
  static Server instance;
  static const bool checked = [] {
    const auto body = nlohmann::json::parse(instance.create());
    const std::string id = body.at("data").at("id");
    const fs::path workspace = Server::data_dir() / "conversations" / ("claude-temp-" + id);
    if (id.size() != 8 || !fs::is_directory(workspace) ||
        body["data"]["extra"].value("workspace", "") != workspace.string()) {
      fail("unexpected first creation: " + body.dump());
    }
    ++instance.created;
    return true;
  }();
  benchmark::DoNotOptimize(checked);
  return instance;
}

// Probes GET /health every kHealthPeriod until `done()`, a sample per probe.
// A probe that overruns its period is followed at once by the next.
void probe_health(const Server& s, std::vector<double>& samples_us,
                  const std::function<bool()>& done) {
  auto next = Clock::now();
  while (!done()) {
    const auto start = Clock::now();
    s.health();
    samples_us.push_back(elapsed_us(start));
    next = std::max(next + kHealthPeriod, Clock::now());
    std::this_thread::sleep_until(next);
  }
}

// --- the bare loop --------------------------------------------------------------------

// The bare loop's data directory: a file migrated as the server migrates
// it (schema, agent catalogue, the system user), and the id of the built-in
// agent that the server's session row names for backend "claude".
struct BareSide {
  fs::path dir;
  std::string agent_id;
  std::int64_t created = 0;
};

BareSide& bare_side() {
  static BareSide side = [] {
    BareSide bare{.dir = scratch() / "bare"};
    fs::create_directories(bare.dir / "conversations");
    base::logger("quroui_db::database")->set_level(spdlog::level::warn);
    auto db = quroui::db::init_database_staged_sync(bare.dir / kDatabaseFile);
    if (!db) fail(db.error().message());
    db->close_sync();
    RawConnection raw(bare.dir / kDatabaseFile);
    Statement agent(raw.get(),
                    "SELECT id FROM agent_metadata WHERE agent_source = 'builtin' AND backend = ? "
                    "ORDER BY sort_order ASC, name ASC LIMIT 1");
    if (!agent.bind(std::string_view("claude")).row()) fail("no built-in agent for claude");
    bare.agent_id = agent.text(0);
    return bare;
  }();
  return side;
}

// One thread's creations: its own connection and statements, prepared once.
class BareCreator {
 public:
  BareCreator(const BareSide& side, quroui::db::WriteTurn& turn)
      : side_(side),
        turn_(turn),
        raw_(side.dir / kDatabaseFile),
        begin_(raw_.get(), "BEGIN IMMEDIATE"),
        commit_(raw_.get(), "COMMIT"),
        conversation_(
            raw_.get(),
            "INSERT INTO conversations (id, user_id, name, type, extra, model, status, "
            "source, channel_chat_id, pinned, pinned_at, created_at, updated_at) "
            "VALUES (?, ?, '', 'acp', ?, NULL, 'pending', 'quroui', NULL, 0, NULL, ?, ?)"),
        session_(raw_.get(),
                 "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, "
                 "session_id, session_status, session_config, last_active_at) "
                 "VALUES (?, 'claude', 'builtin', ?, NULL, 'idle', '{}', ?)"),
        draw_(std::random_device{}()) {}

  void create() {
    // Ids are 32 random bits, as the server's; a directory already there
    // means a clash, and the id is drawn again.
    std::string id;
    fs::path workspace;
    do {
      id = fmt::format("{:08x}", static_cast<std::uint32_t>(draw_()));
      workspace = side_.dir / "conversations" / ("claude-temp-" + id);
      if (::mkdir(workspace.c_str(), 0777) == 0) break;
      if (errno != EEXIST)
        fail(fmt::format("mkdir {}: {}", workspace.string(), std::strerror(errno)));
    } while (true);
    const std::int64_t now = now_ms();
    const std::string extra = fmt::format(
        R"({{"backend":"claude","mcp_server_ids":[],"mcp_servers":[],"mcp_statuses":[],)"
        R"("skills":[],"workspace":"{}"}})",
        workspace.string());
    if (!turn_.acquire(std::chrono::seconds(5))) {
      fail("bare creator: no turn to write within 5 s of one holder");
    }
    begin_.bind().row();
    conversation_.bind(id, std::string_view(kUser), extra, now, now).row();
    session_.bind(id, side_.agent_id, now).row();
    commit_.bind().row();
    turn_.release();
  }

 private:
  const BareSide& side_;
  quroui::db::WriteTurn& turn_;
  RawConnection raw_;
  Statement begin_;
  Statement commit_;
  Statement conversation_;
  Statement session_;
  std::mt19937 draw_;
};

// --- load -----------------------------------------------------------------------------

struct Phase {
  std::vector<double> samples_us;
  double seconds = 0;
};

// `threads` threads each run `operation(thread index)` `per_thread` times,
// every call timed; the phase's clock starts once every thread is ready.
Phase run_phase(int threads, int per_thread, const std::function<void(int)>& operation) {
  std::vector<std::vector<double>> samples(threads);
  std::latch ready(threads + 1);
  std::latch go(1);
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      samples[t].reserve(per_thread);
      ready.count_down();
      go.wait();
      for (int i = 0; i < per_thread; ++i) {
        const auto start = Clock::now();
        operation(t);
        samples[t].push_back(elapsed_us(start));
      }
    });
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  go.count_down();
  workers.clear();
  Phase phase{.seconds = elapsed_us(start) / 1e6};
  for (auto& s : samples) phase.samples_us.insert(phase.samples_us.end(), s.begin(), s.end());
  return phase;
}

// --- benchmarks -----------------------------------------------------------------------

void BM_HealthIdle(benchmark::State& state) {
  const Server& s = server();
  std::vector<double> samples_us;
  for (auto _ : state) {
    const std::size_t until = samples_us.size() + kIdleProbes;
    probe_health(s, samples_us, [&] { return samples_us.size() == until; });
  }
  const bench::Percentiles p = bench::percentiles(std::move(samples_us));
  state.counters["health_p50_us"] = p.p50_us;
  state.counters["health_p99_us"] = p.p99_us;
}
BENCHMARK(BM_HealthIdle)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CreateConversation(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = kRoundCreations / clients;
  Server& s = server();
  BareSide& bare = bare_side();
  quroui::db::WriteTurn turn;
  std::vector<std::unique_ptr<BareCreator>> creators;
  for (int t = 0; t < clients; ++t) creators.push_back(std::make_unique<BareCreator>(bare, turn));

  std::vector<double> server_us;
  std::vector<double> bare_us;
  std::vector<double> health_us;
  double server_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    Phase ours;
    {
      std::jthread probe([&](std::stop_token stop) {
        probe_health(s, health_us, [&] { return stop.stop_requested(); });
      });
      ours = run_phase(clients, per_client, [&](int) { s.create(); });
    }
    Phase theirs = run_phase(clients, per_client, [&](int t) { creators[t]->create(); });
    state.SetIterationTime(ours.seconds);
    server_seconds += ours.seconds;
    bare_seconds += theirs.seconds;
    server_us.insert(server_us.end(), ours.samples_us.begin(), ours.samples_us.end());
    bare_us.insert(bare_us.end(), theirs.samples_us.begin(), theirs.samples_us.end());
  }
  s.created += static_cast<std::int64_t>(server_us.size());
  bare.created += static_cast<std::int64_t>(bare_us.size());
  expect_made("server", Server::data_dir(), s.created);
  expect_made("bare loop", bare.dir, bare.created);

  const double rate = static_cast<double>(server_us.size()) / server_seconds;
  const double base_rate = static_cast<double>(bare_us.size()) / bare_seconds;
  const bench::Percentiles ours = bench::percentiles(std::move(server_us));
  const bench::Percentiles theirs = bench::percentiles(std::move(bare_us));
  state.counters["creations_per_s"] = rate;
  state.counters["p50_us"] = ours.p50_us;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["base_creations_per_s"] = base_rate;
  state.counters["base_p50_us"] = theirs.p50_us;
  state.counters["base_p99_us"] = theirs.p99_us;
  state.counters["rate_ratio"] = rate / base_rate;
  state.counters["p99_ratio"] = theirs.p99_us > 0 ? ours.p99_us / theirs.p99_us : 0;
  state.counters["health_p99_us"] = bench::percentiles(std::move(health_us)).p99_us;
}
BENCHMARK(BM_CreateConversation)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    // The probe's p99 under each load against the idle server's.
    for (int clients : {1, 8}) {
      reporter.print_ratio(fmt::format("BM_CreateConversation/clients:{}/manual_time", clients),
                           "BM_HealthIdle/real_time", "health_p99_us", "us /health p99");
    }
  });
}
