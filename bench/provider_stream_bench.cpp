// Streamed model answers through the providers' parsers: tokens (text
// deltas) per second when ~10 MB of generated stream arrives in pieces of
// 1 B, 7 B and 64 KiB and a consumer drains every event, against a bare SSE
// line splitter fed the same pieces in the same run. The same runs at a
// quarter of the size show whether the cost per token stays flat as the
// answer grows.
//
// The parsers are driven through the same splitting and parsing code their
// stream readers use, without a network, so the figures are the parser's
// own.
//
//   build/release/bench/provider_stream_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quro_providers/anthropic_shared.h"
#include "quro_providers/openai.h"
#include "ratio_reporter.h"
#include "smoke.h"

namespace {

using quro::providers::LlmEvent;
namespace llm_event = quro::types::llm_event;

// What the consumer kept of the events it drained: the text deltas and
// their bytes.
struct DrainedAnswer {
  std::size_t text_deltas = 0;
  std::size_t text_bytes = 0;
  std::size_t other_events = 0;
};

void drain(std::vector<LlmEvent>& events, DrainedAnswer& answer) {
  for (auto& event : events) {
    if (auto* text = std::get_if<llm_event::TextDelta>(&event)) {
      ++answer.text_deltas;
      answer.text_bytes += text->text.size();
      std::string taken = std::move(text->text);
      benchmark::DoNotOptimize(taken.data());
    } else {
      ++answer.other_events;
    }
  }
  events.clear();
}

// Short model tokens, some of several bytes, some needing JSON escapes.
constexpr std::string_view kStreamTokens[] = {
    "The",           " quick",      " brown",      " fox", "\\n\\n", " jumps",
    " over",         " the",        " lazy",       " dog", ".",      " Gr\u00fc\u00dfe",
    " \u4e16\u754c", " \U0001F389", " \\\"ok\\\"", ","};

// An answer of the Messages API of about `total_bytes`: message_start,
// text deltas, message_delta, message_stop.
std::string anthropic_stream(std::size_t total_bytes) {
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
      "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-test\",\"usage\":"
      "{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (std::size_t i = 0; out.size() < total_bytes; ++i) {
    out +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"";
    out += kStreamTokens[i % std::size(kStreamTokens)];
    out += "\"}}\n\n";
  }
  out +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\"},\"usage\":{\"output_tokens\":4242}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

// The Anthropic path: the decoder process_sse_stream feeds each body piece
// to, its events handed to the consumer as they come.
DrainedAnswer anthropic_parse(std::string_view stream, std::size_t piece) {
  quro::providers::anthropic_shared::SseEventDecoder decoder;
  std::vector<LlmEvent> events;
  DrainedAnswer answer;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    decoder.feed(stream.substr(at, piece));
    while (decoder.next(events)) drain(events, answer);
  }
  return answer;
}

// The baseline: an SSE line splitter that only finds the lines and counts
// the data lines, with the same habit of keeping an offset into its buffer.
DrainedAnswer bare_sse_split(std::string_view stream, std::size_t piece) {
  std::string buffer;
  std::size_t line_start = 0;
  std::size_t scanned = 0;
  DrainedAnswer answer;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (line_start == buffer.size()) {
      buffer.clear();
      line_start = scanned = 0;
    } else if (line_start >= 4096 && line_start * 2 >= buffer.size()) {
      buffer.erase(0, line_start);
      scanned -= line_start;
      line_start = 0;
    }
    buffer.append(stream.substr(at, piece));
    for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos;) {
      const std::string_view line(buffer.data() + line_start, nl - line_start);
      if (line.starts_with("data: ")) {
        ++answer.text_deltas;
        answer.text_bytes += line.size() - 6;
      }
      line_start = scanned = nl + 1;
    }
    scanned = buffer.size();
  }
  return answer;
}

// A chat-completions answer of about `total_bytes`, as vendors stream it:
// the role chunk, one chunk per text token, the finish reason, the usage
// chunk and the terminator.
std::string openai_stream(std::size_t total_bytes) {
  constexpr std::string_view kChunkStart =
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
      "\"model\":\"gpt-test\",\"choices\":[{\"index\":0,\"delta\":";
  std::string out;
  out.append(kChunkStart)
      .append("{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}\n\n");
  for (std::size_t i = 0; out.size() < total_bytes; ++i) {
    out.append(kChunkStart).append("{\"content\":\"");
    out += kStreamTokens[i % std::size(kStreamTokens)];
    out += "\"},\"finish_reason\":null}]}\n\n";
  }
  out.append(kChunkStart).append("{},\"finish_reason\":\"stop\"}]}\n\n");
  out +=
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[],"
      "\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":4242,\"total_tokens\":4252}}\n\n"
      "data: [DONE]\n\n";
  return out;
}

// The OpenAI-compatible path: the line parser process_sse_stream feeds each
// body piece to, its events handed to the consumer as they come.
DrainedAnswer openai_parse(std::string_view stream, std::size_t piece) {
  quro::providers::openai_stream::LineParser parser(/*auto_tool_id=*/false);
  std::vector<LlmEvent> events;
  DrainedAnswer answer;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const bool finished = parser.feed(stream.substr(at, piece), events);
    drain(events, answer);
    if (finished) break;
  }
  return answer;
}

// One provider's parser as the benchmark drives it: its generated stream and
// the function that feeds it piece by piece to a draining consumer.
struct StreamParser {
  const char* name;
  std::string (*make_stream)(std::size_t total_bytes);
  DrainedAnswer (*parse)(std::string_view stream, std::size_t piece);
};

// Each parser benchmarked here. Another provider's parser joins by adding
// its entry (for example the OpenAI-compatible one: {"openai",
// openai_stream, openai_parse}).
const StreamParser kStreamParsers[] = {
    {"anthropic", anthropic_stream, anthropic_parse},
    {"openai", openai_stream, openai_parse},
};

constexpr std::size_t kPieceSizes[] = {1, 7, 64 * 1024};

// Stream sizes in KiB: the full ~10 MB and a quarter of it; tiny in smoke
// mode, where only the paths are checked.
std::vector<std::size_t> stream_kib() {
  if (bench::smoke_mode()) return {16, 64};
  return {2560, 10240};
}

void run_stream(benchmark::State& state, const std::string& stream, std::size_t piece,
                DrainedAnswer (*parse)(std::string_view, std::size_t)) {
  DrainedAnswer answer;
  for (auto _ : state) {
    answer = parse(stream, piece);
    benchmark::DoNotOptimize(answer);
  }
  if (answer.text_deltas == 0) state.SkipWithError("no text deltas came out");
  const double tokens = static_cast<double>(answer.text_deltas);
  state.counters["tokens"] = tokens;
  state.counters["tokens_per_second"] =
      benchmark::Counter(tokens, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}

std::string run_name(const char* kind, const char* parser, std::size_t piece, std::size_t kib) {
  return std::string(kind) + "/" + parser + "/piece:" + std::to_string(piece) +
         "/kib:" + std::to_string(kib);
}

// Streams live as long as the program; the benchmarks refer to them.
std::vector<std::string>& generated_streams() {
  static std::vector<std::string> streams;
  return streams;
}

void register_all() {
  auto& streams = generated_streams();
  streams.reserve(std::size(kStreamParsers) * stream_kib().size());
  for (const auto& parser : kStreamParsers) {
    for (const std::size_t kib : stream_kib()) {
      const std::string& stream = streams.emplace_back(parser.make_stream(kib * 1024));
      for (const std::size_t piece : kPieceSizes) {
        benchmark::RegisterBenchmark(
            run_name("BM_ProviderParse", parser.name, piece, kib).c_str(),
            [&stream, piece, parse = parser.parse](benchmark::State& state) {
              run_stream(state, stream, piece, parse);
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(run_name("BM_BareSseSplit", parser.name, piece, kib).c_str(),
                                     [&stream, piece](benchmark::State& state) {
                                       run_stream(state, stream, piece, bare_sse_split);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
}

void print_ratios(const bench::RatioReporter& reporter) {
  const auto kibs = stream_kib();
  std::printf("Parser against the bare splitter (tokens per second):\n");
  for (const auto& parser : kStreamParsers) {
    for (const std::size_t kib : kibs) {
      for (const std::size_t piece : kPieceSizes) {
        reporter.print_ratio(run_name("BM_ProviderParse", parser.name, piece, kib) + "/real_time",
                             run_name("BM_BareSseSplit", parser.name, piece, kib) + "/real_time",
                             "tokens_per_second", "tokens/s");
      }
    }
  }
  std::printf("\nLarge stream against a quarter of it (flat: about 1.00x):\n");
  for (const auto& parser : kStreamParsers) {
    for (const std::size_t piece : kPieceSizes) {
      reporter.print_ratio(
          run_name("BM_ProviderParse", parser.name, piece, kibs.back()) + "/real_time",
          run_name("BM_ProviderParse", parser.name, piece, kibs.front()) + "/real_time",
          "tokens_per_second", "tokens/s");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return bench::run_with_ratios(argc, argv, print_ratios);
}
