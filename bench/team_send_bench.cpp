// One `tools/call team_send_message` from a team's lead to its teammate on
// one authenticated connection of the session's frame endpoint, through the
// real `pellixcore` binary in local mode: the run-scoped wake's lease, the
// mailbox row, the row projected into the teammate's conversation, the
// commit and the answer. The scripted ACP agent (on PATH as `gemini`) holds
// every prompt until it is cancelled, so the lead's turn keeps the run open
// and the teammate stays in its first turn: every measured message is
// queued behind it and nothing else runs meanwhile.
//
// The baseline in the same run is a bare loopback peer of the same frames
// (bench/frame_echo_server.h) that, for each frame, inserts the same two
// rows (a copy of the server's own) into the server's database file with
// raw SQLite, two autocommit statements on a connection with the pool's
// settings, and answers with the server's answer byte for byte. The
// difference is what the tool's routing, argument reading, the run's lease
// and commit, the data layer and its blocking pool add to the storage work
// itself. Iterations alternate one of each; counters p50/p99 of both and
// their ratios. Figures come from the release build:
//   build/release/bench/team_send_bench
// Skipped (exit status 0, reason printed) when node or the SDK is missing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_scratch.h"
#include "frame_echo_server.h"
#include "latency.h"
#include "pellixcore_server.h"
#include "raw_sqlite.h"
#include "smoke.h"
#include "support/frame_client.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using SendBenchClock = std::chrono::steady_clock;
using SendBenchJson = nlohmann::json;

constexpr const char* kSendBenchText = "please build the parser next";

[[noreturn]] void send_bench_fail(const std::string& what) {
  std::fprintf(stderr, "team_send_bench: %s\n", what.c_str());
  std::abort();
}

// Every prompt streams one chunk, then waits for session/cancel.
SendBenchJson send_bench_script() {
  const auto respond = [](SendBenchJson result) {
    return SendBenchJson::array({{{"step", "respond"}, {"result", std::move(result)}}});
  };
  return {
      {"methods",
       {{"initialize", respond({{"protocolVersion", 1},
                                {"agentCapabilities", {{"loadSession", true}}},
                                {"authMethods", SendBenchJson::array()}})},
        {"session/new", respond({{"sessionId", "sess-1"}})},
        {"session/prompt",
         {{"default", SendBenchJson::array(
                          {{{"step", "chunks"}, {"count", 1}, {"text", "working "}},
                           {{"step", "wait_for"}, {"method", "session/cancel"}},
                           {{"step", "respond"}, {"result", {{"stopReason", "cancelled"}}}}})}}}}}};
}

// The team endpoint an agent was started with (the env of the team server
// entry of its session/new).
struct SendBenchStart {
  std::string slot_id;
  std::uint16_t port = 0;
  std::string token;
};

std::map<std::string, SendBenchStart> send_bench_starts(
    const quroui::testkit::ScriptedAgent& agent) {
  std::map<std::string, SendBenchStart> by_slot;
  for (const auto& message : agent.received("session/new")) {
    for (const auto& server : message["params"].value("mcpServers", SendBenchJson::array())) {
      std::map<std::string, std::string> env;
      for (const auto& var : server.value("env", SendBenchJson::array())) {
        env[var.value("name", "")] = var.value("value", "");
      }
      if (!env.contains("TEAM_AGENT_SLOT_ID")) continue;
      const std::string slot = env["TEAM_AGENT_SLOT_ID"];
      by_slot[slot] = {.slot_id = slot,
                       .port = static_cast<std::uint16_t>(std::stoi(env["TEAM_MCP_PORT"])),
                       .token = env["TEAM_MCP_TOKEN"]};
    }
  }
  return by_slot;
}

void send_bench_wait(const std::function<bool()>& done, const char* what) {
  const auto deadline = SendBenchClock::now() + 60s;
  while (!done()) {
    if (SendBenchClock::now() > deadline) send_bench_fail(std::string("never saw ") + what);
    std::this_thread::sleep_for(20ms);
  }
}

// The binary with a lead and a teammate whose run is open and whose
// teammate is busy; the lead's authenticated connection.
class SendBenchTeam {
 public:
  SendBenchTeam()
      : scratch_("team_send_bench", send_bench_script(), "gemini"),
        server_(PELLIXCORE_BINARY,
                quroui::testkit::ServerProcess::local_arguments(
                    scratch_.data, {"--managed-resources-mode", "bundled"}),
                "team_send_bench") {
    send_bench_wait([&] { return server_.request("GET", "/api/teams").status == 200; },
                    "the team routes");
    const auto agent = [](const char* name, const char* role) {
      return SendBenchJson{{"name", name}, {"role", role}, {"backend", "gemini"}, {"model", "m"}};
    };
    const SendBenchJson team =
        data_of(post("/api/teams", {{"name", "Bench"},
                                    {"agents", SendBenchJson::array({agent("Lead", "lead"),
                                                                     agent("Mate", "teammate")})}}),
                201);
    team_id_ = team.value("id", "");
    lead_ = team["agents"][0].value("slot_id", "");
    mate_ = team["agents"][1].value("slot_id", "");
    mate_conversation_ = team["agents"][1].value("conversation_id", "");
    const auto& log = *scratch_.agent;
    send_bench_wait([&] { return send_bench_starts(log).contains(mate_); }, "the teammate start");
    // The user's message opens the run; the lead's turn holds it open.
    data_of(post("/api/teams/" + team_id_ + "/messages", {{"content", "plan"}}), 200);
    send_bench_wait([&] { return send_bench_starts(log).contains(lead_); }, "the lead start");
    const SendBenchStart lead = send_bench_starts(log).at(lead_);
    lead_client_.emplace(lead.port);
    if (!lead_client_->call(1, "initialize",
                            SendBenchJson{{"slot_id", lead_}, {"auth_token", lead.token}}.dump())) {
      send_bench_fail("initialize");
    }
    // The first message starts the teammate's turn, which then holds.
    (void)send();
    send_bench_wait(
        [&] {
          for (const auto& text : log.prompt_texts()) {
            if (text.find(kSendBenchText) != std::string::npos) return true;
          }
          return false;
        },
        "the teammate's prompt");
  }

  // One call, its answer; anything but a queued delivery ends the run.
  std::string send() {
    ++next_id_;
    if (!lead_client_->send_json(call_text())) send_bench_fail("send");
    auto answer = lead_client_->read_frame(10s);
    if (!answer || answer->find(R"(\"status\":\"queued\")") == std::string::npos) {
      send_bench_fail("send answer: " + answer.value_or("none"));
    }
    return *answer;
  }
  // The frame of the last call.
  std::string call_text() const {
    return SendBenchJson{{"jsonrpc", "2.0"},
                         {"id", next_id_},
                         {"method", "tools/call"},
                         {"params",
                          {{"name", "team_send_message"},
                           {"arguments", {{"to", "Mate"}, {"message", kSendBenchText}}}}}}
        .dump();
  }

  std::filesystem::path database() const { return scratch_.data / "pellix-backend.db"; }
  const std::string& team_id() const { return team_id_; }
  const std::string& mate_conversation() const { return mate_conversation_; }

 private:
  quroui::testkit::HttpResult post(const std::string& target, const SendBenchJson& body) {
    return server_.request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
  SendBenchJson data_of(const quroui::testkit::HttpResult& r, int status) {
    if (r.status != status) server_.fail(fmt::format("answer {}: {}", r.status, r.body));
    return SendBenchJson::parse(r.body, nullptr, false)["data"];
  }

  bench::AgentScratch scratch_;
  bench::PellixcoreServer server_;
  std::string team_id_, lead_, mate_, mate_conversation_;
  std::optional<support::FrameClient> lead_client_;
  std::uint64_t next_id_ = 1;
};

// The two rows the server stored for one message, inserted again by hand
// under new ids: the mailbox row and its projection.
class RawSendRows {
 public:
  RawSendRows(const std::filesystem::path& db, const std::string& team_id,
              const std::string& conversation_id)
      : raw_(db),
        team_id_(team_id),
        conversation_id_(conversation_id),
        insert_mail_(raw_.get(),
                     "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, "
                     "content, summary, files, read, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, 0, ?)"),
        insert_message_(
            raw_.get(),
            "INSERT INTO messages (id, conversation_id, msg_id, type, content, "
            "position, status, hidden, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)") {
    bench::Statement mail(raw_.get(),
                          "SELECT to_agent_id, from_agent_id, type, content FROM mailbox "
                          "WHERE team_id = ? ORDER BY created_at DESC LIMIT 1");
    if (!mail.bind(std::string_view(team_id_)).row()) bench::sqlite_failure("no mailbox row");
    to_ = mail.text(0);
    from_ = mail.text(1);
    mail_type_ = mail.text(2);
    mail_content_ = mail.text(3);
    mail.reset();
    bench::Statement message(raw_.get(),
                             "SELECT type, content, position, status FROM messages "
                             "WHERE conversation_id = ? AND msg_id LIKE 'team:%' "
                             "ORDER BY created_at DESC LIMIT 1");
    if (!message.bind(std::string_view(conversation_id_)).row()) {
      bench::sqlite_failure("no projected row");
    }
    message_type_ = message.text(0);
    message_content_ = message.text(1);
    position_ = message.text(2);
    status_ = message.text(3);
    message.reset();
  }

  void insert() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string mail_id = fmt::format("bench-mail-{:026}", ++n_);
    const std::string message_id = fmt::format("bench-msg-{:027}", n_);
    const std::string msg_id =
        fmt::format("team:{}:mailbox:{}:conversation:{}", team_id_, mail_id, conversation_id_);
    insert_mail_
        .bind(std::string_view(mail_id), std::string_view(team_id_), std::string_view(to_),
              std::string_view(from_), std::string_view(mail_type_),
              std::string_view(mail_content_), now)
        .row();
    insert_message_
        .bind(std::string_view(message_id), std::string_view(conversation_id_),
              std::string_view(msg_id), std::string_view(message_type_),
              std::string_view(message_content_), std::string_view(position_),
              std::string_view(status_), now)
        .row();
  }

 private:
  bench::RawConnection raw_;
  std::string team_id_, conversation_id_;
  std::string to_, from_, mail_type_, mail_content_;
  std::string message_type_, message_content_, position_, status_;
  bench::Statement insert_mail_, insert_message_;
  std::uint64_t n_ = 0;
};

void BM_TeamSendMessage(benchmark::State& state) {
  SendBenchTeam team;
  for (int i = 0; i < (bench::smoke_mode() ? 1 : 20); ++i) (void)team.send();
  const std::string answer = team.send();
  RawSendRows rows(team.database(), team.team_id(), team.mate_conversation());
  bench::FrameEchoServer bare(
      support::FrameClient::header(static_cast<std::uint32_t>(answer.size())) + answer,
      [&rows] { rows.insert(); });
  support::FrameClient baseline(bare.port());

  std::vector<double> ours_us, bare_us;
  for (auto _ : state) {
    const auto t0 = SendBenchClock::now();
    (void)team.send();
    const auto t1 = SendBenchClock::now();
    if (!baseline.send_json(team.call_text())) send_bench_fail("baseline send");
    const auto echoed = baseline.read_frame(10s);
    const auto t2 = SendBenchClock::now();
    if (!echoed) send_bench_fail("baseline answer");
    ours_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  bench::report_against_baseline(state, std::move(ours_us), std::move(bare_us));
}
BENCHMARK(BM_TeamSendMessage)->Iterations(bench::iterations(2'000))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (auto why = quroui::testkit::scripted_agent_unavailable()) {
    std::printf("team_send_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
