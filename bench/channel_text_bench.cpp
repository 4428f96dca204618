// What a chat reply costs to show, per streamed edit:
// - the cut of a Telegram reply longer than the 4096-unit limit when the
//   cut falls inside one long grapheme cluster (a letter with 8,000
//   combining marks, 3,000 joined emoji), against the cut of a prose reply
//   of the same size in the same run;
// - the Lark/DingTalk formatter on 1 MB of inline code spans, against the
//   same formatter on 1 MB of prose (and, built from another checkout of
//   the sources, against an older formatter: same binary name, same
//   arguments);
// - the Telegram formatter on 2 MB of short blocks fenced with tildes,
//   against the same blocks fenced with backticks and against prose.
//
//   build/release/bench/channel_text_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "quroui_channel/formatter.h"
#include "quroui_channel/plugins/telegram/helpers.h"
#include "quroui_channel/telegram_html.h"
#include "ratio_reporter.h"

namespace {

using quroui::api_types::PluginType;

std::string ctb_repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Words and punctuation of an agent's prose, `size` bytes of it.
std::string ctb_prose(std::size_t size) {
  static constexpr std::string_view kWords =
      "The build passes now; the failing test read the config before the "
      "fixture wrote it, so the loader saw an empty file. ";
  std::string out;
  while (out.size() < size) out += kWords;
  out.resize(size);
  return out;
}

// The time of one run in microseconds, as a counter the ratios are taken of.
void ctb_time_per_run(benchmark::State& state) {
  state.counters["us_per_run"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

enum CtbReply : int { kMarks, kMarksProse, kJoined, kJoinedProse };

std::string ctb_reply(int which) {
  const std::string marks = "e" + ctb_repeated("\u0301", 8000);
  const std::string joined = ctb_repeated("\U0001F469\u200D", 3000) + "\U0001F469";
  // The cluster begins a little before the cut and runs far past it.
  const std::string before = ctb_prose(3000) + " **done:** ";
  switch (which) {
    case kMarks:
      return before + marks;
    case kMarksProse:
      return ctb_prose(before.size() + marks.size());
    case kJoined:
      return before + joined;
    default:
      return ctb_prose(before.size() + joined.size());
  }
}

void BM_TelegramCut(benchmark::State& state) {
  const std::string html = quroui::channel::markdown_to_telegram_html(ctb_reply(state.range(0)));
  for (auto _ : state) {
    auto cut = quroui::channel::telegram::truncate_message(html, true);
    benchmark::DoNotOptimize(cut);
  }
  ctb_time_per_run(state);
}
BENCHMARK(BM_TelegramCut)
    ->ArgName("reply")
    ->Arg(kMarks)
    ->Arg(kMarksProse)
    ->Arg(kJoined)
    ->Arg(kJoinedProse)
    ->Unit(benchmark::kMicrosecond);

constexpr std::size_t kCtbFormatterSize = std::size_t{1} << 20;

// 1 MB of a reply made of inline code: spans of one and two backticks
// among words, with no "<" anywhere (0), or 1 MB of prose (1).
std::string ctb_formatter_reply(int which) {
  if (which == 1) return ctb_prose(kCtbFormatterSize);
  std::string out;
  while (out.size() < kCtbFormatterSize) out += "call `f(x)` then ``g`h`` and `i` ";
  return out;
}

void BM_LarkFormat(benchmark::State& state) {
  const std::string reply = ctb_formatter_reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = quroui::channel::format_text_for_platform(reply, PluginType::Lark);
    benchmark::DoNotOptimize(out);
  }
  ctb_time_per_run(state);
}
BENCHMARK(BM_LarkFormat)->ArgName("prose")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

constexpr std::size_t kCtbTelegramSize = std::size_t{2} << 20;

enum CtbFences : int { kTildeFences, kBacktickFences, kFenceProse };

// 2 MB of a reply of short fenced blocks between paragraphs, fenced with
// tildes (0) or backticks (1), or 2 MB of prose (2).
std::string ctb_fenced_reply(int which) {
  if (which == kFenceProse) return ctb_prose(kCtbTelegramSize);
  const std::string_view fence = which == kTildeFences ? "~~~" : "```";
  std::string block = "Then run it:\n\n";
  block.append(fence).append("sh\nmake test && ./build/run --fast\n").append(fence).append("\n\n");
  return ctb_repeated(block, kCtbTelegramSize / block.size());
}

void BM_TelegramFormat(benchmark::State& state) {
  const std::string reply = ctb_fenced_reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = quroui::channel::format_text_for_platform(reply, PluginType::Telegram);
    benchmark::DoNotOptimize(out);
  }
  ctb_time_per_run(state);
}
BENCHMARK(BM_TelegramFormat)
    ->ArgName("fences")
    ->Arg(kTildeFences)
    ->Arg(kBacktickFences)
    ->Arg(kFenceProse)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    std::printf("time of a cut inside a long cluster against a prose reply of the same size:\n");
    r.print_ratio("BM_TelegramCut/reply:0", "BM_TelegramCut/reply:1", "us_per_run", "us");
    r.print_ratio("BM_TelegramCut/reply:2", "BM_TelegramCut/reply:3", "us_per_run", "us");
    std::printf("time of the formatter on code spans against prose:\n");
    r.print_ratio("BM_LarkFormat/prose:0", "BM_LarkFormat/prose:1", "us_per_run", "us");
    std::printf("time of the Telegram formatter on tilde fences against backtick fences and "
                "prose:\n");
    r.print_ratio("BM_TelegramFormat/fences:0", "BM_TelegramFormat/fences:1", "us_per_run", "us");
    r.print_ratio("BM_TelegramFormat/fences:0", "BM_TelegramFormat/fences:2", "us_per_run", "us");
  });
}
