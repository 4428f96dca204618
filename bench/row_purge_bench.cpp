// Another conversation's turns while the rows of a long deleted one are
// removed in the background, through the real `pellixcore` binary in local
// mode. The agent is the native stand-in acp_stub_agent (registered as a
// custom agent, its launcher on PATH), answering each prompt with one chunk.
//
// Each round (one iteration): a conversation of --rows=N messages (default
// 300,000; a few in a smoke run) is made through the API and filled
// straight into the file over a connection of its own while the server is
// idle; then turns of the other conversation are sent one after the other
// (POST /api/conversations/{id}/messages, each timed from just before the
// send to its "turn.completed" after the turn's claim was given back, read
// off /ws by a thread of its own):
//
//   before   --turns=T of them (default 200) with nothing else going on;
//   during   from just after DELETE /api/conversations/{long one} was
//            answered until a read-only connection, asked after each
//            turn, finds none of its rows left.
//
// Counters per round: p50_us, p99_us (during), base_p50_us, base_p99_us
// (before), p50_ratio, p99_ratio; max_us, base_max_us (the longest turn);
// turns (during) and purge_s (from the DELETE's answer to the last row
// gone). After the runs the p50 ratio of every round is printed with its
// spread. Figures come from the release build:
//   build/release/bench/row_purge_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_scratch.h"
#include "latency.h"
#include "pellixcore_server.h"
#include "raw_sqlite.h"
#include "smoke.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Set by main() from the command line.
std::int64_t g_rows = 300'000;
int g_turns = 200;
std::vector<double> g_ratios;  // p50 ratio of every round

constexpr auto kTurnLimit = 60s;
constexpr auto kPurgeLimit = 30min;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "row_purge_bench: %s\n", what.c_str());
  std::abort();
}

double us_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

Json data_of(const quroui::testkit::HttpResult& r, int status) {
  if (r.status != status) fail(fmt::format("HTTP {}: {}", r.status, r.body));
  return Json::parse(r.body, nullptr, false).value("data", Json::object());
}

// When each turn's claim was given back ("turn.completed" with a runtime
// summary), by turn id, read off /ws by a thread of its own.
class Releases {
 public:
  explicit Releases(std::uint16_t port) : ws_(quroui::testkit::WsClient::connect(port)) {
    if (!ws_.upgraded()) fail("/ws: " + ws_.error());
    thread_ = std::jthread([this] { run(); });
  }

  std::optional<Clock::time_point> wait(const std::string& turn_id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kTurnLimit, [&] { return closed_ || released_.contains(turn_id); });
    auto it = released_.find(turn_id);
    if (it == released_.end()) return std::nullopt;
    const Clock::time_point at = it->second;
    released_.erase(it);
    return at;
  }

  void join() { thread_.join(); }

 private:
  void run() {
    while (auto frame = ws_.read_text(std::chrono::hours(24))) {
      const auto at = Clock::now();
      const Json event = Json::parse(*frame, nullptr, /*allow_exceptions=*/false);
      if (!event.is_object() || event.value("name", "") != "turn.completed") continue;
      const Json& data = event.value("data", Json::object());
      if (!data.contains("runtime") || !data.at("runtime").is_object()) continue;
      std::lock_guard lock(mutex_);
      released_[data.value("turn_id", "")] = at;
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  quroui::testkit::WsClient ws_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> released_;
  bool closed_ = false;
  std::jthread thread_;
};

// The scratch tree, the server, the stub agent and the conversation whose
// turns are timed; built once for the run.
class Rig {
 public:
  Rig()
      : server_(PELLIXCORE_BINARY,
                quroui::testkit::ServerProcess::local_arguments(
                    scratch_.data, {"--managed-resources-mode", "bundled"}),
                "row_purge_bench") {
    {
      std::ofstream out(scratch_.launcher, std::ios::trunc);
      out << "#!/bin/sh\nexec " << fs::path(ACP_STUB_AGENT).string() << " 1\n";
      if (!out.flush()) fail("cannot write the agent's launcher");
    }
    fs::permissions(scratch_.launcher, fs::perms::owner_all);
    // The port is announced before the database is migrated.
    const auto deadline = Clock::now() + 30s;
    while (server_.request("GET", "/api/conversations").status != 200) {
      if (Clock::now() > deadline) fail("no conversation routes");
      std::this_thread::sleep_for(20ms);
    }
    agent_id_ = data_of(post("/api/agents/custom",
                             Json{{"name", "Stub"}, {"command", "row-purge-agent"}}.dump()),
                        200)
                    .value("id", "");
    other_ = new_conversation();
    observer_.emplace(scratch_.data / "pellix-backend.db", bench::RawConnection::Role::kObserver);
    releases_.emplace(server_.port());
  }

  // A conversation of `g_rows` messages, filled straight into the file.
  std::string long_conversation() {
    const std::string id = new_conversation();
    bench::RawConnection writer(scratch_.data / "pellix-backend.db");
    const std::string content = Json{{"content", std::string(240, 'x')}, {"kind", "text"}}.dump();
    constexpr std::int64_t kPerCommit = 20'000;
    for (std::int64_t done = 0; done < g_rows;) {
      writer.exec("BEGIN IMMEDIATE");
      bench::Statement insert(writer.get(),
                              "INSERT INTO messages (id, conversation_id, msg_id, type, content, "
                              "position, status, created_at) VALUES (?, ?, ?, 'text', ?, ?, "
                              "'finish', ?)");
      const std::int64_t end = std::min(g_rows, done + kPerCommit);
      for (; done < end; ++done) {
        const std::string row = fmt::format("{}-m{}", id, done);
        insert
            .bind(row, id, row, content, std::string_view(done % 2 ? "left" : "right"),
                  std::int64_t{1'700'000'000'000} + done)
            .row();
      }
      insert.reset();
      writer.exec("COMMIT");
    }
    return id;
  }

  // One turn of the other conversation: microseconds from just before the
  // send to the release of its claim.
  double turn() {
    static const std::string body = Json{{"content", "hi"}}.dump();
    const auto sent = Clock::now();
    const std::string turn_id =
        data_of(post("/api/conversations/" + other_ + "/messages", body), 202).value("turn_id", "");
    const auto released = releases_->wait(turn_id);
    if (!released) fail("turn " + turn_id + " was never released");
    return us_between(sent, *released);
  }

  void remove(const std::string& id) {
    const auto r = server_.request("DELETE", "/api/conversations/" + id);
    if (r.status / 100 != 2) fail(fmt::format("delete: HTTP {}: {}", r.status, r.body));
  }

  bool rows_left(const std::string& id) {
    bench::Statement s(observer_->get(),
                       "SELECT EXISTS (SELECT 1 FROM messages WHERE conversation_id = ?)");
    if (!s.bind(id).row()) fail("no answer from the observer");
    const bool left = s.integer(0) != 0;
    s.reset();
    return left;
  }

 private:
  quroui::testkit::HttpResult post(const std::string& target, const std::string& body) const {
    return server_.request("POST", target, {{"content-type", "application/json"}}, body);
  }

  std::string new_conversation() {
    const std::string id =
        data_of(
            post("/api/conversations",
                 Json{{"type", "acp"}, {"extra", {{"backend", "claude"}, {"agent_id", agent_id_}}}}
                     .dump()),
            201)
            .value("id", "");
    if (id.empty()) fail("no conversation id");
    return id;
  }

  bench::AgentScratch scratch_{
      "row_purge_bench", Json::object(), "row-purge-agent", {.no_builtin_skills = true}};
  // Before the server: its reader ends once the server has stopped.
  std::optional<Releases> releases_;
  bench::PellixcoreServer server_;
  std::string agent_id_;
  std::string other_;
  std::optional<bench::RawConnection> observer_;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

void BM_TurnDuringPurge(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    const std::string long_one = r.long_conversation();
    for (int i = 0; i < 5; ++i) r.turn();  // the agent is running and warm
    std::vector<double> before;
    double before_max = 0;
    for (int i = 0; i < g_turns; ++i) {
      before.push_back(r.turn());
      before_max = std::max(before_max, before.back());
    }
    r.remove(long_one);
    const auto removed = Clock::now();
    std::vector<double> during;
    double during_max = 0;
    std::optional<Clock::time_point> purged;
    while (!purged) {
      during.push_back(r.turn());
      during_max = std::max(during_max, during.back());
      if (!r.rows_left(long_one)) purged = Clock::now();
      if (!purged && Clock::now() - removed > kPurgeLimit) fail("the purge never ended");
    }
    const double purge_s = std::chrono::duration<double>(*purged - removed).count();
    state.SetIterationTime(purge_s);
    state.counters["turns"] = static_cast<double>(during.size());
    state.counters["purge_s"] = purge_s;
    state.counters["max_us"] = during_max;
    state.counters["base_max_us"] = before_max;
    bench::report_against_baseline(state, std::move(during), std::move(before));
    g_ratios.push_back(state.counters["p50_ratio"]);
  }
}
BENCHMARK(BM_TurnDuringPurge)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Takes --rows=N out of the command line.
void take_rows_argument(int& argc, char** argv) {
  constexpr std::string_view kRows = "--rows=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kRows)) {
      g_rows = std::atoll(arg.substr(kRows.size()).data());
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (bench::smoke_mode()) g_rows = 50;
  if (g_rows <= 0) fail("--rows must be positive");
}

}  // namespace

int main(int argc, char** argv) {
  const bench::TurnCounts counts = bench::take_turns_argument(argc, argv);
  g_turns = counts.turns;
  take_rows_argument(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_ratios.empty()) {
    double sum = 0;
    for (double x : g_ratios) sum += x;
    const auto [lo, hi] = std::minmax_element(g_ratios.begin(), g_ratios.end());
    std::printf(
        "\nturn p50 during the purge of %lld rows / before: %.2fx (min %.2fx, max %.2fx, %zu "
        "rounds)\n",
        static_cast<long long>(g_rows), sum / static_cast<double>(g_ratios.size()), *lo, *hi,
        g_ratios.size());
  }
  return 0;
}
