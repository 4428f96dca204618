// The streamed answer of the stub ACP agent (acp_stub_agent): JSON-RPC
// "session/update" lines of kind agent_message_chunk whose text starts with
// "@<ns> ", the CLOCK_MONOTONIC time at which the agent wrote the line. The
// clock is the same in every process of the machine, so whoever reads the
// text back (the raw line, or the content event it became) knows how long it
// travelled.
//
//   std::string line;
//   append_stamped_chunk(line, "stub-1", seq, bench::monotonic_ns());
//   ...
//   const std::int64_t written = bench::stamp_of(received_text);  // -1: no stamp
//
// Benchmarks that time each item themselves put a sequence number in front
// instead ("#<seq> "), read back with bench::sequence_of.
#pragma once

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds.
inline std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Streamed answer text of the sizes agents send (about 20 to 80 bytes with
// a stamp or sequence number in front), taken in turn; the ACP benchmarks
// all stream these.
inline constexpr std::array<std::string_view, 6> kChunkFillers = {
    "The parser now reports",
    "the line and column of every error, so a caller",
    "can point at it.",
    "Next I will update the tests in src/parse_test.cpp to cover",
    "empty input",
    "and then run the whole suite again to check nothing else broke.",
};

// Appends the `seq`-th chunk line of session `session_id`, stamped
// `stamp_ns`, with its newline.
inline void append_stamped_chunk(std::string& out, std::string_view session_id, int seq,
                                 std::int64_t stamp_ns) {
  fmt::format_to(
      std::back_inserter(out),
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"{}","update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"@{} {}"}}}}}}}})"
      "\n",
      session_id, stamp_ns, kChunkFillers[static_cast<std::size_t>(seq) % kChunkFillers.size()]);
}

// The stamp after the first '@' of `text` (a whole line or a chunk's text);
// -1 when there is none.
inline std::int64_t stamp_of(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return -1;
  std::int64_t stamp = -1;
  std::from_chars(text.data() + at + 1, text.data() + text.size(), stamp);
  return stamp;
}

// The sequence number after the first '#' of `text` (a whole line, a
// chunk's text or a frame); -1 when there is none.
inline int sequence_of(std::string_view text) {
  const std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return -1;
  int seq = -1;
  std::from_chars(text.data() + hash + 1, text.data() + text.size(), seq);
  return seq;
}

}  // namespace bench
