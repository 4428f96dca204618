// The scheduled jobs' start-up arming and their firing, each against bare
// SQLite and bare Asio timers in the same run.
//
// BM_CronArm: load 10,000 enabled rows (ICronRepository::list_enabled),
// convert each (cron_job_from_row) and arm its timer
// (CronScheduler::schedule_job). BM_Baseline_BareArm: the same SELECT on a
// raw connection, every column read, and 10,000 bare steady timers armed.
// The arming ratio (rows/s, ours over bare) is printed after the runs.
//
// BM_CronFiring: 1,000 at-jobs due within one second fire through the
// scheduler's tick callback, and 1,000 bare steady timers with the same due
// times fire beside them; p50/p99 lag behind the due time of each, and
// their ratio, are the counters.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blocking_task.h"
#include "latency.h"
#include "quroui_common/timestamp.h"
#include "quroui_cron/scheduler.h"
#include "quroui_cron/types.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/cron_repository.h"
#include "ratio_reporter.h"
#include "raw_sqlite.h"
#include "smoke.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using quroui::db::Database;

const std::int64_t kCronBenchRows = bench::smoke_mode() ? 20 : 10'000;
const std::int64_t kCronBenchDue = bench::smoke_mode() ? 20 : 1'000;

[[noreturn]] void cron_bench_die(const std::string& what) {
  std::fprintf(stderr, "cron_bench: %s\n", what.c_str());
  std::abort();
}

const fs::path& cron_bench_scratch() {
  static const quroui::testkit::TempDir dir("quroui_cron_bench");
  return dir.path();
}

// A migrated database holding kCronBenchRows enabled every-jobs due in an
// hour, made once (the rows written in one raw transaction).
const fs::path& cron_bench_db() {
  static const fs::path path = [] {
    const fs::path p = cron_bench_scratch() / "jobs.db";
    auto db = quroui::db::init_database_staged_sync(p);
    if (!db) cron_bench_die(db.error().message());
    db->close_sync();
    bench::RawConnection raw(p);
    raw.exec("BEGIN");
    bench::Statement insert(raw.get(),
                            "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, "
                            "schedule_value, payload_message, execution_mode, agent_config, "
                            "conversation_id, agent_type, created_by, created_at, updated_at, "
                            "next_run_at, max_retries) VALUES (?, 'job', 1, 'every', '60000', "
                            "'run', 'existing', '{\"backend\":\"claude\",\"name\":\"C\"}', "
                            "'c1', 'acp', 'user', ?, ?, ?, 3)");
    const std::int64_t due = quroui::common::now_ms() + 3'600'000;
    for (std::int64_t i = 0; i < kCronBenchRows; ++i) {
      const std::string id = fmt::format("cron_{:06}", i);
      insert.bind(std::string_view(id), i, i, due).row();
    }
    raw.exec("COMMIT");
    return p;
  }();
  return path;
}

void BM_CronArm(benchmark::State& state) {
  for (auto _ : state) {
    // A database of its own per iteration (opening it is not measured).
    state.PauseTiming();
    auto db = quroui::db::init_database_staged_sync(cron_bench_db());
    if (!db) cron_bench_die(db.error().message());
    quroui::db::SqliteCronRepository repo(*db);
    asio::io_context io;
    state.ResumeTiming();
    quroui::cron::CronScheduler scheduler(io.get_executor(), [](std::string) {});
    auto rows = bench::run_blocking(io, repo.list_enabled());
    if (!rows) cron_bench_die(rows.error().message());
    if (static_cast<std::int64_t>(rows->size()) != kCronBenchRows) {
      cron_bench_die(fmt::format("list_enabled: {} rows", rows->size()));
    }
    for (auto& row : *rows) {
      auto job = quroui::cron::cron_job_from_row(std::move(row));
      if (!job) cron_bench_die(job.error().message());
      scheduler.schedule_job(*job);
    }
    io.restart();
    io.poll();  // every timer task starts and goes to sleep
    state.PauseTiming();
    scheduler.cancel_all();
    io.restart();
    io.poll();
    db->close_sync();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCronBenchRows);
}
BENCHMARK(BM_CronArm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(5))
    ->UseRealTime();

void BM_Baseline_BareArm(benchmark::State& state) {
  bench::RawConnection raw(cron_bench_db());
  bench::Statement select(raw.get(), "SELECT * FROM cron_jobs WHERE enabled = 1");
  asio::io_context io;
  for (auto _ : state) {
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    timers.reserve(static_cast<std::size_t>(kCronBenchRows));
    while (select.row()) {
      for (int c = 0; c < 25; ++c) benchmark::DoNotOptimize(select.optional_text(c));
      auto t = std::make_unique<asio::steady_timer>(io, std::chrono::hours(1));
      t->async_wait([](const boost::system::error_code&) {});
      timers.push_back(std::move(t));
    }
    select.reset();
    if (static_cast<std::int64_t>(timers.size()) != kCronBenchRows) cron_bench_die("raw select");
    state.PauseTiming();
    for (auto& t : timers) t->cancel();
    io.restart();
    io.poll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCronBenchRows);
}
BENCHMARK(BM_Baseline_BareArm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(5))
    ->UseRealTime();

std::int64_t cron_bench_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_CronFiring(benchmark::State& state) {
  std::vector<double> ours_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    asio::io_context io;
    const std::int64_t start_ms = quroui::common::now_ms() + 50;
    std::vector<std::int64_t> due_ms(static_cast<std::size_t>(kCronBenchDue));
    for (std::int64_t i = 0; i < kCronBenchDue; ++i) {
      due_ms[static_cast<std::size_t>(i)] = start_ms + i * 1000 / kCronBenchDue;
    }
    quroui::cron::CronScheduler scheduler(io.get_executor(), [&](std::string id) {
      const auto i = static_cast<std::size_t>(std::stoll(id));
      ours_us.push_back(static_cast<double>(cron_bench_now_us() - due_ms[i] * 1000));
    });
    std::vector<std::unique_ptr<asio::steady_timer>> bare;
    const auto steady_start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kCronBenchDue; ++i) {
      quroui::cron::CronJob job;
      job.id = std::to_string(i);
      job.schedule = quroui::cron::AtSchedule{due_ms[static_cast<std::size_t>(i)], std::nullopt};
      job.next_run_at = due_ms[static_cast<std::size_t>(i)];
      scheduler.schedule_job(job);
      const std::int64_t due = due_ms[static_cast<std::size_t>(i)];
      auto t = std::make_unique<asio::steady_timer>(
          io, steady_start + std::chrono::milliseconds(due - (start_ms - 50)));
      t->async_wait([&bare_us, due](const boost::system::error_code&) {
        bare_us.push_back(static_cast<double>(cron_bench_now_us() - due * 1000));
      });
      bare.push_back(std::move(t));
    }
    io.run();
  }
  if (ours_us.empty()) cron_bench_die("nothing fired");
  bench::report_against_baseline(state, std::move(ours_us), std::move(bare_us));
}
BENCHMARK(BM_CronFiring)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(3))
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("BM_CronArm/iterations:5/real_time", "BM_Baseline_BareArm/iterations:5/real_time",
                  "items_per_second", "rows armed/s");
  });
}
