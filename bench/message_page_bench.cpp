// The newest message page (get_messages, 50 rows, newest first) of
// conversations of 1k, 10k and 100k messages in one file, through the
// conversation repository. A page must cost the same whatever the size of
// its conversation: every iteration reads the page of each size in turn, so
// that the three see the same machine load, and after the runs the p50 of
// each size is printed as a ratio against the 1k conversation's.
//
//   BM_NewestPage   the three pages, one after the other, per iteration.
//   BM_DeepPages    pages of the 100k conversation (newest first) read by
//                   their page number: the newest, the middle one and the
//                   oldest, one after the other, per iteration. Scrolling
//                   back must not cost more the further back it goes.
//   BM_ClearHistory the 1k and the 100k conversation cleared (a reset) in a
//                   fresh copy of the file: the cost per row must not grow
//                   with the history.
//
// Counters: p50_us_1k, p50_us_10k, p50_us_100k, and ratio_10k and
// ratio_100k (their p50 over the 1k page's); for the deep pages p50_us_newest,
// p50_us_middle, p50_us_oldest, and ratio_middle and ratio_oldest (over the
// newest page's). Figures come from the release build:
//   build/release/bench/message_page_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "blocking_task.h"
#include "latency.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/conversation_repository.h"
#include "raw_sqlite.h"
#include "smoke.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quroui::db::Database;
using quroui::db::SqliteConversationRepository;

constexpr const char* kUser = "system_default_user";
constexpr std::array<int, 3> kSizes = {1'000, 10'000, 100'000};
constexpr std::array<const char*, 3> kNames = {"1k", "10k", "100k"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "message_page_bench: %s\n", what.c_str());
  std::abort();
}

const fs::path& scratch() {
  static const quroui::testkit::TempDir dir("quroui_message_page_bench");
  return dir.path();
}

std::string conversation_id(std::size_t size_index) {
  return fmt::format("conv-{}", kNames[size_index]);
}

// A migrated file with one conversation per size. The messages of all three
// are interleaved in time and in the table, as conversations that ran side
// by side would be, and one in a hundred is a row the list leaves out.
const fs::path& database() {
  static const fs::path path = [] {
    const fs::path p = scratch() / "pages.db";
    auto db = quroui::db::init_database_staged_sync(p);
    if (!db) die(db.error().message());
    db->close_sync();
    bench::RawConnection raw(p);
    raw.exec("BEGIN");
    bench::Statement conversation(
        raw.get(),
        "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
        "VALUES (?, ?, ?, 'acp', 1, 1)");
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
      conversation.bind(std::string_view(conversation_id(i)), std::string_view(kUser),
                        std::string_view(kNames[i]))
          .row();
    }
    bench::Statement message(
        raw.get(),
        "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
        "created_at) VALUES (?, ?, ?, ?, ?, 'left', 'finish', ?)");
    const std::string content =
        R"({"content":"Here is the change you asked for: the function now returns early when the list is empty."})";
    std::int64_t clock = 1'700'000'000'000;
    for (int k = 0; k < kSizes[2]; ++k) {
      for (std::size_t i = 0; i < kSizes.size(); ++i) {
        // Each conversation writes at its own pace, so all three span the
        // same time.
        const int every = kSizes[2] / kSizes[i];
        if (k % every != 0) continue;
        const int n = k / every;
        const std::string id = fmt::format("{}-{:06}", kNames[i], n);
        message
            .bind(std::string_view(id), std::string_view(conversation_id(i)),
                  std::string_view(id), std::string_view(n % 100 == 99 ? "cron_trigger" : "text"),
                  std::string_view(content), ++clock)
            .row();
      }
    }
    raw.exec("COMMIT");
    return p;
  }();
  return path;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::array<std::vector<double>, 3>& pooled() {
  static std::array<std::vector<double>, 3> all;
  return all;
}

void BM_NewestPage(benchmark::State& state) {
  auto db = quroui::db::init_database_staged_sync(database());
  if (!db) die(db.error().message());
  SqliteConversationRepository repo(*db);
  boost::asio::io_context io;
  std::array<std::vector<double>, 3> samples;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
      const auto start = Clock::now();
      auto page = bench::run_blocking(io, repo.get_messages(conversation_id(i), 1, 50, true));
      samples[i].push_back(micros_since(start));
      const auto listed = kSizes[i] - kSizes[i] / 100;
      if (!page || page->items.size() != 50 || page->total != static_cast<std::uint64_t>(listed)) {
        die(fmt::format("page of {}", kNames[i]));
      }
    }
  }
  std::array<double, 3> p50{};
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    p50[i] = bench::percentiles(samples[i]).p50_us;
    state.counters[fmt::format("p50_us_{}", kNames[i])] = p50[i];
    pooled()[i].insert(pooled()[i].end(), samples[i].begin(), samples[i].end());
  }
  state.counters["ratio_10k"] = p50[0] > 0 ? p50[1] / p50[0] : 0;
  state.counters["ratio_100k"] = p50[0] > 0 ? p50[2] / p50[0] : 0;
  db->close_sync();
}
BENCHMARK(BM_NewestPage)->Unit(benchmark::kMicrosecond);

constexpr std::array<const char*, 3> kDepths = {"newest", "middle", "oldest"};

std::array<std::vector<double>, 3>& pooled_deep() {
  static std::array<std::vector<double>, 3> all;
  return all;
}

void BM_DeepPages(benchmark::State& state) {
  auto db = quroui::db::init_database_staged_sync(database());
  if (!db) die(db.error().message());
  SqliteConversationRepository repo(*db);
  boost::asio::io_context io;
  constexpr std::uint32_t kPage = 50;
  const auto listed = static_cast<std::uint32_t>(kSizes[2] - kSizes[2] / 100);
  const std::uint32_t last = (listed + kPage - 1) / kPage;
  const std::array<std::uint32_t, 3> pages = {1, last / 2, last};
  // The ids are numbered in time order, so each page's newest row is known:
  // a page read from the wrong place fails the run.
  std::array<std::string, 3> firsts;
  for (std::size_t d = 0; d < pages.size(); ++d) {
    const std::uint32_t skipped = (pages[d] - 1) * kPage;
    // The listed rows newest first, skipping every hundredth (n % 100 == 99).
    std::uint32_t n = static_cast<std::uint32_t>(kSizes[2]) - 1;
    for (std::uint32_t seen = 0;; --n) {
      if (n % 100 == 99) continue;
      if (seen++ == skipped) break;
    }
    firsts[d] = fmt::format("100k-{:06}", n);
  }
  std::array<std::vector<double>, 3> samples;
  for (auto _ : state) {
    for (std::size_t d = 0; d < pages.size(); ++d) {
      const auto start = Clock::now();
      auto page =
          bench::run_blocking(io, repo.get_messages(conversation_id(2), pages[d], kPage, true));
      samples[d].push_back(micros_since(start));
      if (!page || page->items.size() != kPage || page->total != listed ||
          page->items.front().id != firsts[d] || page->has_more != (pages[d] != last)) {
        die(fmt::format("{} page of 100k", kDepths[d]));
      }
    }
  }
  std::array<double, 3> p50{};
  for (std::size_t d = 0; d < pages.size(); ++d) {
    p50[d] = bench::percentiles(samples[d]).p50_us;
    state.counters[fmt::format("p50_us_{}", kDepths[d])] = p50[d];
    pooled_deep()[d].insert(pooled_deep()[d].end(), samples[d].begin(), samples[d].end());
  }
  state.counters["ratio_middle"] = p50[0] > 0 ? p50[1] / p50[0] : 0;
  state.counters["ratio_oldest"] = p50[0] > 0 ? p50[2] / p50[0] : 0;
  db->close_sync();
}
BENCHMARK(BM_DeepPages)->Unit(benchmark::kMicrosecond);

// Clearing a conversation (its reset) costs in proportion to its rows: a
// copy of the file per iteration, then every message of the 1k and of the
// 100k conversation deleted. ratio_per_row is the 100k clear's cost per row
// over the 1k clear's; a clear that moved every later page anchor for each
// deleted row would grow with the square of the history.
void BM_ClearHistory(benchmark::State& state) {
  const fs::path copy = scratch() / "clear.db";
  std::array<double, 2> micros{};
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(fs::path(copy.string() + suffix), ec);
    }
    fs::copy_file(database(), copy);
    auto db = quroui::db::init_database_staged_sync(copy);
    if (!db) die(db.error().message());
    SqliteConversationRepository repo(*db);
    boost::asio::io_context io;
    state.ResumeTiming();
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t i = k == 0 ? 0 : 2;
      const auto start = Clock::now();
      auto cleared =
          bench::run_blocking(io, repo.delete_messages_by_conversation(conversation_id(i)));
      micros[k] = micros_since(start);
      if (!cleared) die(fmt::format("clear of {}", kNames[i]));
    }
    state.PauseTiming();
    db->close_sync();
    state.ResumeTiming();
  }
  state.counters["us_1k"] = micros[0];
  state.counters["us_100k"] = micros[1];
  state.counters["ratio_per_row"] =
      micros[0] > 0 ? (micros[1] / kSizes[2]) / (micros[0] / kSizes[0]) : 0;
}
BENCHMARK(BM_ClearHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

void print_table(const char* heading, const std::array<const char*, 3>& names,
                 const std::array<std::vector<double>, 3>& all) {
  if (all[0].empty()) return;
  const double base = bench::percentiles(all[0]).p50_us;
  std::printf("\n%-6s %10s %10s %7s %9s\n", heading, "p50 us", "p99 us", "ratio", "samples");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bench::Percentiles p = bench::percentiles(all[i]);
    std::printf("%-6s %10.1f %10.1f %6.2fx %9zu\n", names[i], p.p50_us, p.p99_us,
                base > 0 ? p.p50_us / base : 0.0, all[i].size());
  }
}

void print_ratios() {
  print_table("size", kNames, pooled());
  print_table("100k", kDepths, pooled_deep());
}

}  // namespace

int main(int argc, char** argv) {
  base::logger("quroui_db::database")->set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
