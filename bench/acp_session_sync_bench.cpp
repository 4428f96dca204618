// The ACP session sync under load: 100 conversations, each with its own
// session-event channel attached to one AcpSessionSyncService, receive 100
// runtime changes each (mode, model, configuration selections and context
// usage in turn), then their agents go away (the channels close). Measured:
// the time until every conversation's last change is in its `acp_session`
// row (`flush_ms`), and the row writes issued (`writes`).
//
// Baseline, same run, same migrated file: a bare SQLite connection doing
// one UPDATE of the row's runtime object per change (10,000 UPDATEs).
//
// Argument: 0 pushes the changes as fast as they go; 1 paces them over one
// second (a round of one change per conversation every 10 ms), as a busy
// set of agents would, the baseline following the same pace. After the runs
// the ratios to the baseline are printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "io_runner.h"
#include "quroui_ai_agent/persistence/acp_session_sync.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "ratio_reporter.h"
#include "raw_sqlite.h"
#include "server_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quroui::ai_agent::AcpSessionEvent;
using quroui::ai_agent::AcpSessionSyncService;
using quroui::ai_agent::SessionEventSender;
namespace db = quroui::db;

constexpr int kConversations = 100;
constexpr int kEventsPerConversation = 100;
constexpr auto kPacedRound = std::chrono::milliseconds(10);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "acp_session_sync_bench: %s\n", what.c_str());
  std::abort();
}

std::string conversation(int n) { return fmt::format("c{:03}", n); }

// The usage text of event `i`; the last one marks a conversation done.
std::string usage(int i) { return fmt::format(R"({{"used":{},"size":100000}})", i); }

// Event `i` of a conversation: mode, model, selections, usage in turn (the
// last, i = 99, is a usage).
AcpSessionEvent event(int i) {
  switch (i % 4) {
    case 0:
      return AcpSessionEvent::observed_mode_changed(fmt::format("mode-{}", i));
    case 1:
      return AcpSessionEvent::observed_model_changed(fmt::format("model-{}", i));
    case 2:
      return AcpSessionEvent::observed_config_changed({{"effort", fmt::format("e{}", i)}});
    default:
      return AcpSessionEvent::context_usage_changed(usage(i));
  }
}

// The migrated file with one acp_session row per conversation, shared by
// every run.
const fs::path& database_file() {
  static const quroui::testkit::TempDir dir("quroui_session_sync_bench");
  static const fs::path path = [] {
    fs::path p = dir / db::kDatabaseFileName;
    auto opened = db::init_database_staged_sync(p);
    if (!opened) die(opened.error().message());
    opened->close_sync();
    bench::RawConnection raw(p);
    bench::Statement insert(
        raw.get(),
        "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, "
        "agent_id, session_status, session_config, last_active_at) "
        "VALUES (?, 'claude', 'builtin', '2d23ff1c', 'idle', '{}', 0)");
    for (int c = 0; c < kConversations; ++c) insert.bind(conversation(c)).row();
    return p;
  }();
  return path;
}

// The repository with its runtime writes counted, and the conversations
// whose last change has been written.
class CountingRepository final : public db::IAcpSessionRepository {
 public:
  explicit CountingRepository(db::Database database)
      : inner_(std::make_shared<db::SqliteAcpSessionRepository>(std::move(database))),
        last_usage_(usage(kEventsPerConversation - 1)) {}

  Result<std::optional<db::models::AcpSessionRow>> get(std::string id) override {
    return inner_->get(std::move(id));
  }
  Result<db::models::AcpSessionRow> create(db::AcpSessionRowInput input) override {
    return inner_->create(std::move(input));
  }
  Result<bool> update_session_id(std::string id, std::string session_id) override {
    return inner_->update_session_id(std::move(id), std::move(session_id));
  }
  Result<bool> remove(std::string id) override { return inner_->remove(std::move(id)); }
  Result<std::optional<db::PersistedSessionState>> load_runtime_state(std::string id) override {
    return inner_->load_runtime_state(std::move(id));
  }
  Result<bool> save_runtime_state(std::string id, db::PersistedSessionStateUpdate update) override {
    const bool last =
        update.context_usage.has_value() && update.context_usage.value() == last_usage_;
    auto save = inner_->save_runtime_state(std::move(id), std::move(update));
    auto saved = co_await std::move(save);
    if (!saved || !*saved) die("a runtime write failed");
    writes.fetch_add(1);
    if (last) done.fetch_add(1);
    co_return saved;
  }

  std::atomic<int> writes{0};
  std::atomic<int> done{0};

 private:
  std::shared_ptr<db::IAcpSessionRepository> inner_;
  const std::string last_usage_;
};

// The mean time to the full flush and writes per iteration.
void report(benchmark::State& state, double seconds, double writes) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["flush_ms"] = 1000.0 * seconds / n;
  state.counters["writes"] = writes / n;
}

// Sleeps until round `round` is due when pacing.
void pace(bool paced, Clock::time_point start, int round) {
  if (paced) std::this_thread::sleep_until(start + round * kPacedRound);
}

void BM_SessionSync(benchmark::State& state) {
  const bool paced = state.range(0) == 1;
  auto opened = db::init_database_staged_sync(database_file());
  if (!opened) die(opened.error().message());
  db::Database database = std::move(*opened);
  double seconds = 0;
  double writes = 0;
  // Each round's context is kept until the database has closed: the
  // database's thread can still be letting go of a strand of it just after
  // the round's last write has been counted.
  std::vector<std::unique_ptr<bench::IoRunner>> runners;
  for (auto _ : state) {
    auto repo = std::make_shared<CountingRepository>(database);
    bench::IoRunner& runner = *runners.emplace_back(std::make_unique<bench::IoRunner>(2));
    AcpSessionSyncService sync(repo, runner.io().get_executor());

    const auto start = Clock::now();
    std::vector<SessionEventSender> senders;
    senders.reserve(kConversations);
    for (int c = 0; c < kConversations; ++c) {
      auto [tx, rx] = base::bounded_queue<AcpSessionEvent>(quroui::ai_agent::kSessionEventCapacity);
      sync.attacher(conversation(c))(std::move(rx));
      senders.push_back(std::move(tx));
    }
    for (int i = 0; i < kEventsPerConversation; ++i) {
      pace(paced, start, i);
      for (auto& tx : senders) {
        // The channel holds more than a conversation's 100 changes.
        if (!tx.try_send(event(i))) die("a change was refused");
      }
    }
    senders.clear();  // the agents go away
    while (repo->done.load() < kConversations)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    writes += repo->writes.load();
    runner.stop();
  }
  database.close_sync();
  runners.clear();
  report(state, seconds, writes);
}

void BM_BareUpdates(benchmark::State& state) {
  const bool paced = state.range(0) == 1;
  bench::RawConnection raw(database_file());
  // One statement per kind, writing what the sync writes into the runtime
  // object: the ids as text, the selections and usage as JSON.
  constexpr const char* kSql =
      "UPDATE acp_session SET session_config = json_set(session_config, '$.runtime.{}', {}), "
      "last_active_at = ? WHERE conversation_id = ?";
  bench::Statement mode(raw.get(), fmt::format(kSql, "current_mode_id", "?").c_str());
  bench::Statement model(raw.get(), fmt::format(kSql, "current_model_id", "?").c_str());
  bench::Statement config(raw.get(), fmt::format(kSql, "config_selections", "json(?)").c_str());
  bench::Statement usage_update(raw.get(), fmt::format(kSql, "context_usage", "json(?)").c_str());
  bench::Statement* by_kind[] = {&mode, &model, &config, &usage_update};
  std::vector<std::string> ids;
  for (int c = 0; c < kConversations; ++c) ids.push_back(conversation(c));
  double seconds = 0;
  double writes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kEventsPerConversation; ++i) {
      pace(paced, start, i);
      for (const auto& id : ids) {
        const AcpSessionEvent e = event(i);
        std::string value = e.text;
        if (e.kind == AcpSessionEvent::Kind::ObservedConfigChanged) {
          value = fmt::format(R"({{"effort":"{}"}})", e.config.at("effort"));
        }
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        by_kind[i % 4]
            ->bind(std::string_view(value), std::int64_t{now}, std::string_view(id))
            .row();
        writes += 1;
      }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
  }
  report(state, seconds, writes);
}

BENCHMARK(BM_SessionSync)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareUpdates)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::log_as_server();
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    for (const char* arg : {"0", "1"}) {
      const std::string ours = fmt::format("BM_SessionSync/{}/manual_time", arg);
      const std::string base = fmt::format("BM_BareUpdates/{}/manual_time", arg);
      reporter.print_ratio(ours, base, "flush_ms", "ms");
      reporter.print_ratio(ours, base, "writes", "writes");
    }
  });
}
