#include "quro_compact/fold.h"

#include <algorithm>

namespace quro::compact {

namespace {

bool fold_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Reads the line that starts at `pos` (a final line feed is followed by one
// more, empty line); `pos` becomes npos after the last line. False once
// every line has been read.
bool fold_next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos == std::string_view::npos) return false;
  const std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) {
    line = text.substr(pos);
    pos = std::string_view::npos;
  } else {
    line = text.substr(pos, end - pos);
    pos = end + 1;
  }
  return true;
}

}  // namespace

bool lines_similar(std::string_view first, std::string_view line) {
  const std::size_t shorter = std::min(first.size(), line.size());
  if (shorter == 0) return false;
  const auto diff = std::mismatch(first.begin(), first.begin() + shorter, line.begin());
  std::size_t common = static_cast<std::size_t>(diff.first - first.begin());
  // A character whose bytes differ somewhere is not shared: back up to its
  // first byte.
  if (common < first.size() && common < line.size()) {
    while (common > 0 &&
           (fold_is_continuation(first[common]) || fold_is_continuation(line[common]))) {
      --common;
    }
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < common; ++i) chars += fold_is_continuation(first[i]) ? 0 : 1;
  return chars * 2 >= shorter;
}

std::string fold_repeated_lines(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size());
  bool first_out = true;
  bool folded = false;
  const auto put = [&](std::string_view line) {
    if (!first_out) out.push_back('\n');
    first_out = false;
    out.append(line);
  };

  std::size_t pos = 0;
  std::string_view line;  // the line a run may start at
  bool have_line = fold_next_line(text, pos, line);
  while (have_line) {
    if (pos == std::string_view::npos || line.empty()) {
      put(line);
      have_line = fold_next_line(text, pos, line);
      continue;
    }
    // Every candidate is compared with the run's first line, only up to
    // their first difference.
    std::size_t run = 1;
    std::string_view last = line;
    bool identical = true;
    std::string_view next;
    bool have_next;
    while ((have_next = fold_next_line(text, pos, next)) && !next.empty() &&
           lines_similar(line, next)) {
      identical = identical && next == line;
      last = next;
      ++run;
    }
    put(line);
    if (run >= 3) {
      out.append("\n[... ").append(std::to_string(run - 2));
      out.append(identical ? " identical lines]" : " similar lines]");
      folded = true;
    }
    if (run >= 2) put(last);
    // The line that ended the run may start the next one.
    line = next;
    have_line = have_next;
  }
  if (!folded) return std::string(text);
  return out;
}

}  // namespace quro::compact
