// The Telegram bot through the real `pellixcore` binary: its Bot API base on
// the loopback stand-in (tests/support/fake_bot_api.h), the scripted ACP
// agent on PATH as `goose` answering every prompt with kChunks chunks, the
// platform's choice {"agent_type":"acp","backend":"goose"}, and kUsers
// paired and approved chat users who each send a message, wait for the
// reply's last edit, and send the next.
//
//   BM_BotMessage           per message, from just before the update is
//                           queued at the stand-in to the arrival there of
//                           the "⏳ Thinking..." sendMessage (thinking_*)
//                           and of the reply's last edit, the one with the
//                           buttons (final_*). Both are stamped by the
//                           stand-in as the requests arrive. The last edit
//                           goes out on the turn's finish, a moment before
//                           the conversation takes a new message: a message
//                           refused as busy in that moment is sent again
//                           and counted (busy_resends).
//   BM_Baseline_BareBot     the same Bot API exchanges from a bare client
//                           (one long-poll loop, per message a thinking
//                           send, one streaming edit and the final edit)
//                           against a stand-in of its own, plus the agent's
//                           turn driven by bench/acp_bare_client.mjs (one
//                           client per user, in parallel): thinking_* is the
//                           bare exchange alone, final_* the exchange plus
//                           the paired bare turn.
//   BM_FormatTelegram/N     format_text_for_platform(Telegram) of N bytes of
//                           Markdown; BM_Baseline_EscapeHtml/N the escape
//                           alone (the least any formatter does with it).
//
// After the runs the p50 and p99 ratios to the baselines are printed.
// Messages per side: --messages=N (default 1000; kUsers in a smoke run).
// Figures come from the release build:
//   build/release/bench/telegram_bot_bench
// Skipped (exit status 0, reason printed) when node or the SDK is missing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_scratch.h"
#include "bot_pairing.h"
#include "latency.h"
#include "pellixcore_server.h"
#include "quroui_channel/formatter.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "support/child_process.h"
#include "support/fake_bot_api.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using quroui::testkit::FakeBotApi;
using quroui::testkit::ScopedEnv;

constexpr int kUsers = 10;
constexpr int kChunks = 20;
constexpr std::string_view kBotToken = "777:bench-token";
constexpr std::int64_t kFirstUser = 5001;
constexpr auto kReplyLimit = 60s;

int g_messages = 1000;

[[noreturn]] void tg_bench_fail(const std::string& what) {
  std::fprintf(stderr, "telegram_bot_bench: %s\n", what.c_str());
  std::abort();
}

double tg_us_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

Json tg_agent_script() {
  return {{"methods",
           {{"session/prompt",
             Json::array({{{"step", "chunks"}, {"count", kChunks}, {"text", "**chunk** {i} "}},
                          {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}};
}

// The agent's launcher runs as `goose`, first on PATH.
bench::AgentScratch& tg_scratch() {
  static bench::AgentScratch instance("telegram_bot_bench", tg_agent_script(), "goose");
  return instance;
}

std::uint16_t tg_port_of(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// Queues updates with ids that only grow in the order they are queued (the
// stand-in forgets what an offset past them confirms).
class UpdateFeed {
 public:
  explicit UpdateFeed(FakeBotApi& api) : api_(api) {}
  // Queues a text from `user` and answers the time just before.
  Clock::time_point push_text(std::int64_t user, std::string text) {
    std::lock_guard lock(mu_);
    const auto at = Clock::now();
    api_.push_text(next_id_++, user, std::move(text));
    return at;
  }

 private:
  FakeBotApi& api_;
  std::mutex mu_;
  std::int64_t next_id_ = 1;
};

// When the chat of `user` got its thinking message and its last edit (the
// one with the buttons), reading only the calls after `cursor` (moved on).
struct ReplySeen {
  std::optional<Clock::time_point> thinking;
  std::optional<Clock::time_point> final_edit;
  std::optional<std::string> refusal;  // a "❌ Failed to process" notice
};
void tg_scan(const std::vector<FakeBotApi::Call>& calls, std::size_t& cursor, std::int64_t user,
             ReplySeen& seen) {
  const std::string chat = "\"chat_id\":" + std::to_string(user) + ",";
  for (; cursor < calls.size(); ++cursor) {
    const auto& c = calls[cursor];
    if (c.body.find(chat) == std::string::npos) continue;
    if (c.method == "sendMessage" && c.body.find("Failed to process") != std::string::npos) {
      seen.refusal = c.body;
    } else if (c.method == "sendMessage" && !seen.thinking &&
               c.body.find("Thinking...") != std::string::npos) {
      seen.thinking = c.at;
    } else if (c.method == "editMessageText" && seen.thinking &&
               c.body.find("\"reply_markup\"") != std::string::npos) {
      seen.final_edit = c.at;
    }
  }
}

struct MessageSamples {
  std::vector<double> thinking_us;
  std::vector<double> final_us;
  int busy_resends = 0;
};

// Runs `per_user` messages for each user on a thread of its own, each sent
// once the previous reply's last edit came, and collects the latencies.
MessageSamples tg_drive_users(FakeBotApi& api, UpdateFeed& feed, int per_user) {
  MessageSamples all;
  std::mutex mu;
  std::vector<std::jthread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, user = kFirstUser + u] {
      std::size_t cursor = 0;
      MessageSamples mine;
      for (int i = 0; i < per_user; ++i) {
        // The reply's last edit goes out on the turn's finish, a moment
        // before the conversation takes a new message: a message sent in
        // that moment is refused as busy, and is sent again (counted).
        for (;;) {
          ReplySeen seen;
          // Only what comes after the update counts: earlier replies to
          // this chat are over.
          api.wait_for(
              [&](const std::vector<FakeBotApi::Call>& calls) {
                cursor = calls.size();
                return true;
              },
              0ms);
          const auto sent = feed.push_text(user, "hello " + std::to_string(i));
          const bool done = api.wait_for(
              [&](const std::vector<FakeBotApi::Call>& calls) {
                tg_scan(calls, cursor, user, seen);
                return seen.final_edit || seen.refusal;
              },
              kReplyLimit);
          if (!done) tg_bench_fail(fmt::format("user {} message {}: no reply", user, i));
          if (seen.refusal) {
            if (seen.refusal->find("is already running") == std::string::npos) {
              tg_bench_fail(fmt::format("user {} message {}: {}", user, i, *seen.refusal));
            }
            ++mine.busy_resends;
            std::this_thread::sleep_for(2ms);
            continue;
          }
          mine.thinking_us.push_back(tg_us_between(sent, *seen.thinking));
          mine.final_us.push_back(tg_us_between(sent, *seen.final_edit));
          break;
        }
      }
      std::lock_guard lock(mu);
      all.thinking_us.insert(all.thinking_us.end(), mine.thinking_us.begin(),
                             mine.thinking_us.end());
      all.final_us.insert(all.final_us.end(), mine.final_us.begin(), mine.final_us.end());
      all.busy_resends += mine.busy_resends;
    });
  }
  users.clear();
  return all;
}

void tg_report(benchmark::State& state, MessageSamples samples) {
  const auto t = bench::percentiles(std::move(samples.thinking_us));
  const auto f = bench::percentiles(std::move(samples.final_us));
  state.counters["thinking_p50_us"] = t.p50_us;
  state.counters["thinking_p99_us"] = t.p99_us;
  state.counters["final_p50_us"] = f.p50_us;
  state.counters["final_p99_us"] = f.p99_us;
  state.counters["busy_resends"] = samples.busy_resends;
}

// --- the server side --------------------------------------------------------------------

const quroui::testkit::HttpHeaders kTgJson = {{"Content-Type", "application/json"}};

Json tg_data_of(const quroui::testkit::HttpResult& r, int status, const char* what) {
  if (r.status != status) tg_bench_fail(fmt::format("{}: {} {}", what, r.status, r.body));
  return Json::parse(r.body, nullptr, false).value("data", Json());
}

void BM_BotMessage(benchmark::State& state) {
  FakeBotApi api{std::string(kBotToken)};
  ScopedEnv base{"QUROUI_TELEGRAM_API_BASE", api.base()};
  auto& s = tg_scratch();
  bench::PellixcoreServer server(PELLIXCORE_BINARY,
                                 quroui::testkit::ServerProcess::local_arguments(
                                     s.data, {"--managed-resources-mode", "bundled"}),
                                 "telegram_bot_bench");
  const auto ready_by = Clock::now() + 30s;
  while (server.request("GET", "/api/conversations").status != 200) {
    if (Clock::now() > ready_by) server.fail("the routes never answered");
    std::this_thread::sleep_for(20ms);
  }
  tg_data_of(server.request("PUT", "/api/settings/client", kTgJson,
                            R"({"assistant.telegram":{"agent_type":"acp","backend":"goose"}})"),
             200, "settings");
  const Json enabled = tg_data_of(
      server.request("POST", "/api/channel/plugins/enable", kTgJson,
                     Json{{"plugin_id", "telegram"},
                          {"config", {{"credentials", {{"token", std::string(kBotToken)}}}}}}
                         .dump()),
      200, "enable");
  if (!enabled.value("success", false)) server.fail("enable: " + enabled.dump());

  // Pair and approve every user.
  UpdateFeed feed(api);
  for (int u = 0; u < kUsers; ++u) {
    const std::int64_t user = kFirstUser + u;
    feed.push_text(user, "hi");
    const auto code = bench::wait_for_pairing_code(api, user, kReplyLimit);
    if (!code) server.fail(fmt::format("user {} got no pairing code", user));
    tg_data_of(server.request("POST", "/api/channel/pairings/approve", kTgJson,
                              Json{{"code", *code}}.dump()),
               200, "approve");
  }

  // One untimed message per user starts its conversation and agent.
  tg_drive_users(api, feed, 1);
  MessageSamples samples;
  const int per_user = std::max(1, g_messages / kUsers);
  for (auto _ : state) {
    const auto started = Clock::now();
    samples = tg_drive_users(api, feed, per_user);
    state.SetIterationTime(tg_us_between(started, Clock::now()) / 1e6);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.final_us.size()));
  tg_report(state, std::move(samples));
}

// --- the baseline -----------------------------------------------------------------------

fs::path tg_bare_client_program() {
  return fs::path(QUROUI_SOURCE_DIR) / "bench" / "acp_bare_client.mjs";
}

// Each user's turns through the bare ACP client, the users in parallel:
// the prompt-to-response times, user after user.
std::vector<double> tg_bare_turns(int per_user) {
  const auto& s = tg_scratch();
  std::vector<std::vector<double>> by_user(kUsers);
  std::vector<std::jthread> clients;
  for (int u = 0; u < kUsers; ++u) {
    clients.emplace_back([&, u] {
      auto result =
          quroui::testkit::run_process({"node", tg_bare_client_program().string(), "1",
                                        std::to_string(per_user), s.launcher.string()},
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           kReplyLimit + std::chrono::seconds(per_user)),
                                       {.env = s.agent->env()});
      if (result.status != 0) {
        tg_bench_fail(fmt::format("the bare client ended with status {}: {}{}", result.status,
                                  result.out, result.err));
      }
      const Json out = Json::parse(result.out, nullptr, false);
      if (!out.is_object()) tg_bench_fail("the bare client printed " + result.out);
      const auto chunks = out.value("chunks", std::vector<int>{});
      for (int c : chunks) {
        if (c != kChunks) tg_bench_fail(fmt::format("a bare turn had {} chunks", c));
      }
      by_user[u] = out.value("response_us", std::vector<double>{});
      if (by_user[u].size() != static_cast<std::size_t>(per_user)) {
        tg_bench_fail("the bare client reported " + result.out);
      }
    });
  }
  clients.clear();
  std::vector<double> all;
  for (const auto& turns : by_user) all.insert(all.end(), turns.begin(), turns.end());
  return all;
}

// The plugin's exchanges without the server: one long-poll loop, and per
// message a thread that sends the thinking message, one streaming edit and
// the final edit with the buttons.
class BareBot {
 public:
  explicit BareBot(FakeBotApi& api)
      : port_(tg_port_of(api.base())), prefix_("/bot" + std::string(kBotToken) + "/") {
    api.set_poll_hold(300ms);
    poller_ = std::jthread([this](std::stop_token stop) { poll(stop); });
  }
  ~BareBot() {
    poller_.request_stop();
    poller_.join();
    for (auto& [chat, worker] : workers_) {
      {
        std::lock_guard lock(worker->mu);
        worker->stop = true;
      }
      worker->cv.notify_all();
      worker->thread.join();
    }
  }

 private:
  quroui::testkit::HttpResult post(const std::string& method, const Json& body) const {
    return quroui::testkit::http_request(port_, "POST", prefix_ + method,
                                         {{"Content-Type", "application/json"}}, body.dump());
  }
  void poll(const std::stop_token& stop) {
    std::int64_t offset = 0;
    while (!stop.stop_requested()) {
      std::string target = prefix_ + "getUpdates?timeout=25";
      if (offset > 0) target += "&offset=" + std::to_string(offset);
      const auto answer = quroui::testkit::http_request(port_, "GET", target, {}, {});
      const Json parsed = Json::parse(answer.body, nullptr, false);
      if (!parsed.is_object()) continue;
      for (const auto& update : parsed.value("result", Json::array())) {
        offset = std::max(offset, update.value("update_id", std::int64_t{0}) + 1);
        const std::int64_t chat = update["message"]["chat"].value("id", std::int64_t{0});
        worker_of(chat).post();
      }
    }
  }
  void reply(std::int64_t chat) const {
    const auto sent = post("sendMessage", {{"chat_id", chat}, {"text", "⏳ Thinking..."}});
    const auto id = Json::parse(sent.body, nullptr, false)["result"].value("message_id", 0);
    std::string text;
    for (int i = 0; i < kChunks; ++i) text += fmt::format("<b>chunk</b> {} ", i);
    post("editMessageText", {{"chat_id", chat},
                             {"message_id", id},
                             {"text", "<b>chunk</b> 0 "},
                             {"parse_mode", "HTML"}});
    post("editMessageText",
         {{"chat_id", chat},
          {"message_id", id},
          {"text", text},
          {"parse_mode", "HTML"},
          {"reply_markup",
           {{"inline_keyboard",
             Json::array({Json::array(
                 {{{"text", "🔄 Regenerate"}, {"callback_data", "chat:chat.regenerate"}},
                  {{"text", "▶️ Continue"}, {"callback_data", "chat:chat.continue"}},
                  {{"text", "➕ New Session"}, {"callback_data", "system:session.new"}}})})}}}});
  }

  // One replying thread per chat, as the server runs one relay per turn.
  struct ChatWorker {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    bool stop = false;
    std::thread thread;
    void post() {
      {
        std::lock_guard lock(mu);
        ++pending;
      }
      cv.notify_one();
    }
  };
  ChatWorker& worker_of(std::int64_t chat) {
    auto& slot = workers_[chat];
    if (!slot) {
      slot = std::make_unique<ChatWorker>();
      slot->thread = std::thread([this, chat, w = slot.get()] {
        for (;;) {
          std::unique_lock lock(w->mu);
          w->cv.wait(lock, [&] { return w->stop || w->pending > 0; });
          if (w->pending == 0) return;
          --w->pending;
          lock.unlock();
          reply(chat);
        }
      });
    }
    return *slot;
  }

  std::uint16_t port_;
  std::string prefix_;
  // Only the poller touches it while it runs.
  std::map<std::int64_t, std::unique_ptr<ChatWorker>> workers_;
  std::jthread poller_;
};

void BM_Baseline_BareBot(benchmark::State& state) {
  const int per_user = std::max(1, g_messages / kUsers);
  MessageSamples samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<double> turns = tg_bare_turns(per_user);
    {
      FakeBotApi api{std::string(kBotToken)};
      BareBot bot(api);
      UpdateFeed feed(api);
      samples = tg_drive_users(api, feed, per_user);
    }
    // Each message's last edit waits for a bare turn as well.
    for (std::size_t i = 0; i < samples.final_us.size() && i < turns.size(); ++i) {
      samples.final_us[i] += turns[i];
    }
    state.SetIterationTime(tg_us_between(started, Clock::now()) / 1e6);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.final_us.size()));
  tg_report(state, std::move(samples));
}

// --- formatting -------------------------------------------------------------------------

std::string tg_markdown_of(std::size_t bytes) {
  const std::string piece =
      "## Result\nThe **answer** is in `main.cpp` and *here*: [docs](https://example.com/a?b=1&c=2)"
      " — 3 < 4 && 5 > 2.\n```cpp\nint x = a < b;\n```\n- one\n- two ~~old~~\n";
  std::string text;
  while (text.size() < bytes) text += piece;
  text.resize(bytes);
  return text;
}

void BM_FormatTelegram(benchmark::State& state) {
  const std::string text = tg_markdown_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out =
        quroui::channel::format_text_for_platform(text, quroui::api_types::PluginType::Telegram);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_Baseline_EscapeHtml(benchmark::State& state) {
  const std::string text = tg_markdown_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = quroui::channel::formatter_detail::escape_html(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// Takes --messages=N out of the command line.
void tg_take_messages_argument(int& argc, char** argv) {
  constexpr std::string_view kMessages = "--messages=";
  g_messages = bench::smoke_mode() ? kUsers : 1000;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kMessages)) {
      g_messages = std::max(kUsers, std::atoi(argv[i] + kMessages.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  tg_take_messages_argument(argc, argv);
  for (const std::int64_t bytes : {4 << 10, 64 << 10, 256 << 10}) {
    benchmark::RegisterBenchmark("BM_FormatTelegram", BM_FormatTelegram)->Arg(bytes);
    benchmark::RegisterBenchmark("BM_Baseline_EscapeHtml", BM_Baseline_EscapeHtml)->Arg(bytes);
  }
  const auto why = quroui::testkit::scripted_agent_unavailable();
  if (why) {
    std::printf("telegram_bot_bench: the bot runs are skipped: %s\n", why->c_str());
  } else {
    tg_scratch();
    benchmark::RegisterBenchmark("BM_BotMessage", BM_BotMessage)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Baseline_BareBot", BM_Baseline_BareBot)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    std::printf("bot message (update queued to the stand-in's request) against the bare bot:\n");
    for (const char* series : {"thinking", "final"}) {
      for (const char* p : {"p50", "p99"}) {
        reporter.print_ratio("BM_BotMessage/iterations:1/manual_time",
                             "BM_Baseline_BareBot/iterations:1/manual_time",
                             fmt::format("{}_{}_us", series, p),
                             fmt::format("us {} {}", series, p).c_str());
      }
    }
    std::printf("formatting against the escape alone (bytes/s):\n");
    for (const char* size : {"4096", "65536", "262144"}) {
      reporter.print_ratio(fmt::format("BM_FormatTelegram/{}", size),
                           fmt::format("BM_Baseline_EscapeHtml/{}", size), "bytes_per_second",
                           "B/s");
    }
  });
}
