// One chat turn through the real `pellixcore` binary in local mode, as the
// UI sees it: POST /api/conversations/{id}/messages ({"content":"hi"},
// answered 202), then the turn's events on /ws. The agent is the scripted
// ACP agent on the official SDK (tests/acp_agent/scripted_agent.mjs),
// registered as a custom agent whose launcher is on PATH; it answers every
// prompt with kChunks agent_message_chunk updates, then stopReason end_turn.
//
//   BM_ServerTurn          per turn, from just before the POST is sent
//                          (on a loopback connection kept alive between
//                          requests, as the UI's client keeps it, and
//                          opened again when the server has closed it) to
//                          these events of that turn, stamped as they are
//                          read off /ws by a thread of their own: the first
//                          "message.stream" (first_*,
//                          of type "start"), the first one of type "content"
//                          (content_*, the first chunk of text), the first
//                          "turn.completed" (done_*, the stream relay's, at
//                          the end of the answer) and the one sent after the
//                          turn's claim is given back (released_*, with a
//                          runtime summary), which the next send waits for.
//                          Beside them: accepted_* (the POST's 202 read
//                          back) and cpu_per_turn_us, the server's own CPU
//                          time (user and system, all its threads, from
//                          /proc) over the timed turns, divided by them.
//   BM_Baseline_BareClient the same agent and script driven by a bare client
//                          on the same SDK over stdio pipes
//                          (bench/acp_bare_client.mjs, a child process of
//                          this benchmark): initialize and session/new once,
//                          then per turn from session/prompt handed to the
//                          SDK to the first agent_message_chunk (first_* and
//                          content_*: it has no "start"), and to the
//                          prompt's response (done_*).
//
//   BM_TeamMemberTurn      the same turn of a team's member: POST
//                          /api/teams/{id}/messages of a one-slot team whose
//                          lead runs the same agent (as `gemini`), to the
//                          lead conversation's first "message.stream", its
//                          first chunk of the agent's text and its first
//                          "turn.completed"; the next message waits for
//                          "team.runCompleted".
//   BM_TelegramReply       a chat-channel reply: the Telegram bot on the
//                          loopback Bot API stand-in (tests/support/
//                          fake_bot_api.h), the same agent (as `goose`), one
//                          paired user; from just before the update is
//                          queued at the stand-in to the arrival there of
//                          the "Thinking..." message (first_*) and of the
//                          reply's last edit, the one with the buttons
//                          (done_*). A message refused as busy is sent
//                          again and counted (busy_resends).
//
// The server drops events for a /ws client whose outbound queue is full and
// sends a REALTIME_BACKPRESSURE notice instead; a turn during which one
// came is left out of the server's percentiles and counted in gap_turns
// (its end is then found by polling the conversation's runtime).
//
// Each iteration is one turn, its manual time done_us; every side runs a
// few untimed turns first. Counters: <series>_p50_us and <series>_p99_us.
// After the runs the server's first, content and done percentiles are
// printed as ratios to the bare client's, the team member's and the
// channel reply's beside them, and the gap turns of each /ws side.
//
// Turns per side: --turns=N (default 200; 3 in a smoke run). Figures come
// from the release build:
//   build/release/bench/turn_latency_bench --turns=500
// Skipped (exit status 0, reason printed) when node or the SDK is missing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_scratch.h"
#include "bot_pairing.h"
#include "latency.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "support/child_process.h"
#include "support/fake_bot_api.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "team_bodies.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using quroui::testkit::HttpHeaders;
using quroui::testkit::ScopedEnv;
using quroui::testkit::ServerProcess;
using quroui::testkit::WsClient;

constexpr int kChunks = 100;  // agent_message_chunk updates per prompt
constexpr auto kTurnLimit = 60s;

// Set by main() from the command line.
int g_turns = 200;
int g_warmups = 3;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "turn_latency_bench: %s\n", what.c_str());
  std::abort();
}

double us_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

Json agent_script() {
  return {{"methods",
           {{"session/prompt",
             Json::array({{{"step", "chunks"}, {"count", kChunks}},
                          {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}};
}

// The scratch tree both sides use; the agent runs as `mock-acp`.
// The team's lead runs it as `gemini`, the Telegram bot's agent as `goose`.
bench::AgentScratch& scratch() {
  static bench::AgentScratch& instance = [] -> bench::AgentScratch& {
    static bench::AgentScratch made("turn_latency_bench", agent_script(), "mock-acp");
    made.agent->install_as(made.bin / "gemini");
    made.agent->install_as(made.bin / "goose");
    return made;
  }();
  return instance;
}

constexpr std::string_view kBotToken = "777:turn-bench-token";
constexpr std::int64_t kBotUser = 5001;

// The Bot API stand-in; its base is in the server's environment, so it is
// made before the server.
quroui::testkit::FakeBotApi& bot_api() {
  static quroui::testkit::FakeBotApi api{std::string(kBotToken)};
  static ScopedEnv base{"QUROUI_TELEGRAM_API_BASE", api.base()};
  return api;
}

// The agent's own text (the user's bubble may be streamed too).
bool is_agent_chunk(const Json& data) {
  if (data.value("type", "") != "content") return false;
  const auto inner = data.find("data");
  return inner != data.end() && inner->is_object() &&
         inner->value("content", "").starts_with("chunk ");
}

// The latencies of every timed turn, in microseconds, by counter prefix.
using Samples = std::map<std::string, std::vector<double>>;

// `<prefix>_p50_us` and `<prefix>_p99_us` of every series.
void report(benchmark::State& state, Samples samples) {
  for (auto& [prefix, series] : samples) {
    const bench::Percentiles p = bench::percentiles(std::move(series));
    state.counters[prefix + "_p50_us"] = p.p50_us;
    state.counters[prefix + "_p99_us"] = p.p99_us;
  }
}

// --- the server side --------------------------------------------------------------------

// When the events of one turn were read off /ws. A turn ends with two
// "turn.completed" events: the stream relay's at the end of the agent's
// answer (runtime null), then the one sent once the turn's claim is given
// back (runtime: the conversation's summary), after which a new message is
// taken.
struct TurnEvents {
  std::optional<Clock::time_point> first_stream;   // any "message.stream"
  std::optional<Clock::time_point> first_content;  // the first of type "content"
  std::optional<Clock::time_point> completed;      // the first "turn.completed"
  std::optional<Clock::time_point> released;       // "turn.completed" with a runtime
};

// What the reader saw of one turn by the time it was released, or by the
// time a gap or the end of the connection made waiting pointless.
struct TurnSeen {
  TurnEvents events;
  bool gap = false;  // a REALTIME_BACKPRESSURE notice came meanwhile
  bool open = true;  // the connection is still open
};

// Reads every /ws frame on a thread of its own, so that each event is
// stamped when it arrives, whatever the benchmark thread is doing, and
// keeps the times of the conversation's turns by turn id. The server drops
// events for a connection whose outbound queue is full and sends one
// "realtime.error" notice (code REALTIME_BACKPRESSURE) in their place;
// those notices are counted.
class EventReader {
 public:
  explicit EventReader(std::uint16_t port) : ws_(WsClient::connect(port)) {
    if (!ws_.upgraded()) fail("/ws: " + ws_.error());
    thread_ = std::jthread([this] { run(); });
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Gap notices so far.
  int gaps() {
    std::lock_guard lock(mutex_);
    return gaps_;
  }

  // Waits until `turn_id` was released, a gap notice came after the first
  // `gaps_before`, the connection ended or `limit` ran out.
  // With `until_released` false, the turn's first "turn.completed" ends
  // the wait instead.
  TurnSeen wait_for_release(const std::string& turn_id, int gaps_before,
                            std::chrono::milliseconds limit, bool until_released = true) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      auto it = turns_.find(turn_id);
      return closed_ || gaps_ != gaps_before ||
             (it != turns_.end() && (until_released ? it->second.released.has_value()
                                                    : it->second.completed.has_value()));
    });
    auto it = turns_.find(turn_id);
    return {.events = it == turns_.end() ? TurnEvents{} : it->second,
            .gap = gaps_ != gaps_before,
            .open = !closed_};
  }

  // How many turns of `conversation_id` were seen so far.
  std::size_t turns_of(const std::string& conversation_id) {
    std::lock_guard lock(mutex_);
    return turn_order_[conversation_id].size();
  }

  // The id of the turn of `conversation_id` after its first `seen` ones,
  // once it appears; nullopt when the connection ended or `limit` ran out.
  std::optional<std::string> next_turn(const std::string& conversation_id, std::size_t seen,
                                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit,
                      [&] { return closed_ || turn_order_[conversation_id].size() > seen; });
    const auto& order = turn_order_[conversation_id];
    if (order.size() <= seen) return std::nullopt;
    return order[seen];
  }

  // How many events named `name` came so far.
  int count_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    return names_[name];
  }

  // Waits until more than `before` events named `name` came; false when
  // the connection ended or `limit` ran out.
  bool wait_for_count(const std::string& name, int before, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ || names_[name] > before; }) &&
           names_[name] > before;
  }

  // Returns once the connection ended (the server stopped).
  void join() { thread_.join(); }

 private:
  void run() {
    // The connection idles while the baseline runs; it ends when the
    // server stops.
    while (auto frame = ws_.read_text(std::chrono::hours(24))) {
      const auto at = Clock::now();
      const Json event = Json::parse(*frame, nullptr, /*allow_exceptions=*/false);
      if (!event.is_object() || !event.contains("data") || !event.at("data").is_object()) {
        continue;
      }
      const Json& data = event.at("data");
      const std::string name = event.value("name", "");
      if (name == "realtime.error" && data.value("code", "") == "REALTIME_BACKPRESSURE") {
        std::lock_guard lock(mutex_);
        ++gaps_;
        changed_.notify_all();
        continue;
      }
      const bool stream = name == "message.stream";
      if (!stream && name != "turn.completed") {
        std::lock_guard lock(mutex_);
        ++names_[name];
        changed_.notify_all();
        continue;
      }
      const std::string turn_id = data.value("turn_id", "");
      std::lock_guard lock(mutex_);
      TurnEvents& turn = turns_[turn_id];
      // A turn of the agent opens with the relay's "start" (a team also
      // streams the user's own bubble, under an id of its own).
      if (stream && !turn.first_stream && data.value("type", "") == "start") {
        turn_order_[data.value("conversation_id", "")].push_back(turn_id);
        changed_.notify_all();
      }
      if (stream) {
        if (!turn.first_stream) turn.first_stream = at;
        if (!turn.first_content && is_agent_chunk(data)) turn.first_content = at;
      } else {
        if (!turn.completed) {
          turn.completed = at;
          changed_.notify_all();
        }
        if (!turn.released && data.contains("runtime") && data.at("runtime").is_object()) {
          turn.released = at;
          changed_.notify_all();
        }
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  WsClient ws_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, TurnEvents> turns_;
  std::map<std::string, std::vector<std::string>> turn_order_;  // by conversation
  std::map<std::string, int> names_;                            // other events, by name
  int gaps_ = 0;
  bool closed_ = false;
  std::jthread thread_;
};

// One server turn, from just before the send to: the first "message.stream"
// event (first), the first chunk of text (content), the first
// "turn.completed" (done), the one after the release (released).
struct TurnTimes {
  double accepted_us = 0;  // the send's answer read
  double first_us = 0;
  double content_us = 0;
  double done_us = 0;
  double released_us = 0;
};

// The server over the scratch data directory, the custom agent and one
// conversation on it, and the /ws reader; built once for the run. The
// server's output is read all along by a thread of its own: it logs every
// turn, and a pipe that nobody reads would soon stall it.
class Server {
 public:
  Server()
      : process_(PELLIXCORE_BINARY,
                 // Mode bundled with nothing shipped: the background
                 // preparation after the announcement ends at once. The Bot
                 // API stand-in's base goes into the server's environment.
                 (bot_api(), ServerProcess::local_arguments(
                                 scratch().data, {"--managed-resources-mode", "bundled"}))) {
    if (!process_.wait_for_announcement()) fail("no announcement: " + process_.err());
    port_ = process_.port();
    pump_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        process_.wait_for_output([&](const std::string&) { return stop.stop_requested(); }, 50ms);
      }
    });
    // The port is announced before the database is migrated.
    const auto deadline = Clock::now() + 30s;
    while (request("GET", "/api/conversations", {}).status != 200) {
      if (Clock::now() > deadline) fail("the conversation routes never answered");
      std::this_thread::sleep_for(20ms);
    }
    const std::string agent_id =
        data_of(request("POST", "/api/agents/custom",
                        Json{{"name", "Mock"}, {"command", "mock-acp"}}.dump()),
                200)
            .value("id", "");
    conversation_id_ =
        data_of(request("POST", "/api/conversations",
                        Json{{"type", "acp"},
                             {"extra", {{"backend", "claude"}, {"agent_id", agent_id}}}}
                            .dump()),
                201)
            .value("id", "");
    if (agent_id.empty() || conversation_id_.empty()) fail("no agent or conversation id");
    events_ = std::make_unique<EventReader>(port_);
  }
  ~Server() {
    pump_.request_stop();
    pump_.join();
    process_.stop(SIGTERM);
    events_->join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One turn, timed from just before the send; returns once the server
  // takes a new message. Nullopt when events of the turn were dropped (a
  // gap notice came): then the turn has ended once the conversation's
  // runtime shows no claimed turn, as a client that lost events learns it,
  // and `wall_us` is the time until that was seen. Aborts the run when the
  // send is refused or the turn does not end.
  std::optional<TurnTimes> turn(double& wall_us) {
    static const std::string body = Json{{"content", "hi"}}.dump();
    const int gaps_before = events_->gaps();
    const auto sent = Clock::now();
    const Json data =
        data_of(request("POST", "/api/conversations/" + conversation_id_ + "/messages", body), 202);
    const auto accepted = Clock::now();
    const std::string turn_id = data.value("turn_id", "");
    const TurnSeen seen = events_->wait_for_release(turn_id, gaps_before, kTurnLimit);
    const TurnEvents& e = seen.events;
    if (seen.gap && !e.released) {
      wait_until_idle(turn_id);
      wall_us = us_between(sent, Clock::now());
      return std::nullopt;
    }
    if (!e.first_stream || !e.first_content || !e.completed || !e.released) {
      fail_with_log(fmt::format(
          "turn {} of {}: /ws {}; seen: start {}, content {}, turn.completed {}, released {}",
          turn_id, conversation_id_, seen.open ? "open" : "closed", e.first_stream.has_value(),
          e.first_content.has_value(), e.completed.has_value(), e.released.has_value()));
    }
    wall_us = us_between(sent, *e.completed);
    if (seen.gap) return std::nullopt;
    return TurnTimes{.accepted_us = us_between(sent, accepted),
                     .first_us = us_between(sent, *e.first_stream),
                     .content_us = us_between(sent, *e.first_content),
                     .done_us = us_between(sent, *e.completed),
                     .released_us = us_between(sent, *e.released)};
  }

  // One message to the one-slot team (made on first use), timed as `turn`
  // from just before the send to the lead conversation's events; returns
  // once the team's run completed. Nullopt for a turn with a gap.
  std::optional<TurnTimes> team_turn(double& wall_us) {
    static const std::string body = Json{{"content", "hi"}}.dump();
    if (team_id_.empty()) make_team();
    const int gaps_before = events_->gaps();
    const int runs_before = events_->count_of("team.runCompleted");
    const std::size_t turns_before = events_->turns_of(lead_conversation_);
    const auto sent = Clock::now();
    data_of(request("POST", "/api/teams/" + team_id_ + "/messages", body), 200);
    const auto accepted = Clock::now();
    const auto turn_id = events_->next_turn(lead_conversation_, turns_before, kTurnLimit);
    if (!turn_id) fail_with_log("the team's lead started no turn");
    const TurnSeen seen =
        events_->wait_for_release(*turn_id, gaps_before, kTurnLimit, /*until_released=*/false);
    const TurnEvents& e = seen.events;
    // The run's completion can be among the events a gap lost, also one
    // that came after the turn's own events: the lead's runtime then tells
    // when its turn ended.
    const auto run_deadline = Clock::now() + kTurnLimit;
    while (!events_->wait_for_count("team.runCompleted", runs_before, 200ms)) {
      if (events_->gaps() > gaps_before) {
        wait_until_idle(*turn_id, lead_conversation_);
        wall_us = us_between(sent, Clock::now());
        return std::nullopt;
      }
      if (Clock::now() > run_deadline) fail_with_log("the team's run never completed");
    }
    wall_us = us_between(sent, Clock::now());
    if (seen.gap) return std::nullopt;
    if (!e.first_stream || !e.first_content || !e.completed) {
      fail_with_log(fmt::format("team turn {}: start {}, content {}, turn.completed {}", *turn_id,
                                e.first_stream.has_value(), e.first_content.has_value(),
                                e.completed.has_value()));
    }
    return TurnTimes{.accepted_us = us_between(sent, accepted),
                     .first_us = us_between(sent, *e.first_stream),
                     .content_us = us_between(sent, *e.first_content),
                     .done_us = us_between(sent, *e.completed),
                     .released_us = wall_us};
  }

  // One message of the paired Telegram user (the bot is set up on first
  // use): from just before the update is queued to the "Thinking..."
  // message (first_us) and the reply's last edit (done_us), as the stand-in
  // stamps them. A message refused as busy is sent again, counted in
  // `busy_resends`.
  TurnTimes telegram_reply(int& busy_resends) {
    auto& api = bot_api();
    if (!telegram_ready_) make_telegram_bot();
    const std::string chat = "\"chat_id\":" + std::to_string(kBotUser) + ",";
    for (;;) {
      std::size_t cursor = api.calls().size();
      std::optional<Clock::time_point> thinking;
      std::optional<Clock::time_point> final_edit;
      std::optional<std::string> refusal;
      const auto sent = Clock::now();
      api.push_text(next_update_id_++, kBotUser, "hello");
      const bool done = api.wait_for(
          [&](const std::vector<quroui::testkit::FakeBotApi::Call>& calls) {
            for (; cursor < calls.size(); ++cursor) {
              const auto& c = calls[cursor];
              if (c.body.find(chat) == std::string::npos) continue;
              if (c.method == "sendMessage" &&
                  c.body.find("Failed to process") != std::string::npos) {
                refusal = c.body;
              } else if (c.method == "sendMessage" && !thinking &&
                         c.body.find("Thinking...") != std::string::npos) {
                thinking = c.at;
              } else if (c.method == "editMessageText" && thinking &&
                         c.body.find("\"reply_markup\"") != std::string::npos) {
                final_edit = c.at;
              }
            }
            return final_edit || refusal;
          },
          kTurnLimit);
      if (!done) fail_with_log("the Telegram user got no reply");
      if (refusal) {
        if (refusal->find("is already running") == std::string::npos) fail_with_log(*refusal);
        // The last edit goes out on the turn's finish, a moment before the
        // conversation takes a new message.
        ++busy_resends;
        std::this_thread::sleep_for(2ms);
        continue;
      }
      return TurnTimes{.first_us = us_between(sent, *thinking),
                       .content_us = us_between(sent, *thinking),
                       .done_us = us_between(sent, *final_edit),
                       .released_us = us_between(sent, *final_edit)};
    }
  }

  // The CPU time the server has used so far (user and system, every
  // thread), in microseconds.
  double cpu_us() const {
    const std::string path = fmt::format("/proc/{}/stat", process_.pid());
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) fail("cannot read " + path);
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The command's name may hold spaces: the fields are counted from its
    // closing parenthesis; utime and stime are the 14th and 15th.
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (!rest || std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                             &utime, &stime) != 2) {
      fail("cannot parse " + path);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The conversation's stored messages (the first page, as JSON text), for
  // the check that every chunk went through.
  std::string stored_messages() {
    const auto answer = request("GET", "/api/conversations/" + conversation_id_ + "/messages", {});
    return data_of(answer, 200).dump();
  }

 private:
  void make_team() {
    const int ready_before = events_->count_of("team.mcpStatus");
    const Json team = data_of(request("POST", "/api/teams", bench::one_lead_team_body()), 201);
    team_id_ = team.value("id", "");
    lead_conversation_ = team["agents"][0].value("conversation_id", "");
    if (team_id_.empty() || lead_conversation_.empty()) fail("no team or lead conversation id");
    if (!events_->wait_for_count("team.mcpStatus", ready_before, kTurnLimit)) {
      fail_with_log("the team's session never reported");
    }
  }

  void make_telegram_bot() {
    auto& api = bot_api();
    expect_status(request("PUT", "/api/settings/client",
                          R"({"assistant.telegram":{"agent_type":"acp","backend":"goose"}})"),
                  200);
    const Json enabled =
        data_of(request("POST", "/api/channel/plugins/enable",
                        Json{{"plugin_id", "telegram"},
                             {"config", {{"credentials", {{"token", std::string(kBotToken)}}}}}}
                            .dump()),
                200);
    if (!enabled.value("success", false)) fail("enable: " + enabled.dump());
    api.push_text(next_update_id_++, kBotUser, "hi");
    const auto code = bench::wait_for_pairing_code(api, kBotUser, kTurnLimit);
    if (!code) fail_with_log("the Telegram user got no pairing code");
    expect_status(request("POST", "/api/channel/pairings/approve", Json{{"code", *code}}.dump()),
                  200);
    telegram_ready_ = true;
  }

  // Polls the conversation until its runtime shows no claimed turn.
  void wait_until_idle(const std::string& turn_id) { wait_until_idle(turn_id, conversation_id_); }
  void wait_until_idle(const std::string& turn_id, const std::string& conversation_id) {
    const auto deadline = Clock::now() + kTurnLimit;
    while (true) {
      const Json conversation =
          data_of(request("GET", "/api/conversations/" + conversation_id, {}), 200);
      const auto runtime = conversation.find("runtime");
      if (runtime == conversation.end() || !runtime->is_object() ||
          runtime->value("turn_id", Json()).is_null()) {
        return;
      }
      if (Clock::now() > deadline) fail_with_log("turn " + turn_id + " never ended");
      std::this_thread::sleep_for(1ms);
    }
  }

  // fail(), with the end of the server's output.
  [[noreturn]] void fail_with_log(const std::string& what) {
    pump_.request_stop();
    pump_.join();
    const std::string& out = process_.out();
    const std::string& err = process_.err();
    fail(fmt::format("{}\n--- server stdout (end) ---\n{}\n--- server stderr (end) ---\n{}", what,
                     out.substr(out.size() > 6000 ? out.size() - 6000 : 0),
                     err.substr(err.size() > 6000 ? err.size() - 6000 : 0)));
  }

  quroui::testkit::HttpResult request(const std::string& method, const std::string& target,
                                      const std::string& body) {
    static const HttpHeaders json = {{"Content-Type", "application/json"}};
    try {
      if (!http_) http_.emplace(port_);
      return http_->request(method, target, body.empty() ? HttpHeaders{} : json, body);
    } catch (const std::exception& e) {
      fail(fmt::format("{} {}: {}", method, target, e.what()));
    }
  }

  static void expect_status(const quroui::testkit::HttpResult& answer, int status) {
    if (answer.status != status) {
      fail(fmt::format("answered {} instead of {}: {}", answer.status, status,
                       answer.body.substr(0, 400)));
    }
  }

  static Json data_of(const quroui::testkit::HttpResult& answer, int status) {
    if (answer.status != status) {
      fail(fmt::format("answered {} instead of {}: {}", answer.status, status,
                       answer.body.substr(0, 400)));
    }
    const Json body = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object() || !body.contains("data")) fail("no data in " + answer.body);
    return body["data"];
  }

  ServerProcess process_;
  std::uint16_t port_ = 0;
  std::optional<quroui::testkit::HttpConnection> http_;  // every request of the run
  std::jthread pump_;
  std::string conversation_id_;
  std::unique_ptr<EventReader> events_;
  std::string team_id_;
  std::string lead_conversation_;
  bool telegram_ready_ = false;
  std::int64_t next_update_id_ = 1;
};

// The server, started once for the run (repetitions included).
Server& running_server() {
  static Server instance;
  return instance;
}

// Runs the warm-up and the timed turns of one /ws side; the turns with a
// gap are counted in gap_turns and left out of the percentiles (their
// times are not known), each timed to the end it was seen by other means.
template <class Turn>
void run_ws_turns(benchmark::State& state, const Server& server, Turn turn) {
  for (int i = 0; i < g_warmups; ++i) {
    double wall_us = 0;
    turn(wall_us);
  }
  Samples samples;
  int gap_turns = 0;
  const double cpu_before = server.cpu_us();
  for (auto _ : state) {
    double wall_us = 0;
    const std::optional<TurnTimes> t = turn(wall_us);
    state.SetIterationTime(wall_us / 1e6);
    if (!t) {
      ++gap_turns;
      continue;
    }
    samples["accepted"].push_back(t->accepted_us);
    samples["first"].push_back(t->first_us);
    samples["content"].push_back(t->content_us);
    samples["done"].push_back(t->done_us);
    samples["released"].push_back(t->released_us);
  }
  const double cpu_used = server.cpu_us() - cpu_before;
  report(state, std::move(samples));
  state.counters["cpu_per_turn_us"] = cpu_used / static_cast<double>(state.iterations());
  state.counters["gap_turns"] = gap_turns;
}

void BM_ServerTurn(benchmark::State& state) {
  Server& server = running_server();
  run_ws_turns(state, server, [&](double& wall_us) { return server.turn(wall_us); });
  // The answers were stored whole: the last chunk is there.
  const std::string stored = server.stored_messages();
  if (stored.find(fmt::format("chunk {} ", kChunks - 1)) == std::string::npos) {
    fail("the stored answer lacks the last chunk: " + stored.substr(0, 400));
  }
}

void BM_TeamMemberTurn(benchmark::State& state) {
  Server& server = running_server();
  run_ws_turns(state, server, [&](double& wall_us) { return server.team_turn(wall_us); });
}

void BM_TelegramReply(benchmark::State& state) {
  Server& server = running_server();
  int busy_resends = 0;
  for (int i = 0; i < g_warmups; ++i) server.telegram_reply(busy_resends);
  busy_resends = 0;
  Samples samples;
  for (auto _ : state) {
    const TurnTimes t = server.telegram_reply(busy_resends);
    state.SetIterationTime(t.done_us / 1e6);
    samples["first"].push_back(t.first_us);
    samples["done"].push_back(t.done_us);
  }
  report(state, std::move(samples));
  state.counters["busy_resends"] = busy_resends;
}

// --- the baseline -----------------------------------------------------------------------

fs::path bare_client_program() {
  return fs::path(QUROUI_SOURCE_DIR) / "bench" / "acp_bare_client.mjs";
}

// Runs the bare client for the warm-up and `turns` timed turns against the
// launcher the server runs, and checks what it reports.
Samples run_bare_client(int turns) {
  const bench::AgentScratch& s = scratch();
  auto result = quroui::testkit::run_process(
      {"node", bare_client_program().string(), std::to_string(g_warmups), std::to_string(turns),
       s.launcher.string()},
      std::chrono::duration_cast<std::chrono::milliseconds>(kTurnLimit +
                                                            std::chrono::seconds(turns)),
      {.env = s.agent->env()});
  if (result.status != 0) {
    fail(fmt::format("the bare client ended with status {}: {}{}", result.status, result.out,
                     result.err));
  }
  const Json out = Json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  if (!out.is_object()) fail("the bare client printed " + result.out);
  // The bare client has no "start" event: its first update is its first
  // chunk, the counterpart of both the server's first and content.
  const auto first_chunk = out.value("first_chunk_us", std::vector<double>{});
  Samples samples = {{"first", first_chunk},
                     {"content", first_chunk},
                     {"done", out.value("response_us", std::vector<double>{})}};
  const auto chunks = out.value("chunks", std::vector<int>{});
  const auto stops = out.value("stop_reasons", std::vector<std::string>{});
  const auto n = static_cast<std::size_t>(turns);
  if (first_chunk.size() != n || samples["done"].size() != n || chunks.size() != n ||
      stops.size() != n) {
    fail("the bare client reported " + result.out);
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i] != kChunks || stops[i] != "end_turn") {
      fail(fmt::format("bare turn {}: {} chunks, stop reason {}", i, chunks[i], stops[i]));
    }
  }
  return samples;
}

void BM_Baseline_BareClient(benchmark::State& state) {
  // The client times its own turns; the iterations hand its samples on.
  Samples samples = run_bare_client(static_cast<int>(state.max_iterations));
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(samples["done"].at(i++) / 1e6);
  report(state, std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  const bench::TurnCounts counts = bench::take_turns_argument(argc, argv);
  g_turns = counts.turns;
  g_warmups = counts.warmups;
  if (auto why = quroui::testkit::scripted_agent_unavailable()) {
    std::printf("turn_latency_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  benchmark::RegisterBenchmark("BM_ServerTurn", BM_ServerTurn)
      ->Iterations(g_turns)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_TeamMemberTurn", BM_TeamMemberTurn)
      ->Iterations(g_turns)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_TelegramReply", BM_TelegramReply)
      ->Iterations(g_turns)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Baseline_BareClient", BM_Baseline_BareClient)
      ->Iterations(g_turns)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  scratch();
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    const std::string suffix = fmt::format("/iterations:{}/manual_time", g_turns);
    const std::string bare = "BM_Baseline_BareClient" + suffix;
    std::printf(
        "server turn (POST to /ws event) against the bare SDK client (prompt to update):\n");
    for (const char* prefix : {"first", "content", "done"}) {
      for (const char* p : {"p50", "p99"}) {
        reporter.print_ratio("BM_ServerTurn" + suffix, bare, fmt::format("{}_{}_us", prefix, p),
                             fmt::format("us {} {}", prefix, p).c_str());
      }
    }
    std::printf("a team member's turn (POST to the lead's /ws events), same baseline:\n");
    for (const char* prefix : {"first", "content", "done"}) {
      for (const char* p : {"p50", "p99"}) {
        reporter.print_ratio("BM_TeamMemberTurn" + suffix, bare, fmt::format("{}_{}_us", prefix, p),
                             fmt::format("us {} {}", prefix, p).c_str());
      }
    }
    std::printf(
        "a Telegram reply (update queued to \"Thinking...\" as first, to the last edit as "
        "done), same baseline:\n");
    for (const char* prefix : {"first", "done"}) {
      for (const char* p : {"p50", "p99"}) {
        reporter.print_ratio("BM_TelegramReply" + suffix, bare, fmt::format("{}_{}_us", prefix, p),
                             fmt::format("us {} {}", prefix, p).c_str());
      }
    }
    // The send's own answer and the server's CPU per turn, as they are.
    for (const std::string side : {"BM_ServerTurn", "BM_TeamMemberTurn"}) {
      const auto accepted = reporter.mean(side + suffix, "accepted_p50_us");
      const auto cpu = reporter.mean(side + suffix, "cpu_per_turn_us");
      if (accepted && cpu) {
        std::printf("%s: POST answered in %.0f us (p50), server CPU %.0f us per turn\n",
                    side.c_str(), *accepted, *cpu);
      }
    }
    // Turns that lost /ws events to a full outbound queue (the goal is none).
    for (const std::string side : {"BM_ServerTurn", "BM_TeamMemberTurn"}) {
      if (const auto gaps = reporter.mean(side + suffix, "gap_turns")) {
        std::printf("%s: %.0f of %d turns with a live-feed gap\n", side.c_str(), *gaps, g_turns);
      }
    }
  });
}
