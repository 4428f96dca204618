// One long turn of an ACP agent through AcpAgentManager, with everything
// that runs beside a conversation's agent in the server: the session event
// tracker on the update copies, the permission router, the catalogue
// forwarder on a lossy subscription (its reports drained as the registry
// does) and one lossless subscriber that reads every event, as the UI relay
// does. The agent is acp_stub_agent, which answers each prompt with
// kChunks agent_message_chunk lines written as fast as its stdout pipe takes
// them, then the prompt's response.
//
// Baseline, measured in the same run: the same stub process answering the
// same prompt, its stdout read on the same io_context by a plain Asio stream
// descriptor and cut into lines by `base::LineDecoder` (the raw reader of
// acp_relay_bench), each line "received" where it is cut.
//
// Argument: the io_context's threads (1, 2). Every chunk's text carries the
// monotonic time the stub wrote it; latency runs from there to the chunk's
// receipt (the content event at the subscriber, the cut line in the
// baseline). Under a turn written at full speed it is mostly the time the
// chunk waits in the pipe and the queues behind the ones ahead of it. After
// the runs the ratios to the baseline are printed (events/s and p99).
//
// BM_FirstTurn/skills:N: a new conversation's first turn (its session
// opened, the skills it enables looked up through the server's skill
// lister, one chunk answered), each on a fresh agent, with N custom skills
// in the user's skills folder and three of them enabled. The lister is one
// for the whole run, as in the server; its first lookup, which reads every
// skill, is taken untimed (counter cold_turn_us) before the timed turns
// (turn_us, their mean). Printed after the runs: 10,000 skills against none.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp_readers.h"
#include "base/queue.h"
#include "io_runner.h"
#include "latency.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/capability/skill_manager/fake_skill_lister.h"
#include "quroui_ai_agent/capability/skill_manager/skill_manager.h"
#include "quroui_ai_agent/factory/acp_session_params.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/catalog_forwarder.h"
#include "quroui_ai_agent/registry/catalog_sender.h"
#include "quroui_app/skill_lister.h"
#include "quroui_extension/skill_store.h"
#include "ratio_reporter.h"
#include "server_log.h"
#include "stamped_chunks.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace ai = quroui::ai_agent;
namespace events = quroui::ai_agent::events;

constexpr int kChunks = 2000;  // chunk lines per turn

// What the benchmark thread and the receiving side of one run share.
struct Tally {
  std::atomic<int> turns_ended{0};
  int chunks_this_turn = 0;
  std::vector<double> latency_us;  // every chunk of every turn

  // Receiving side, one task at a time.
  void chunk(std::int64_t written_ns) {
    latency_us.push_back(static_cast<double>(bench::monotonic_ns() - written_ns) / 1000.0);
    ++chunks_this_turn;
  }
  void turn_ended() {
    turns_ended.fetch_add(1, std::memory_order_release);
    turns_ended.notify_all();
  }
};

// Runs the iterations: `start_turn()` starts one turn (false: it could not)
// and the turn counts once the receiving side saw its end; then reports.
template <class StartTurn>
void run_turns(benchmark::State& state, Tally& tally, StartTurn&& start_turn) {
  for (auto _ : state) {
    const int ended = tally.turns_ended.load(std::memory_order_acquire);
    tally.chunks_this_turn = 0;
    if (!start_turn()) {
      state.SkipWithError("the turn could not be started");
      break;
    }
    for (int now = ended; now == ended; now = tally.turns_ended.load(std::memory_order_acquire)) {
      tally.turns_ended.wait(now, std::memory_order_acquire);
    }
    if (tally.chunks_this_turn != kChunks) {
      state.SkipWithError(
          fmt::format("{} of {} chunks arrived", tally.chunks_this_turn, kChunks).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  const bench::Percentiles p = bench::percentiles(std::move(tally.latency_us));
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
}

// The stub agent, streaming kChunks chunks per prompt, in `root`.
ai::AcpSessionParams stub_params(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "workspace");
  std::filesystem::create_directories(root / "data");
  ai::AcpSessionParams params;
  params.conversation_id = "bench-conv";
  params.workspace = (root / "workspace").string();
  params.agent.id = "stub";
  params.agent.name = "Stub";
  params.agent.backend = "stub";
  params.command.program = ACP_STUB_AGENT;
  params.command.args = {std::to_string(kChunks)};
  params.command.cwd = params.workspace;
  params.data_dir = root / "data";
  return params;
}

// ---- the agent manager ----

// What the UI relay's part (the lossless subscriber) does with an event.
void count_event(const events::AgentStreamEvent& event, Tally& tally) {
  if (const auto* content = event.get_if<events::EventType::Content>()) {
    if (const std::int64_t written = bench::stamp_of(content->content); written > 0) {
      tally.chunk(written);
    }
  } else if (event.is(events::EventType::Finish) || event.is(events::EventType::Error)) {
    tally.turn_ended();
  }
}

void BM_AgentTurn(benchmark::State& state) {
  quroui::testkit::TempDir dir("acp_agent_turn_bench");
  auto params = std::make_shared<const ai::AcpSessionParams>(stub_params(dir.path()));
  Tally tally;
  bench::IoRunner runner(static_cast<int>(state.range(0)));
  const asio::any_io_executor ex = runner.io().get_executor();

  // The registry's end of the catalogue channel, and the session sync
  // service's end of the session-event channel, both read as they are.
  auto [catalog_sender, catalog_reports] = ai::make_catalog_channel();
  asio::co_spawn(ex, bench::drain_queue(std::move(catalog_reports)), asio::detached);
  ai::SessionEventAttach attach_sync = [ex](ai::SessionEventReceiver rx) {
    asio::co_spawn(ex, bench::drain_queue(std::move(rx)), asio::detached);
  };

  auto no_skills = ai::AcpSkillManager::make(
      std::make_shared<ai::testing::FakeSkillLister>(std::vector<ai::SkillDefinition>{}));
  auto started =
      asio::co_spawn(
          ex, ai::AcpAgentManager::create(params, std::move(no_skills), std::move(attach_sync)),
          asio::use_future)
          .get();
  if (!started) {
    state.SkipWithError(started.error().to_string().c_str());
    return;
  }
  std::shared_ptr<ai::AcpAgentManager> agent = started->manager;
  asio::co_spawn(ex,
                 ai::start_session_event_tracker(agent->core(), std::move(started->notifications)),
                 asio::detached);
  agent->start_permission_handler();
  ai::CatalogForwarder::spawn(ex, params->agent.id, agent->subscribe(base::Delivery::Lossy),
                              std::move(catalog_sender));
  asio::co_spawn(ex,
                 bench::read_events(agent->subscribe(base::Delivery::Lossless),
                                    [&tally](const events::AgentStreamEvent& event) {
                                      count_event(event, tally);
                                    }),
                 asio::detached);

  auto warm = asio::co_spawn(ex, agent->warmup_session(), asio::use_future).get();
  if (!warm) {
    state.SkipWithError(warm.error().to_string().c_str());
  } else {
    int turn = 0;
    run_turns(state, tally, [&] {
      ai::SendMessageData data;
      data.content = "go";
      data.msg_id = fmt::format("m{}", ++turn);
      return asio::co_spawn(ex, agent->send_message(std::move(data)), asio::use_future)
          .get()
          .has_value();
    });
  }

  asio::co_spawn(ex, agent->kill_and_wait(std::nullopt), asio::use_future).get();
  started->manager.reset();
  agent.reset();
  runner.stop();
}

// ---- a new conversation's first turn ----

constexpr int kManySkills = 10000;

void write_custom_skills(const std::filesystem::path& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("skill-{:05}", i);
    std::filesystem::create_directories(dir / name);
    std::ofstream(dir / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: Does task " << i << " well\n---\nbody\n";
  }
}

// Whether an event ends the turn.
bool ends_turn(const events::AgentStreamEvent& event) {
  return event.is(events::EventType::Finish) || event.is(events::EventType::Error);
}

// One first turn on a fresh agent: its time, or none when it failed.
std::optional<std::chrono::nanoseconds> first_turn(
    const asio::any_io_executor& ex, std::filesystem::path root, int conversation,
    const std::shared_ptr<ai::AcpSkillManager>& skills, std::string& error) {
  ai::AcpSessionParams base = stub_params(root);
  base.conversation_id = fmt::format("first-turn-{}", conversation);
  base.command.args = {"1"};
  base.extra.skills = {"skill-00007", "skill-05000", "skill-09999"};
  auto params = std::make_shared<const ai::AcpSessionParams>(std::move(base));
  ai::SessionEventAttach attach_sync = [ex](ai::SessionEventReceiver rx) {
    asio::co_spawn(ex, bench::drain_queue(std::move(rx)), asio::detached);
  };
  auto started =
      asio::co_spawn(ex, ai::AcpAgentManager::create(params, skills, std::move(attach_sync)),
                     asio::use_future)
          .get();
  if (!started) {
    error = started.error().to_string();
    return std::nullopt;
  }
  std::shared_ptr<ai::AcpAgentManager> agent = started->manager;
  asio::co_spawn(ex, bench::drain_queue(std::move(started->notifications)), asio::detached);
  // Shared with the reader, which may outlive this turn.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex,
                 bench::read_events(agent->subscribe(base::Delivery::Lossless),
                                    [ended](const events::AgentStreamEvent& event) {
                                      if (!ends_turn(event)) return;
                                      ended->store(true, std::memory_order_release);
                                      ended->notify_all();
                                    }),
                 asio::detached);

  const auto start = std::chrono::steady_clock::now();
  ai::SendMessageData data;
  data.content = "go";
  data.msg_id = "m1";
  const bool sent =
      asio::co_spawn(ex, agent->send_message(std::move(data)), asio::use_future).get().has_value();
  if (sent) ended->wait(false, std::memory_order_acquire);
  const auto took = std::chrono::steady_clock::now() - start;
  asio::co_spawn(ex, agent->kill_and_wait(std::nullopt), asio::use_future).get();
  if (!sent) {
    error = "the first turn could not be started";
    return std::nullopt;
  }
  return took;
}

void BM_FirstTurn(benchmark::State& state) {
  quroui::testkit::TempDir dir("acp_first_turn_bench");
  const int count = static_cast<int>(state.range(0));
  const auto paths =
      quroui::extension::resolve_skill_paths(dir.path() / "app", dir.path() / "data");
  write_custom_skills(paths.user_skills_dir, count);
  auto skills = ai::AcpSkillManager::make(quroui::app::make_listing_skill_lister(paths));
  bench::IoRunner runner(2);
  const asio::any_io_executor ex = runner.io().get_executor();

  std::string error;
  int conversation = 0;
  const auto cold = first_turn(ex, dir.path(), ++conversation, skills, error);
  if (!cold) {
    state.SkipWithError(error.c_str());
    return;
  }
  double total_us = 0;
  for (auto _ : state) {
    const auto took = first_turn(ex, dir.path(), ++conversation, skills, error);
    if (!took) {
      state.SkipWithError(error.c_str());
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(*took).count();
    state.SetIterationTime(us / 1e6);
    total_us += us;
  }
  // The lookup found what it was asked for (none among no skills).
  const auto found = asio::co_spawn(ex, skills->cached_skills(), asio::use_future).get();
  if (found.size() != (count > 0 ? 3u : 0u)) {
    state.SkipWithError(fmt::format("{} enabled skills found", found.size()).c_str());
  }
  state.counters["cold_turn_us"] = std::chrono::duration<double, std::micro>(*cold).count();
  if (state.iterations() > 0) state.counters["turn_us"] = total_us / state.iterations();
  runner.stop();
}

// ---- the baseline: read and cut into lines ----

// What the baseline does where a line is cut.
void count_raw_line(std::string_view line, Tally& tally) {
  if (const std::int64_t written = bench::stamp_of(line); written > 0) {
    tally.chunk(written);
  } else if (line.find("\"stopReason\"") != std::string_view::npos) {
    tally.turn_ended();
  }
}

// Writes all of `bytes` into the blocking descriptor `fd`.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string request_line(int id, std::string_view method, std::string_view params) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})"
                     "\n",
                     id, method, params);
}

void BM_Baseline_RawTurn(benchmark::State& state) {
  quroui::testkit::TempDir dir("acp_agent_turn_bench");
  const ai::AcpSessionParams params = stub_params(dir.path());
  Tally tally;
  bench::IoRunner runner(static_cast<int>(state.range(0)));

  auto spawned = asio::co_spawn(runner.io(),
                                ai::CliAgentProcess::spawn_for_sdk(params.command, params.data_dir),
                                asio::use_future)
                     .get();
  if (!spawned) {
    state.SkipWithError(spawned.error().to_string().c_str());
    return;
  }
  std::shared_ptr<ai::CliAgentProcess> process = *spawned;
  auto stdio = process->take_stdio();
  if (!stdio) {
    state.SkipWithError("the stub's pipes were taken");
    return;
  }
  const int to_agent = stdio->stdin_pipe.release();
  ::fcntl(to_agent, F_SETFL, ::fcntl(to_agent, F_GETFL) & ~O_NONBLOCK);
  asio::posix::stream_descriptor from_agent(runner.io(), stdio->stdout_pipe.release());
  asio::co_spawn(runner.io(),
                 bench::read_raw_lines(
                     from_agent, [&tally](std::string_view line) { count_raw_line(line, tally); }),
                 asio::detached);

  // The handshake, answered before any prompt (the stub answers in order).
  const bool ready =
      write_all(to_agent, request_line(1, "initialize", R"({"protocolVersion":1})")) &&
      write_all(to_agent, request_line(2, "session/new", R"({"cwd":"/","mcpServers":[]})"));
  if (!ready) {
    state.SkipWithError("the stub's input is closed");
  } else {
    int id = 2;
    run_turns(state, tally, [&] {
      return write_all(
          to_agent,
          request_line(++id, "session/prompt",
                       R"({"sessionId":"stub-1","prompt":[{"type":"text","text":"go"}]})"));
    });
  }

  // The stub ends at the end of its input, and the reader at the end of
  // the stub's output.
  ::close(to_agent);
  asio::co_spawn(runner.io(), process->wait_for_exit(), asio::use_future).get();
  process.reset();
  runner.stop();
}

// A fixed number of turns per run: every run starts and stops an agent
// process (a stop takes its grace period), which Google Benchmark's search
// for an iteration count would repeat for each try. A smoke run (a minimum
// time below 0.1 s on the command line) takes one turn.
int turns_for(int argc, char** argv) {
  constexpr std::string_view kMinTime = "--benchmark_min_time=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kMinTime) && std::strtod(argv[i] + kMinTime.size(), nullptr) < 0.1) {
      return 1;
    }
  }
  return 16;
}

void register_runs(int turns) {
  for (const auto& [name, run] : {std::pair{"BM_AgentTurn", &BM_AgentTurn},
                                  std::pair{"BM_Baseline_RawTurn", &BM_Baseline_RawTurn}}) {
    auto* b = benchmark::RegisterBenchmark(name, run);
    b->ArgNames({"threads"});
    for (int threads : {1, 2}) b->Args({threads});
    b->Iterations(turns);
    b->UseRealTime();
  }
  auto* first = benchmark::RegisterBenchmark("BM_FirstTurn", &BM_FirstTurn);
  first->ArgNames({"skills"});
  for (int skills : {0, kManySkills}) first->Args({skills});
  first->Iterations(turns);
  first->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
  bench::log_as_server();
  const int turns = turns_for(argc, argv);
  register_runs(turns);
  return bench::run_with_ratios(argc, argv, [turns](const bench::RatioReporter& reporter) {
    std::printf("agent manager turn against the raw line reader of the same run:\n");
    for (int threads : {1, 2}) {
      const std::string args = fmt::format("threads:{}/iterations:{}/real_time", threads, turns);
      reporter.print_ratio("BM_AgentTurn/" + args, "BM_Baseline_RawTurn/" + args,
                           "items_per_second", "events/s");
      reporter.print_ratio("BM_AgentTurn/" + args, "BM_Baseline_RawTurn/" + args, "p99_us",
                           "p99 us");
    }
    std::printf("a new conversation's first turn with %d custom skills against none:\n",
                kManySkills);
    const std::string first =
        fmt::format("BM_FirstTurn/skills:{}/iterations:{}/manual_time", kManySkills, turns);
    const std::string none = fmt::format("BM_FirstTurn/skills:0/iterations:{}/manual_time", turns);
    reporter.print_ratio(first, none, "turn_us", "us");
    reporter.print_ratio(first, none, "cold_turn_us", "us (cold)");
  });
}
