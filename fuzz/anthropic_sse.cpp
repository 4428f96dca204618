// Bytes of an Anthropic Messages API event stream: however the network
// splits the text, the block and line splitting must hand out the same data
// lines as a plain reference splitter and the parser the same events; every
// event must be writable as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "fuzz/check.h"
#include "fuzz/stream_chunks.h"
#include "quro_providers/anthropic_shared.h"

namespace {

namespace shared = quro::providers::anthropic_shared;
using quro::providers::LlmEvent;

struct AnthFuzzLine {
  std::string type;
  std::string data;
  bool operator==(const AnthFuzzLine&) const = default;
};

// The framing written the slow, obvious way: cut the whole text at every
// "\n\n", each block at "\n".
std::vector<AnthFuzzLine> anth_fuzz_reference(std::string text) {
  std::vector<AnthFuzzLine> lines;
  std::string type;
  for (auto end = text.find("\n\n"); end != std::string::npos; end = text.find("\n\n")) {
    const std::string block = text.substr(0, end);
    text.erase(0, end + 2);
    std::size_t from = 0;
    for (;;) {
      const auto stop = block.find('\n', from);
      std::string line =
          block.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("event: ", 0) == 0) type = line.substr(7);
      if (line.rfind("data: ", 0) == 0) lines.push_back({type, line.substr(6)});
      if (stop == std::string::npos) break;
      from = stop + 1;
    }
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line chooses the chunk sizes; the rest is the stream's bytes.
  const auto [sizes, bytes] = fuzz::split_at(fuzz::as_text(data, size), '\n');
  base::http::Utf8StreamDecoder utf8;
  const std::string text = utf8.decode(bytes) + utf8.finish();

  // Splitting: chunks or whole, the lines are the reference's.
  shared::SseBlockSplitter splitter;
  std::vector<AnthFuzzLine> lines;
  for (auto chunk : fuzz::stream_chunks(text, sizes)) {
    splitter.append(chunk);
    while (auto line = splitter.next_data_line()) {
      lines.push_back({std::string(line->event_type), std::string(line->data)});
    }
  }
  fuzz::require(lines == anth_fuzz_reference(text), "splitting agrees with the reference");
  fuzz::require(text.ends_with(splitter.pending()), "the pending text is the stream's tail");

  // Parsing: chunks or whole, the events are the same.
  std::vector<LlmEvent> cut_events;
  shared::SseEventDecoder cut;
  for (auto chunk : fuzz::stream_chunks(text, sizes)) {
    cut.feed(chunk);
    while (cut.next(cut_events)) {
    }
  }
  std::vector<LlmEvent> whole_events;
  shared::SseEventDecoder whole;
  whole.feed(text);
  while (whole.next(whole_events)) {
  }
  fuzz::require(cut_events == whole_events, "the cutting does not change the events");
  fuzz::require(cut.answer_ended() == whole.answer_ended(), "the cutting does not change the end");

  for (const auto& event : whole_events) {
    if (const auto* call = std::get_if<quro::types::llm_event::ToolCall>(&event)) {
      const std::string input = base::dump_compact(call->input);
      fuzz::require(!input.empty(), "a tool input writes as JSON");
    }
  }
  return 0;
}
