// Bytes of an OpenAI chat-completions event stream: however the network
// splits the text, the line parser must give the events that the data lines
// of a plain reference splitter give through parse_sse_chunk, stop at the
// same terminator, keep the tool-call slots under their cap, and leave no
// call without an id when ids are generated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http_client.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "fuzz/stream_chunks.h"
#include "quro_providers/openai.h"

namespace {

namespace oai = quro::providers::openai_stream;
using quro::providers::LlmEvent;
namespace ev = quro::types::llm_event;

// The data lines up to the terminator, found the slow, obvious way: cut the
// whole text at every line feed and trim each line.
struct OaiFuzzLines {
  std::vector<std::string> data;
  bool terminated = false;
};

OaiFuzzLines oai_fuzz_reference(std::string_view text) {
  OaiFuzzLines out;
  for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    const std::string_view line = base::trim_unicode(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!line.starts_with("data: ")) continue;
    if (line.substr(6) == "[DONE]") {
      out.terminated = true;
      break;
    }
    out.data.emplace_back(line.substr(6));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    base::log::quiet_until_installed();  // the index-cap warning would flood stderr
    return true;
  }();
  (void)quiet;

  // The first line chooses the chunk sizes; the rest is the stream's bytes.
  const auto [sizes, bytes] = fuzz::split_at(fuzz::as_text(data, size), '\n');
  base::http::Utf8StreamDecoder utf8;
  const std::string text = utf8.decode(bytes) + utf8.finish();

  oai::LineParser parser(false);
  std::vector<LlmEvent> events;
  bool done = false;
  for (auto chunk : fuzz::stream_chunks(text, sizes)) {
    done = parser.feed(chunk, events);
    if (done) break;
  }
  fuzz::require(parser.state().tool_calls.size() <= oai::kMaxToolCallSlots,
                "tool-call slots stay under the cap");

  // The same data lines, one chunk at a time.
  const OaiFuzzLines lines = oai_fuzz_reference(text);
  fuzz::require(done == lines.terminated, "the terminator is found where the reference finds it");
  oai::StreamState state;
  std::vector<LlmEvent> expected;
  for (const auto& line : lines.data) {
    for (auto& e : oai::parse_sse_chunk(line, state, false)) expected.push_back(std::move(e));
    fuzz::require(state.tool_calls.size() <= oai::kMaxToolCallSlots, "cap holds per chunk");
  }
  if (lines.terminated) {
    if (auto last = state.flush_done()) expected.push_back(std::move(*last));
    fuzz::require(!state.flush_done().has_value(), "flush_done empties the pending Done");
  }
  fuzz::require(events == expected, "chunks give the events of the data lines");

  // With generated ids, every call has one.
  oai::StreamState with_ids;
  for (const auto& line : lines.data) {
    for (const auto& e : oai::parse_sse_chunk(line, with_ids, true)) {
      if (const auto* call = std::get_if<ev::ToolCall>(&e)) {
        fuzz::require(!call->id.empty(), "a generated id is never empty");
      }
      if (const auto* done_event = std::get_if<ev::Done>(&e)) {
        (void)done_event;
        fuzz::require(false, "a Done only comes from flush_done");
      }
    }
  }
  return 0;
}
