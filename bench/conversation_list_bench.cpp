// ConversationService::list, the conversation list page, over 10k
// conversations of one user in a migrated file, against the page's two
// statements (count, then page) run on bare SQLite:
//
//   ServiceFirstPass/N  every row of the page still holds a legacy `extra`
//                       ({"cronJobId", "enabled_skills"}), so the page parses,
//                       repairs and writes N documents back in one
//                       transaction. The rows are put back (untimed) before
//                       each iteration, so every timed call is a first pass.
//   ServiceSteady/N     every row is already repaired: nothing is written.
//   Bare/N              the repository's count and page statements, prepared
//                       once on a raw connection, every column of every row
//                       copied out into the row record.
//
//   JobList             a cron job's 20 conversations among 1k and among 100k
//                       conversations of the user: the job's list
//                       (list_by_cron_job) and the list page filtered by the
//                       job (list_paginated with cron_job_id, as
//                       GET /api/conversations?cron_job_id= reads it), at both
//                       sizes in turn per iteration. It reports each call's
//                       p50 at both sizes and the 100k / 1k ratios as
//                       job_ratio and filter_ratio: a job's list must cost
//                       the same whatever the number of other conversations.
//
// Each iteration of a service case times the service and then the bare
// statements of the same page size on the steady file, so that both see the
// same machine load. Every run reports the service's latency as p50_us /
// p99_us, its paired baseline's as base_p50_us / base_p99_us and the
// service / bare ratios as p50_ratio / p99_ratio. Figures come from the
// release build, with enough samples for the p99:
//   build/release/bench/conversation_list_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "latency.h"
#include "quroui_conversation/extra.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/skill_snapshot.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/conversation_repository.h"
#include "raw_sqlite.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quroui::conversation::ConversationService;
using quroui::db::models::ConversationRow;

constexpr int kConversations = 10'000;
constexpr const char* kUser = "system_default_user";
// What an older client stored: the job id under its camel-case spelling only
// and the enabled skills under their legacy key.
constexpr const char* kLegacyExtra =
    R"({"workspace":"/home/me/project","cronJobId":"j","enabled_skills":["x"]})";

// The two statements of SqliteConversationRepository::list_paginated without
// a cursor or filter, exactly as it assembles them.
constexpr const char* kCountSql = "SELECT COUNT(*) FROM conversations c WHERE c.user_id = ?";
constexpr const char* kPageSql =
    "SELECT c.* FROM conversations c WHERE c.user_id = ? ORDER BY c.updated_at DESC, c.id DESC "
    "LIMIT ?";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "conversation_list_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& scratch() {
  static const quroui::testkit::TempDir dir("quroui_list_bench");
  return dir;
}

// The legacy document after the service's read repair (no automatically
// injected skills: the service has no skill resolver).
const std::string& repaired_extra() {
  static const std::string text = [] {
    auto parsed = base::parse_json(kLegacyExtra);
    if (!parsed) fail("legacy extra does not parse");
    base::Json extra = std::move(parsed->value);
    quroui::conversation::backfill_skills_if_missing(extra, {});
    quroui::conversation::backfill_cron_job_id_alias(extra);
    return base::dump_compact(extra);
  }();
  return text;
}

// --- raw SQLite -------------------------------------------------------------------

using bench::RawConnection;
using bench::Statement;

// The repository's list statements on bare SQLite, prepared once.
class BareList {
 public:
  explicit BareList(const fs::path& path)
      : raw_(path), count_(raw_.get(), kCountSql), page_(raw_.get(), kPageSql) {}

  // The page as list_paginated reads it: the total, then `limit` + 1 rows
  // (the extra one tells whether there is more).
  std::size_t run(std::int64_t limit) {
    count_.bind(std::string_view(kUser));
    if (!count_.row()) fail("count");
    benchmark::DoNotOptimize(count_.integer(0));
    count_.reset();
    rows_.clear();
    page_.bind(std::string_view(kUser), limit + 1);
    while (page_.row()) {
      rows_.push_back(ConversationRow{.id = page_.text(0),
                                      .user_id = page_.text(1),
                                      .name = page_.text(2),
                                      .type = page_.text(3),
                                      .extra = page_.text(4),
                                      .model = page_.optional_text(5),
                                      .status = page_.optional_text(6),
                                      .source = page_.optional_text(7),
                                      .channel_chat_id = page_.optional_text(8),
                                      .pinned = page_.integer(9) != 0,
                                      .pinned_at = page_.optional_integer(10),
                                      .created_at = page_.integer(11),
                                      .updated_at = page_.integer(12)});
    }
    benchmark::DoNotOptimize(rows_.data());
    return rows_.size();
  }

 private:
  RawConnection raw_;
  Statement count_;
  Statement page_;
  std::vector<ConversationRow> rows_;
};

// --- databases --------------------------------------------------------------------

// A migrated file (as the server opens it) holding the user's 10k
// conversations, each with `extra`. Groups of ten share a time, so the id
// tie-break of the order is exercised.
// The file opened (and migrated) as the server opens it.
quroui::db::Database open_migrated(const fs::path& path) {
  base::logger("quroui_db::database")->set_level(spdlog::level::warn);
  auto db = quroui::db::init_database_staged_sync(path);
  if (!db) fail(db.error().message());
  return std::move(*db);
}

fs::path seeded_database(const char* name, const std::string& extra) {
  const fs::path path = scratch() / name;
  open_migrated(path).close_sync();
  RawConnection raw(path);
  raw.exec("BEGIN");
  Statement insert(raw.get(),
                   "INSERT INTO conversations (id, user_id, name, type, extra, model, status, "
                   "created_at, updated_at) VALUES (?, ?, ?, 'acp', ?, "
                   "'{\"provider_id\":\"anthropic\",\"model\":\"claude-sonnet\"}', "
                   "'finished', ?, ?)");
  for (int i = 0; i < kConversations; ++i) {
    const std::int64_t at = 1'700'000'000'000 + i / 10;
    insert.bind(fmt::format("conv-{:05}", i), std::string_view(kUser),
                fmt::format("Conversation {}", i), std::string_view(extra), at, at);
    insert.row();
  }
  raw.exec("COMMIT");
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

const fs::path& steady_database() {
  static const fs::path path = seeded_database("steady.db", repaired_extra());
  return path;
}

const fs::path& first_pass_database() {
  static const fs::path path = seeded_database("first-pass.db", kLegacyExtra);
  return path;
}

// --- the service --------------------------------------------------------------------

class NullBroadcaster final : public quroui::realtime::EventBroadcaster {
 public:
  void broadcast(quroui::api_types::WsMessage) override {}
};

// The service as the server builds it, without a skill resolver or task
// manager, over its own pool of the file.
struct ServiceFixture {
  explicit ServiceFixture(const fs::path& path) : database(open_migrated(path)) {}
  ~ServiceFixture() { database.close_sync(); }

  // One page of `limit`, run to completion on this thread's io_context.
  quroui::common::PaginatedResult<quroui::api_types::ConversationResponse> list(
      std::uint32_t limit) {
    auto future =
        boost::asio::co_spawn(io, service.list(kUser, {.limit = limit}), boost::asio::use_future);
    io.run();
    io.restart();
    auto page = future.get();
    if (!page) fail("list: " + page.error().to_string());
    if (page->items.size() != limit) fail("list: short page");
    return std::move(*page);
  }

  quroui::db::Database database;
  boost::asio::io_context io;
  ConversationService service{scratch().path() / "work",
                              std::make_shared<NullBroadcaster>(),
                              nullptr,
                              nullptr,
                              std::make_shared<quroui::db::SqliteConversationRepository>(database),
                              std::make_shared<quroui::db::SqliteAgentMetadataRepository>(database),
                              std::make_shared<quroui::db::SqliteAcpSessionRepository>(database)};
};

// --- latency bookkeeping ----------------------------------------------------------

void report(benchmark::State& state, std::vector<double> service_us, std::vector<double> bare_us) {
  const bench::Percentiles ours = bench::percentiles(std::move(service_us));
  const bench::Percentiles bare = bench::percentiles(std::move(bare_us));
  state.counters["p50_us"] = ours.p50_us;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["base_p50_us"] = bare.p50_us;
  state.counters["base_p99_us"] = bare.p99_us;
  state.counters["p50_ratio"] = bare.p50_us > 0 ? ours.p50_us / bare.p50_us : 0;
  state.counters["p99_ratio"] = bare.p99_us > 0 ? ours.p99_us / bare.p99_us : 0;
}

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// --- benchmarks ---------------------------------------------------------------------

// Times the service's page (after `before`, untimed) and then the bare page
// of the same size, once per iteration.
template <class Before>
void paired(benchmark::State& state, ServiceFixture& fixture, Before before) {
  const auto limit = static_cast<std::uint32_t>(state.range(0));
  BareList bare(steady_database());
  std::vector<double> service_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    before();
    auto start = Clock::now();
    benchmark::DoNotOptimize(fixture.list(limit));
    const double ours = elapsed_us(start);
    start = Clock::now();
    if (bare.run(limit) != limit + 1) fail("bare list: short page");
    bare_us.push_back(elapsed_us(start));
    service_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
  }
  report(state, std::move(service_us), std::move(bare_us));
}

void BM_ServiceFirstPass(benchmark::State& state) {
  const fs::path& path = first_pass_database();
  ServiceFixture fixture(path);
  RawConnection raw(path);
  Statement count_repaired(raw.get(),
                           "SELECT COUNT(*) FROM conversations WHERE user_id = ? AND extra = ?");
  Statement put_back(raw.get(),
                     "UPDATE conversations SET extra = ?1 WHERE user_id = ?2 AND extra <> ?1");
  const auto restore = [&] {
    put_back.bind(std::string_view(kLegacyExtra), std::string_view(kUser));
    put_back.row();
  };
  // The page must write every one of its rows back, and nothing else.
  restore();
  fixture.list(static_cast<std::uint32_t>(state.range(0)));
  count_repaired.bind(std::string_view(kUser), std::string_view(repaired_extra()));
  if (!count_repaired.row() || count_repaired.integer(0) != state.range(0)) {
    fail("first pass did not repair exactly the page");
  }
  count_repaired.reset();
  paired(state, fixture, restore);
}
BENCHMARK(BM_ServiceFirstPass)->Arg(20)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ServiceSteady(benchmark::State& state) {
  const fs::path& path = steady_database();
  ServiceFixture fixture(path);
  // A steady page writes nothing: no other connection commits.
  RawConnection watcher(path);
  const std::int64_t version = watcher.data_version();
  fixture.list(static_cast<std::uint32_t>(state.range(0)));
  if (watcher.data_version() != version) fail("a repaired page was written back");
  paired(state, fixture, [] {});
}
BENCHMARK(BM_ServiceSteady)->Arg(20)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- a job's conversations -----------------------------------------------------------

constexpr const char* kJob = "job-watched";
constexpr int kJobConversations = 20;

// `total` conversations of the user; kJobConversations of them, spread over
// the list, belong to kJob, half under each spelling of the key as clients
// have stored it. The others belong to fifty other jobs or to none.
const fs::path& job_database(int total) {
  static std::map<int, fs::path> made;
  auto [at, fresh] = made.try_emplace(total);
  if (!fresh) return at->second;
  const fs::path path = scratch() / fmt::format("jobs-{}.db", total);
  open_migrated(path).close_sync();
  RawConnection raw(path);
  raw.exec("BEGIN");
  Statement insert(raw.get(),
                   "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
                   "updated_at) VALUES (?, ?, ?, 'acp', ?, 'finished', ?, ?)");
  const int every = total / kJobConversations;
  for (int i = 0; i < total; ++i) {
    std::string extra = R"({"workspace":"/home/me/project"})";
    if (i % every == every / 2) {
      extra = (i / every) % 2 == 0 ? fmt::format(R"({{"cronJobId":"{}"}})", kJob)
                                   : fmt::format(R"({{"cron_job_id":"{}"}})", kJob);
    } else if (i % 2 == 0) {
      extra = fmt::format(R"({{"cron_job_id":"job-{}","cronJobId":"job-{}"}})", i % 50, i % 50);
    }
    const std::int64_t time = 1'700'000'000'000 + i;
    insert.bind(fmt::format("conv-{:06}", i), std::string_view(kUser),
                fmt::format("Conversation {}", i), std::string_view(extra), time, time);
    insert.row();
  }
  raw.exec("COMMIT");
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  at->second = path;
  return at->second;
}

template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

void BM_JobList(benchmark::State& state) {
  constexpr std::array<int, 2> kTotals = {1'000, 100'000};
  std::vector<quroui::db::Database> databases;
  std::vector<std::unique_ptr<quroui::db::SqliteConversationRepository>> repos;
  for (int total : kTotals) {
    databases.push_back(open_migrated(job_database(total)));
    repos.push_back(std::make_unique<quroui::db::SqliteConversationRepository>(databases.back()));
  }
  boost::asio::io_context io;
  std::array<std::vector<double>, 2> job_us;
  std::array<std::vector<double>, 2> filter_us;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kTotals.size(); ++i) {
      auto start = Clock::now();
      auto by_job = run_to_end(io, repos[i]->list_by_cron_job(kUser, kJob));
      job_us[i].push_back(elapsed_us(start));
      if (!by_job || by_job->size() != kJobConversations) fail("job list");
      start = Clock::now();
      auto filtered = run_to_end(
          io, repos[i]->list_paginated(kUser, {.limit = 20, .cron_job_id = std::string(kJob)}));
      filter_us[i].push_back(elapsed_us(start));
      if (!filtered || filtered->items.size() != kJobConversations ||
          filtered->total != kJobConversations || filtered->has_more) {
        fail("job filter");
      }
    }
  }
  std::array<double, 2> job_p50{};
  std::array<double, 2> filter_p50{};
  for (std::size_t i = 0; i < kTotals.size(); ++i) {
    const char* name = i == 0 ? "1k" : "100k";
    job_p50[i] = bench::percentiles(job_us[i]).p50_us;
    filter_p50[i] = bench::percentiles(filter_us[i]).p50_us;
    state.counters[fmt::format("job_p50_us_{}", name)] = job_p50[i];
    state.counters[fmt::format("filter_p50_us_{}", name)] = filter_p50[i];
  }
  state.counters["job_ratio"] = job_p50[0] > 0 ? job_p50[1] / job_p50[0] : 0;
  state.counters["filter_ratio"] = filter_p50[0] > 0 ? filter_p50[1] / filter_p50[0] : 0;
  repos.clear();
  for (auto& database : databases) database.close_sync();
}
BENCHMARK(BM_JobList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
