// A user's message to a team against a message to a solo conversation,
// through the real `pellixcore` binary in local mode, with the same
// scripted ACP agent (tests/acp_agent/scripted_agent.mjs, on PATH as
// `gemini`) answering every prompt with one chunk of text, then end_turn.
//
//   BM_TeamMessage  POST /api/teams/{id}/messages of a one-slot team to the
//                   lead's first streamed chunk of the agent's text on /ws
//                   (the user's own bubble, announced as "message.stream"
//                   too, is not it); the next message waits for
//                   "team.runCompleted".
//   BM_Baseline_SoloConversation
//                   POST /api/conversations/{id}/messages of a conversation
//                   on the same agent (a custom agent whose command is the
//                   same launcher) to its first streamed chunk; the next
//                   message waits for the turn's release.
//
// Both run against one server, one after the other. Each iteration is one
// message, its manual time the latency; counters first_p50_us and
// first_p99_us; the ratios to the baseline are printed at the end.
// Messages per side: --turns=N (default 200; 3 in a smoke run). Figures
// come from the release build:
//   build/release/bench/team_message_bench --turns=300
// Skipped (exit status 0, reason printed) when node or the SDK is missing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_scratch.h"
#include "latency.h"
#include "pellixcore_server.h"
#include "ratio_reporter.h"
#include "smoke.h"
#include "support/http_client.h"
#include "support/scripted_agent.h"
#include "support/server_process.h"
#include "support/ws_client.h"
#include "team_bodies.h"

namespace {

using namespace std::chrono_literals;
using TeamBenchClock = std::chrono::steady_clock;
using TeamBenchJson = nlohmann::json;
using quroui::testkit::ServerProcess;
using quroui::testkit::WsClient;

constexpr std::string_view kTeamBenchReply = "reply";
constexpr auto kTeamBenchLimit = 60s;

int g_team_bench_turns = 200;
int g_team_bench_warmups = 3;

[[noreturn]] void team_bench_fail(const std::string& what) {
  std::fprintf(stderr, "team_message_bench: %s\n", what.c_str());
  std::abort();
}

TeamBenchJson team_bench_script() {
  return {{"methods",
           {{"initialize", TeamBenchJson::array({{{"step", "respond"},
                                                  {"result",
                                                   {{"protocolVersion", 1},
                                                    {"agentCapabilities", {{"loadSession", true}}},
                                                    {"authMethods", TeamBenchJson::array()}}}}})},
            {"session/prompt",
             TeamBenchJson::array(
                 {{{"step", "chunks"}, {"count", 1}, {"text", std::string(kTeamBenchReply)}},
                  {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}};
}

bench::AgentScratch& team_bench_scratch() {
  static bench::AgentScratch instance("team_message_bench", team_bench_script(), "gemini");
  return instance;
}

// The events the benchmark waits for, stamped as a thread of their own
// reads them off /ws.
struct TeamBenchEvent {
  TeamBenchClock::time_point at;
  std::string name;
  std::string conversation_id;
  bool agent_chunk = false;    // the agent's own text
  bool turn_released = false;  // "turn.completed" with a runtime
};

class TeamBenchReader {
 public:
  explicit TeamBenchReader(std::uint16_t port) : ws_(WsClient::connect(port)) {
    if (!ws_.upgraded()) team_bench_fail("/ws: " + ws_.error());
    thread_ = std::jthread([this] { run(); });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The first event from `from` on that matches, waiting up to the limit.
  template <class Match>
  TeamBenchEvent wait_for(std::size_t from, Match match, const char* what) {
    std::unique_lock lock(mutex_);
    std::optional<TeamBenchEvent> found;
    changed_.wait_for(lock, kTeamBenchLimit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return closed_;
    });
    if (!found) team_bench_fail(std::string("never saw ") + what);
    return *found;
  }

 private:
  void run() {
    while (auto frame = ws_.read_text(std::chrono::hours(24))) {
      const auto at = TeamBenchClock::now();
      const TeamBenchJson event = TeamBenchJson::parse(*frame, nullptr, false);
      if (!event.is_object() || !event.contains("data") || !event.at("data").is_object()) continue;
      const TeamBenchJson& data = event.at("data");
      TeamBenchEvent seen{.at = at,
                          .name = event.value("name", ""),
                          .conversation_id = data.value("conversation_id", "")};
      seen.agent_chunk =
          seen.name == "message.stream" && data.value("type", "") == "content" &&
          data.value("data", TeamBenchJson::object()).value("content", "") == kTeamBenchReply;
      seen.turn_released = seen.name == "turn.completed" && data.contains("runtime") &&
                           data.at("runtime").is_object();
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(seen));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  WsClient ws_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TeamBenchEvent> events_;
  bool closed_ = false;
  std::jthread thread_;
};

// The server, the one-slot team and the solo conversation, built once.
class TeamBenchServer {
 public:
  TeamBenchServer()
      : server_(PELLIXCORE_BINARY,
                ServerProcess::local_arguments(team_bench_scratch().data,
                                               {"--managed-resources-mode", "bundled"}),
                "team_message_bench") {
    const auto deadline = TeamBenchClock::now() + 30s;
    while (request("GET", "/api/teams", "").status != 200) {
      if (TeamBenchClock::now() > deadline) team_bench_fail("the team routes never answered");
      std::this_thread::sleep_for(20ms);
    }
    reader_.emplace(server_.port());
    const std::size_t before = reader_->size();
    const TeamBenchJson team =
        data_of(request("POST", "/api/teams", bench::one_lead_team_body()), 201);
    team_id_ = team.value("id", "");
    lead_conversation_ = team["agents"][0].value("conversation_id", "");
    reader_->wait_for(
        before, [](const TeamBenchEvent& e) { return e.name == "team.mcpStatus"; }, "the session");
    const std::string agent_id =
        data_of(request("POST", "/api/agents/custom",
                        TeamBenchJson{{"name", "Solo"}, {"command", "gemini"}}.dump()),
                200)
            .value("id", "");
    solo_conversation_ =
        data_of(request("POST", "/api/conversations",
                        TeamBenchJson{{"type", "acp"},
                                      {"extra", {{"backend", "claude"}, {"agent_id", agent_id}}}}
                            .dump()),
                201)
            .value("id", "");
  }

  // One team message: POST to the lead's first chunk; returns once the run
  // completed.
  double team_turn() {
    const std::size_t from = reader_->size();
    const auto sent = TeamBenchClock::now();
    const auto answer = request("POST", "/api/teams/" + team_id_ + "/messages",
                                TeamBenchJson{{"content", "hi"}}.dump());
    if (answer.status != 200) team_bench_fail("team message: " + answer.body);
    const auto chunk = reader_->wait_for(
        from,
        [&](const TeamBenchEvent& e) {
          return e.agent_chunk && e.conversation_id == lead_conversation_;
        },
        "the lead's chunk");
    reader_->wait_for(
        from, [](const TeamBenchEvent& e) { return e.name == "team.runCompleted"; },
        "the run's end");
    return std::chrono::duration<double, std::micro>(chunk.at - sent).count();
  }

  double solo_turn() {
    const std::size_t from = reader_->size();
    const auto sent = TeamBenchClock::now();
    const auto answer = request("POST", "/api/conversations/" + solo_conversation_ + "/messages",
                                TeamBenchJson{{"content", "hi"}}.dump());
    if (answer.status != 202 && answer.status != 200) {
      team_bench_fail("solo message: " + answer.body);
    }
    const auto chunk = reader_->wait_for(
        from,
        [&](const TeamBenchEvent& e) {
          return e.agent_chunk && e.conversation_id == solo_conversation_;
        },
        "the solo chunk");
    reader_->wait_for(
        from,
        [&](const TeamBenchEvent& e) {
          return e.turn_released && e.conversation_id == solo_conversation_;
        },
        "the solo release");
    return std::chrono::duration<double, std::micro>(chunk.at - sent).count();
  }

 private:
  quroui::testkit::HttpResult request(const std::string& method, const std::string& target,
                                      const std::string& body) {
    quroui::testkit::HttpHeaders headers;
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return server_.request(method, target, headers, body);
  }
  static TeamBenchJson data_of(const quroui::testkit::HttpResult& r, int status) {
    if (r.status != status) team_bench_fail(fmt::format("answer {}: {}", r.status, r.body));
    return TeamBenchJson::parse(r.body, nullptr, false)["data"];
  }

  // Declared first so that it goes last: its /ws reader ends when the
  // server, stopped before it, closes the socket.
  std::optional<TeamBenchReader> reader_;
  bench::PellixcoreServer server_;
  std::string team_id_;
  std::string lead_conversation_;
  std::string solo_conversation_;
};

TeamBenchServer& team_bench_server() {
  static TeamBenchServer server;
  return server;
}

template <class Turn>
void run_team_bench_side(benchmark::State& state, Turn turn) {
  for (int i = 0; i < g_team_bench_warmups; ++i) (void)turn();
  std::vector<double> samples;
  for (auto _ : state) {
    const double us = turn();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  const bench::Percentiles p = bench::percentiles(std::move(samples));
  state.counters["first_p50_us"] = p.p50_us;
  state.counters["first_p99_us"] = p.p99_us;
}

void BM_TeamMessage(benchmark::State& state) {
  run_team_bench_side(state, [] { return team_bench_server().team_turn(); });
}

void BM_Baseline_SoloConversation(benchmark::State& state) {
  run_team_bench_side(state, [] { return team_bench_server().solo_turn(); });
}

}  // namespace

int main(int argc, char** argv) {
  const bench::TurnCounts counts = bench::take_turns_argument(argc, argv);
  g_team_bench_turns = counts.turns;
  g_team_bench_warmups = counts.warmups;
  if (auto why = quroui::testkit::scripted_agent_unavailable()) {
    std::printf("team_message_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  for (auto [name, fn] :
       {std::pair{"BM_TeamMessage", &BM_TeamMessage},
        std::pair{"BM_Baseline_SoloConversation", &BM_Baseline_SoloConversation}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(g_team_bench_turns)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  team_bench_scratch();
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    std::printf("team message against a solo conversation's message (POST to first chunk):\n");
    const std::string suffix = fmt::format("/iterations:{}/manual_time", g_team_bench_turns);
    for (const char* p : {"first_p50_us", "first_p99_us"}) {
      reporter.print_ratio("BM_TeamMessage" + suffix, "BM_Baseline_SoloConversation" + suffix, p,
                           p);
    }
  });
}
