// The runs of backticks of a Markdown text, by length: where CommonMark's
// code spans end. A code span opened by a run of n backticks ends at the
// next run of exactly n; looking that up costs the text once in all.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quroui::channel {

// The runs of backticks of a text, looked up by length: the start of the
// first run of exactly `length` backticks in text[from, end), or npos
// (CommonMark's code span closer). Runs seen while looking are remembered
// by length, so that once the text was scanned to its end an opener
// without a closer costs nothing. Asked from ever later positions.
class BacktickRuns {
 public:
  explicit BacktickRuns(std::string_view text) : text_(text) {}

  std::size_t closing_run(std::size_t from, std::size_t end, std::size_t length) {
    if (scanned_to_end_ &&
        (length >= last_run_.size() || last_run_[length] == std::string_view::npos ||
         last_run_[length] < from)) {
      return std::string_view::npos;
    }
    std::size_t p = from;
    while (true) {
      const std::size_t run = text_.substr(0, end).find('`', p);
      if (run == std::string_view::npos) break;
      std::size_t q = run;
      while (q < end && text_[q] == '`') ++q;
      const std::size_t n = q - run;
      if (n >= last_run_.size()) last_run_.resize(n + 1, std::string_view::npos);
      // A look after the text was read to its end passes runs seen before:
      // the last one seen stays.
      if (last_run_[n] == std::string_view::npos || run > last_run_[n]) last_run_[n] = run;
      if (n == length) return run;
      p = q;
    }
    scanned_to_end_ = true;
    return std::string_view::npos;
  }

  // The code span whose opening run starts at `at`: its code is
  // text[code_begin, code_end) and it ends at `end`; with no closing run,
  // code_end is npos and `end` is past the opening run (text).
  struct Span {
    std::size_t code_begin = 0;
    std::size_t code_end = std::string_view::npos;
    std::size_t end = 0;
  };
  Span code_span_at(std::size_t at, std::size_t end) {
    std::size_t j = at;
    while (j < end && text_[j] == '`') ++j;
    const std::size_t close = closing_run(j, end, j - at);
    return {j, close, close == std::string_view::npos ? j : close + (j - at)};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> last_run_;  // by length, the last run of backticks seen
  bool scanned_to_end_ = false;
};

}  // namespace quroui::channel
