// Splitting text into lines.
#pragma once

#include <string_view>
#include <vector>

namespace base {

// The lines of `text`: each ends at a line feed, a carriage return right
// before that line feed is dropped, and a last line without a line feed
// counts (a final line feed starts no empty line). The views point into
// `text`.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace base
