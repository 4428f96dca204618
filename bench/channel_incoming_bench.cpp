// The inbound hot path of the chat channels: ActionExecutor::
// handle_incoming_message for plain messages of 100 authorized users spread
// over 1,000 chats (every session already exists, so each message is the
// user lookup, the platform's agent setting and the session's lookup and
// refresh in one write transaction), on a WAL database on disk. The
// baseline runs the same statements on a bare SQLite connection with
// statements prepared once, in the same run.
//
//   build/release/bench/channel_incoming_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "latency.h"
#include "quroui_channel/action.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/client_preference_repository.h"
#include "quroui_realtime/broadcaster.h"
#include "ratio_reporter.h"
#include "raw_sqlite.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quroui::api_types::PluginType;
using quroui::api_types::UnifiedIncomingMessage;

constexpr int kChannelBenchUsers = 100;
constexpr int kChannelBenchChats = 1000;

std::string channel_bench_user(int chat) {
  return "tg-user-" + std::to_string(chat % kChannelBenchUsers);
}
std::string channel_bench_chat(int chat) { return "chat-" + std::to_string(chat); }

// A migrated file with the users, the platform's agent setting and one
// session per chat.
fs::path channel_bench_database(const char* name) {
  static const quroui::testkit::TempDir dir("quroui_channel_bench");
  const fs::path path = dir / name;
  auto db = quroui::db::init_database_staged_sync(path);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
    std::abort();
  }
  db->close_sync();
  bench::RawConnection raw(path);
  raw.exec("BEGIN");
  bench::Statement user(raw.get(),
                        "INSERT INTO assistant_users (id, platform_user_id, platform_type, "
                        "authorized_at) VALUES (?, ?, 'telegram', 1)");
  for (int u = 0; u < kChannelBenchUsers; ++u) {
    user.bind(std::string("id-") + std::to_string(u), channel_bench_user(u)).row();
  }
  bench::Statement session(raw.get(),
                           "INSERT INTO assistant_sessions (id, user_id, agent_type, chat_id, "
                           "created_at, last_activity) VALUES (?, ?, 'acp', ?, 1, 1)");
  for (int c = 0; c < kChannelBenchChats; ++c) {
    session
        .bind("s-" + std::to_string(c), "id-" + std::to_string(c % kChannelBenchUsers),
              channel_bench_chat(c))
        .row();
  }
  raw.exec(
      "INSERT INTO client_preferences (key, value, updated_at) VALUES ('assistant.telegram', "
      "'{\"agent_type\":\"acp\",\"backend\":\"claude\"}', 1)");
  raw.exec("COMMIT");
  return path;
}

UnifiedIncomingMessage channel_bench_message(int chat) {
  UnifiedIncomingMessage m;
  m.id = "m";
  m.chat_id = channel_bench_chat(chat);
  m.user.id = channel_bench_user(chat);
  m.user.display_name = "User";
  m.content.text = "hello agent, please summarise the last build";
  m.platform = PluginType::Telegram;
  return m;
}

class NoEvents final : public quroui::realtime::EventBroadcaster {
 public:
  void broadcast(quroui::api_types::WsMessage) override {}
};

base::Task<void> channel_bench_one(quroui::channel::ActionExecutor& executor, bool& failed,
                                   UnifiedIncomingMessage message) {
  auto outcome = co_await executor.handle_incoming_message(std::move(message));
  if (!outcome || !std::holds_alternative<quroui::channel::IncomingDispatched>(*outcome)) {
    failed = true;
  }
}

void BM_HandleIncoming(benchmark::State& state) {
  static const fs::path ours_path = channel_bench_database("ours.db");
  auto db = quroui::db::init_database_staged_sync(ours_path);
  if (!db) std::abort();
  auto repo = std::make_shared<quroui::db::SqliteChannelRepository>(*db);
  auto pairing =
      std::make_shared<quroui::channel::PairingService>(repo, std::make_shared<NoEvents>());
  auto sessions = std::make_shared<quroui::channel::SessionManager>(repo);
  auto settings = std::make_shared<quroui::channel::ChannelSettingsService>(
      std::make_shared<quroui::db::SqliteClientPreferenceRepository>(*db));
  quroui::channel::ActionExecutor executor(pairing, sessions, settings, "acp");
  boost::asio::io_context io;
  std::vector<double> samples;
  int chat = 0;
  bool failed = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    io.restart();
    boost::asio::co_spawn(io, channel_bench_one(executor, failed, channel_bench_message(chat)),
                          boost::asio::detached);
    io.run();
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    chat = (chat + 1) % kChannelBenchChats;
  }
  if (failed) state.SkipWithError("a message was not dispatched");
  const auto p = bench::percentiles(std::move(samples));
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  db->close_sync();
}
BENCHMARK(BM_HandleIncoming)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareStatements(benchmark::State& state) {
  static const fs::path bare_path = channel_bench_database("bare.db");
  bench::RawConnection raw(bare_path);
  bench::Statement user(raw.get(),
                        "SELECT * FROM assistant_users WHERE platform_user_id = ? AND "
                        "platform_type = ?");
  bench::Statement setting(raw.get(), "SELECT * FROM client_preferences WHERE key IN (?)");
  bench::Statement begin(raw.get(), "BEGIN IMMEDIATE");
  bench::Statement find(raw.get(),
                        "SELECT * FROM assistant_sessions WHERE user_id = ? AND chat_id = ?");
  bench::Statement touch(raw.get(), "UPDATE assistant_sessions SET last_activity = ? WHERE id = ?");
  bench::Statement commit(raw.get(), "COMMIT");
  std::vector<double> samples;
  int chat = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!user.bind(channel_bench_user(chat), std::string_view("telegram")).row()) std::abort();
    const std::string user_id = user.text(0);
    user.reset();
    if (!setting.bind(std::string_view("assistant.telegram")).row()) std::abort();
    benchmark::DoNotOptimize(setting.text(1));
    setting.reset();
    begin.bind().row();
    if (!find.bind(user_id, channel_bench_chat(chat)).row()) std::abort();
    const std::string session_id = find.text(0);
    find.reset();
    touch.bind(quroui::common::now_ms(), session_id).row();
    commit.bind().row();
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    chat = (chat + 1) % kChannelBenchChats;
  }
  const auto p = bench::percentiles(std::move(samples));
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareStatements)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One info line per message would be most of what is measured.
  for (const char* target : {"quroui_db::database", "quroui_channel::action",
                             "quroui_channel::session", "quroui_channel::pairing"}) {
    base::logger(target)->set_level(spdlog::level::warn);
  }
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("BM_HandleIncoming/real_time", "BM_BareStatements/real_time",
                  "messages_per_second", "messages/s");
    r.print_ratio("BM_HandleIncoming/real_time", "BM_BareStatements/real_time", "p99_us", "us p99");
  });
}
