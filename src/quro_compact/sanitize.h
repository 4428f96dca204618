// Terminal clean-up of tool output: escape sequences, redrawn lines,
// trailing white space and runs of blank lines. Every function takes any
// bytes and gives a new text; valid UTF-8 stays valid UTF-8.
//
// "White space" is Unicode's White_Space property (ASCII tab to carriage
// return and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000; base::trim_unicode). Only complete UTF-8
// encodings of those characters are trimmed, so trimming never cuts a
// character in two. Lines are split at line feeds only.
#pragma once

#include <string>
#include <string_view>

namespace quro::compact {

// strip_ansi, collapse_cr_lines, trim_trailing_whitespace, merge_blank_lines,
// each on the previous step's result.
std::string sanitize(std::string_view text);

// Removes every ESC "[" {digits or ";"} {one ASCII letter} (colours, cursor
// moves, erases). Private-mode sequences (ESC "[?25l"), operating-system
// commands (ESC "]") and character-set selections stay.
std::string strip_ansi(std::string_view text);

// What a terminal leaves of redrawn lines: each line keeps only the part
// after its last carriage return. Carriage returns at the very end of a line
// only return the cursor, so they are dropped and the redraw rule applies to
// what precedes them: "a\r\n" keeps "a" (CRLF text survives) and
// "10%\r50%\r" keeps "50%". Lines that come out empty before the first
// non-empty one are dropped.
std::string collapse_cr_lines(std::string_view text);

// Removes trailing white space from every line; a final line feed of the
// text is dropped with it ("a  \n" gives "a").
std::string trim_trailing_whitespace(std::string_view text);

// Turns every run of blank lines (empty after trimming white space) into one
// empty line; non-blank lines lose their trailing white space. A text that
// ends with a blank run ends with two line feeds.
std::string merge_blank_lines(std::string_view text);

// Calls `line(std::string_view)` for every piece of `text` between line
// feeds, the empty piece after a final line feed included ("a\n" gives "a"
// and ""; "" gives one empty line).
template <class LineFn>
void for_each_line(std::string_view text, LineFn&& line) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      line(text.substr(start));
      return;
    }
    line(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace quro::compact
