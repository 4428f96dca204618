#include "quroui_channel/markdown_fences.h"

namespace quroui::channel {
namespace {

// The line of `text` that starts at `pos`, without its line feed, and
// where the next line starts.
struct FenceLine {
  std::string_view line;
  std::size_t next = 0;
};

FenceLine fence_line_at(std::string_view text, std::size_t pos) {
  const auto feed = text.find('\n', pos);
  if (feed == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, feed - pos), feed + 1};
}

// A line's fence: its indent (at most three spaces) and its run of three
// or more backticks or tildes; empty when the line opens with none.
struct FenceRun {
  std::size_t indent = 0;
  std::size_t length = 0;
  char mark = 0;
};

FenceRun fence_run_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {};
  const char mark = line[i];
  std::size_t n = 0;
  while (i + n < line.size() && line[i + n] == mark) ++n;
  if (n < 3) return {};
  return {i, n, mark};
}

bool fence_only_blanks(std::string_view rest) {
  return rest.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The fence that opens `line`, if it opens a block: a backtick in a
// backtick fence's info string makes the line a code span instead.
FenceRun opening_fence_of(std::string_view line) {
  const auto open = fence_run_of(line);
  if (open.mark == '`' && line.find('`', open.indent + open.length) != std::string_view::npos) {
    return {};
  }
  return open;
}

}  // namespace

bool opens_fenced_block(std::string_view line) { return opening_fence_of(line).length > 0; }

std::vector<FencedBlock> fenced_code_blocks(std::string_view text) {
  std::vector<FencedBlock> blocks;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [line, next] = fence_line_at(text, pos);
    const auto open = opening_fence_of(line);
    if (open.length == 0) {
      pos = next;
      continue;
    }
    FencedBlock block;
    block.begin = pos;
    block.code_begin = next;
    block.opening = line;
    block.indented_fence = line.substr(0, open.indent + open.length);
    block.code_end = block.end = text.size();
    for (std::size_t at = next; at < text.size();) {
      const auto [candidate, after] = fence_line_at(text, at);
      const auto close = fence_run_of(candidate);
      if (close.mark == open.mark && close.length >= open.length &&
          fence_only_blanks(candidate.substr(close.indent + close.length))) {
        block.code_end = at;
        block.end = after;
        break;
      }
      at = after;
    }
    blocks.push_back(block);
    pos = block.end;
  }
  return blocks;
}

}  // namespace quroui::channel
