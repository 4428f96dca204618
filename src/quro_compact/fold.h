// Folding of long runs of similar lines (progress output, repeated log
// lines) into their first line, one marker line and their last line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quro::compact {

// Every run of 3 or more consecutive non-empty lines that are each similar
// to the run's first line becomes: the first line, "[... {n} identical
// lines]" (all lines equal) or "[... {n} similar lines]", and the last line,
// with {n} the number of lines left out. Text without such a run comes back
// unchanged. The last line of the text never starts a run.
std::string fold_repeated_lines(std::string_view text);

// Whether `line` counts as similar to `first`: the leading characters they
// share, divided by the smaller of their byte lengths, is at least one half.
// Both must be non-empty. A character counts as shared when all its bytes
// are; a byte that continues no character counts with the one before it.
bool lines_similar(std::string_view first, std::string_view line);

}  // namespace quro::compact
