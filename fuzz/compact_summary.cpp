// A model's summary answer as the engine cleans it up after compaction:
// whatever text the model wrote, never a crash.
//
// Properties: valid UTF-8 stays valid; the summary has no white space at
// either end; collapsing blank lines never grows the text, never starts it
// with a line break and leaves no two blank lines in a row; and when the
// answer opens with a well-formed <analysis> block, nothing of that block
// reaches the summary. For the last one the input is split at its first NUL
// into the analysis text (with a marker byte in front, no '<' inside so it
// holds no closing tag) and the text after the block (without the marker).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quro_agent/compact/prompt.h"

namespace {

bool is_blank(std::string_view line) { return base::trim_unicode(line).empty(); }

// Lines as the collapsing step splits them.
void require_no_blank_runs(std::string_view text) {
  bool previous_blank = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = end == std::string_view::npos ? text.size() : end + 1;
    const bool blank = is_blank(line);
    fuzz::require(!(blank && previous_blank), "no two blank lines in a row");
    previous_blank = blank;
  }
}

std::string without(std::string_view text, char drop) {
  std::string out;
  for (char c : text)
    if (c != drop) out.push_back(c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = base::is_valid_utf8(text);

  const std::string collapsed = quro::agent::collapse_blank_lines(text);
  fuzz::require(collapsed.size() <= text.size(), "collapsing never grows the text");
  fuzz::require(!collapsed.starts_with('\n'), "collapsed text does not start with a line break");
  require_no_blank_runs(collapsed);

  const std::string summary = quro::agent::format_compact_summary(text);
  if (valid) {
    fuzz::require(base::is_valid_utf8(collapsed), "collapsing keeps UTF-8 valid");
    fuzz::require(base::is_valid_utf8(summary), "the summary keeps UTF-8 valid");
    fuzz::require(base::trim_unicode(summary) == summary, "the summary is trimmed");
  }

  const auto [analysis, rest] = fuzz::split_at(text, '\0');
  const std::string answer =
      "<analysis>\x01" + without(analysis, '<') + "</analysis>" + without(rest, '\x01');
  fuzz::require(quro::agent::format_compact_summary(answer).find('\x01') == std::string::npos,
                "nothing of the analysis block reaches the summary");
  return 0;
}
