// The fenced code blocks of an agent's Markdown reply, read as CommonMark
// reads them outside containers: a fence opens a line (after at most three
// spaces) with three or more backticks or tildes, a backtick fence's info
// string holding no backtick; the block ends at the first later line of at
// most three spaces, a run of at least as many of the same character and
// nothing but spaces and tabs, so that a longer fence holds shorter ones;
// a block never closed runs to the end of the text. The formatter keeps
// their code as written and the reply's cut into parts keeps it whole, so
// both read the blocks here.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quroui::channel {

// One block, as byte offsets into the text read: the opening line is
// text[begin, code_begin) with its line feed, the code text[code_begin,
// code_end) (every line with its line feed), the closing line
// text[code_end, end). A block never closed has code_end == end == the
// text's size.
struct FencedBlock {
  std::size_t begin = 0;
  std::size_t code_begin = 0;
  std::size_t code_end = 0;
  std::size_t end = 0;
  // The opening line without its line feed: indent, fence, info string.
  std::string_view opening;
  // The opening's indent and fence ("   ````"): what a closing line that
  // ends the block wherever it stands may be.
  std::string_view indented_fence;
};

// The blocks of `text` in order; they never overlap. Linear in the text.
std::vector<FencedBlock> fenced_code_blocks(std::string_view text);

// Whether `line` (without its line feed) opens a fenced code block.
bool opens_fenced_block(std::string_view line);

}  // namespace quroui::channel
