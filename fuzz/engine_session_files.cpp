// Text as an engine sessions directory holds it (a session file or the
// index): it must read or be refused with a reader's message, never crash;
// what reads is written as pretty JSON that reads back to the same value and
// writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "quro_agent/session.h"

namespace {

// Reads `text` with `read`; what reads must write as pretty JSON that reads
// back equal and writes the same text again.
template <class Read>
void engine_session_files_check(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) {
    fuzz::require(!first.error().message.empty(), "a refused file says why");
    return;
  }
  const std::string written = quro::agent::to_pretty_json(*first);
  auto again = read(std::string_view(written));
  fuzz::require(again.has_value(), "a written file reads back");
  fuzz::require(*again == *first, "a written file reads back equal");
  fuzz::require(quro::agent::to_pretty_json(*again) == written,
                "a re-read file writes the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  engine_session_files_check(text,
                             [](std::string_view t) { return quro::agent::session_from_json(t); });
  engine_session_files_check(
      text, [](std::string_view t) { return quro::agent::session_index_from_json(t); });
  return 0;
}
