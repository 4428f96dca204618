// What the engine's turn loop costs per tool call, against the same tool's
// `execute` called directly, in the same run.
//
// An in-process provider answers from memory: a tool call to Read (a small
// file), then, once the result is in, a final text. One `run` is therefore
// one tool call plus two streamed replies; the history is cut back to its
// starting length after each turn, so every turn sees 10 or 1,000 messages.
// The session variants save after every iteration into a temporary
// directory, which gives the share of a turn spent saving.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/logging.h"
#include "base/queue.h"
#include "quro_agent/engine.h"
#include "quro_tools/read.h"
#include "ratio_reporter.h"
#include "support/temp_dir.h"

namespace {

using namespace quro;

class MemoryProvider final : public providers::LlmProvider {
 public:
  explicit MemoryProvider(std::string path) : path_(std::move(path)) {}

  base::Task<std::expected<providers::EventReceiver, providers::ProviderError>> stream(
      const types::LlmRequest& request) const override {
    auto [tx, rx] = base::bounded_queue<types::LlmEvent>(4);
    const auto& last = request.messages.back();
    const bool answered = !last.content.empty() &&
                          std::holds_alternative<types::ToolResultBlock>(last.content.front());
    if (answered) {
      (void)tx.try_send(types::llm_event::TextDelta{"The file says hello."});
      (void)tx.try_send(types::llm_event::Done{{1200, 20, 0, 0}, types::StopReason::EndTurn});
    } else {
      (void)tx.try_send(types::llm_event::ToolCall{"call", "Read", base::Json{{"file_path", path_}},
                                                   std::nullopt});
      (void)tx.try_send(types::llm_event::Done{{1000, 30, 0, 0}, types::StopReason::ToolUse});
    }
    co_return std::move(rx);
  }

 private:
  std::string path_;
};

struct Workspace {
  quroui::testkit::TempDir dir{"turn-bench"};
  std::string file = (dir.path() / "note.txt").string();
  Workspace() { std::ofstream(file) << "hello\nworld\n"; }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

template <class T>
T run_on(boost::asio::io_context& io, base::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

agent::AgentEngine make_engine(std::size_t history, bool sessions,
                               const std::filesystem::path& dir) {
  config::Config config;
  config.model = "m";
  config.tools.auto_approve = true;
  config.session.enabled = sessions;
  config.session.directory = (dir / "sessions").string();
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<tools::ReadTool>(workspace().dir.path(), nullptr));
  auto engine = agent::AgentEngine::new_with_provider(
      std::make_shared<MemoryProvider>(workspace().file), std::move(config), std::move(registry),
      std::make_shared<agent::NullSink>(), workspace().dir.path());
  for (std::size_t i = 0; i < history; ++i) {
    const auto role = i % 2 == 0 ? types::Role::User : types::Role::Assistant;
    engine.messages.push_back(types::Message::now(
        role, {types::TextBlock{std::string(200, static_cast<char>('a' + i % 26))}}));
  }
  return engine;
}

void BM_TurnPerToolCall(benchmark::State& state) {
  const auto history = static_cast<std::size_t>(state.range(0));
  const bool sessions = state.range(1) != 0;
  quroui::testkit::TempDir dir{"turn-bench-sessions"};
  boost::asio::io_context io;
  agent::AgentEngine engine = make_engine(history, sessions, dir.path());
  if (sessions) {
    auto started = run_on(io, engine.init_session("bench", dir.path().string()));
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto result = run_on(io, engine.run("read the note", "msg"));
    if (!result || result->turns != 2) {
      state.SkipWithError("the turn did not run one tool call");
      return;
    }
    engine.messages.resize(history);
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ToolExecuteDirect(benchmark::State& state) {
  boost::asio::io_context io;
  tools::ReadTool tool(workspace().dir.path(), nullptr);
  const base::Json input{{"file_path", workspace().file}};
  for (auto _ : state) {
    types::ToolResult result = run_on(io, tool.execute(input));
    if (result.is_error) {
      state.SkipWithError(result.content.c_str());
      return;
    }
    benchmark::DoNotOptimize(result.content.data());
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ToolExecuteDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TurnPerToolCall)
    ->ArgsProduct({{10, 1000}, {0, 1}})
    ->ArgNames({"history", "sessions"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void print_ratios(const bench::RatioReporter& reporter) {
  const std::string direct = "BM_ToolExecuteDirect/real_time";
  std::printf("Turn loop per tool call against Read's execute called directly:\n");
  for (const char* history : {"10", "1000"}) {
    const std::string without =
        std::string("BM_TurnPerToolCall/history:") + history + "/sessions:0/real_time";
    const std::string with =
        std::string("BM_TurnPerToolCall/history:") + history + "/sessions:1/real_time";
    const auto base_rate = reporter.mean(direct, "calls_per_second");
    const auto plain = reporter.mean(without, "calls_per_second");
    const auto saving = reporter.mean(with, "calls_per_second");
    if (!base_rate || !plain) continue;
    std::printf("history %5s: %8.1f us per call vs %6.1f us direct = %6.1fx", history, 1e6 / *plain,
                1e6 / *base_rate, *base_rate / *plain);
    if (saving) {
      const double t_with = 1e6 / *saving;
      const double t_without = 1e6 / *plain;
      std::printf("; with sessions %8.1f us, saving share %4.1f%%", t_with,
                  100.0 * (t_with - t_without) / t_with);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::log::install({});  // no log output during the runs
  return bench::run_with_ratios(argc, argv, print_ratios);
}
