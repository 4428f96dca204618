// Bytes as a stdio MCP server writes them: however reads cut them, the
// line framer passes on the same lines and refuses at the same place; no
// line it passes on is longer than its limit, empty, or untrimmed, and it
// agrees with a plain split of the whole output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quro_mcp/line_framer.h"

namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool refused = false;
  std::optional<std::string> last;
  bool operator==(const Outcome&) const = default;
};

Outcome frame(std::string_view text, std::size_t limit, std::size_t step) {
  quro::mcp::LineFramer framer(limit);
  Outcome out;
  for (std::size_t at = 0; at < text.size() && !out.refused; at += step) {
    out.refused = !framer.feed(text.substr(at, step),
                               [&](std::string_view line) { out.lines.emplace_back(line); });
  }
  if (!out.refused) out.last = framer.finish();
  return out;
}

// The same, from the whole text split at every line feed.
Outcome split(std::string_view text, std::size_t limit) {
  Outcome out;
  for (;;) {
    const auto nl = text.find('\n');
    const std::string_view segment = text.substr(0, nl);
    if (segment.size() > limit) {
      out.refused = true;
      return out;
    }
    const auto line = base::trim_unicode(segment);
    if (nl == std::string_view::npos) {
      if (!line.empty()) out.last = std::string(line);
      return out;
    }
    if (!line.empty()) out.lines.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the limit, the second where reads cut the output.
  const std::size_t limit = data[0] % 64 + 1;
  const std::size_t step = data[1] % 16 + 1;
  const std::string_view text = fuzz::as_text(data + 2, size - 2);

  const Outcome whole = frame(text, limit, text.size() + 1);
  const Outcome cut = frame(text, limit, step);
  fuzz::require(whole == cut, "lines do not depend on how reads cut the output");
  fuzz::require(whole == split(text, limit), "the framer agrees with a plain split");
  for (const auto& line : whole.lines) {
    fuzz::require(!line.empty() && line.size() <= limit,
                  "lines are non-empty and within the limit");
    fuzz::require(base::trim_unicode(line) == line, "lines are trimmed");
    fuzz::require(line.find('\n') == std::string::npos, "a line holds no line feed");
  }
  return 0;
}
