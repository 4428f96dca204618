// The agent event relay's hot path: building an AgentStreamEvent, handing a
// copy to each subscriber of the agent's channel, and writing it as text.
// Baselines, measured in the same run: the same payloads held inline in a
// plain variant (every copy deep), and the text made by dumping the event's
// JSON value.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>
#include <vector>

#include "quroui_ai_agent/protocol/events/stream_event.h"
#include "ratio_reporter.h"

namespace {

namespace events = quroui::ai_agent::events;
using events::AgentStreamEvent;
using events::EventType;

constexpr int kSubscribers = 3;

// A typical streamed chunk: longer than the small-string buffer.
const std::string kChunk = "The parser now reports the line and column of every error, ";

events::AcpToolCallEventData make_tool_call() {
  events::AcpToolCallEventData data;
  data.session_id = "0b6c1f0e-5d8a-4a51-9b7e-3f2f3c1d9a77";
  auto& u = data.update;
  u.session_update = events::AcpToolCallSessionUpdateKind::ToolCallUpdate;
  u.tool_call_id = "call_7f3a9c2e41";
  u.status = events::AcpToolCallStatus::Completed;
  u.title = "Edit src/parse.cpp";
  u.kind = events::AcpToolCallKind::Edit;
  u.raw_input = {{"path", "src/parse.cpp"},
                 {"old_string", "return {};"},
                 {"new_string", "return std::unexpected(error);"}};
  u.raw_output = {{"status", "completed"}, {"lines_changed", 12}};
  u.content = std::vector<events::AcpToolCallContentItem>{
      events::AcpToolCallDiff{"src/parse.cpp", std::string(600, 'o'), std::string(640, 'n')}};
  u.locations = std::vector<events::AcpToolCallLocationItem>{{"src/parse.cpp"}};
  return data;
}

// The naive event: every payload inline, so each copy copies it all.
using DeepEvent = std::variant<events::ContentData, events::AcpToolCallEventData>;

template <class Event, class Make>
void fan_out(benchmark::State& state, Make make) {
  std::vector<Event> inboxes;
  inboxes.reserve(kSubscribers);
  for (auto _ : state) {
    Event event = make();
    for (int i = 0; i < kSubscribers; ++i) inboxes.push_back(event);
    benchmark::DoNotOptimize(inboxes.data());
    inboxes.clear();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ContentFanOut(benchmark::State& state) {
  fan_out<AgentStreamEvent>(state, [] { return AgentStreamEvent::content(kChunk); });
}
BENCHMARK(BM_ContentFanOut);

void BM_Baseline_ContentFanOutDeep(benchmark::State& state) {
  fan_out<DeepEvent>(state, [] { return DeepEvent(events::ContentData{kChunk}); });
}
BENCHMARK(BM_Baseline_ContentFanOutDeep);

void BM_ToolCallFanOut(benchmark::State& state) {
  const auto data = make_tool_call();
  fan_out<AgentStreamEvent>(state,
                            [&] { return AgentStreamEvent::make<EventType::AcpToolCall>(data); });
}
BENCHMARK(BM_ToolCallFanOut);

void BM_Baseline_ToolCallFanOutDeep(benchmark::State& state) {
  const auto data = make_tool_call();
  fan_out<DeepEvent>(state, [&] { return DeepEvent(data); });
}
BENCHMARK(BM_Baseline_ToolCallFanOutDeep);

// Writes `event` as text with `write`, once per iteration.
template <class Write>
void write_text(benchmark::State& state, const AgentStreamEvent& event, Write write) {
  for (auto _ : state) {
    std::string text = write(event);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
std::string ours(const AgentStreamEvent& event) { return event.to_json(); }
std::string value_dump(const AgentStreamEvent& event) { return event.to_value().dump(); }

void BM_ContentToJson(benchmark::State& state) {
  write_text(state, AgentStreamEvent::content(kChunk), ours);
}
BENCHMARK(BM_ContentToJson);

void BM_Baseline_ContentValueDump(benchmark::State& state) {
  write_text(state, AgentStreamEvent::content(kChunk), value_dump);
}
BENCHMARK(BM_Baseline_ContentValueDump);

void BM_ToolCallToJson(benchmark::State& state) {
  write_text(state, AgentStreamEvent::make<EventType::AcpToolCall>(make_tool_call()), ours);
}
BENCHMARK(BM_ToolCallToJson);

void BM_Baseline_ToolCallValueDump(benchmark::State& state) {
  write_text(state, AgentStreamEvent::make<EventType::AcpToolCall>(make_tool_call()), value_dump);
}
BENCHMARK(BM_Baseline_ToolCallValueDump);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& reporter) {
    std::printf("events per second against the baseline of the same run:\n");
    reporter.print_ratio("BM_ContentFanOut", "BM_Baseline_ContentFanOutDeep", "items_per_second",
                         "events/s");
    reporter.print_ratio("BM_ToolCallFanOut", "BM_Baseline_ToolCallFanOutDeep", "items_per_second",
                         "events/s");
    reporter.print_ratio("BM_ContentToJson", "BM_Baseline_ContentValueDump", "items_per_second",
                         "events/s");
    reporter.print_ratio("BM_ToolCallToJson", "BM_Baseline_ToolCallValueDump", "items_per_second",
                         "events/s");
  });
}
