// Compaction of tool output before it goes back to the model. Everything
// here is a pure function from text to text: nothing fails, nothing is kept
// between calls, and text a step cannot improve passes through unchanged.
// The input may be any bytes; valid UTF-8 comes out as valid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "quro_compact/level.h"

namespace quro::compact {

// Off: `text` unchanged. Safe: sanitize (escape sequences, redrawn lines,
// trailing white space, blank runs). Full: sanitize, then
// fold_repeated_lines, then compact_json.
std::string compact_output(std::string_view text, CompactionLevel level);

// The TOON step, applied after compact_output when configured, whatever
// the level: try_toon_encode.
std::string compact_output_toon(std::string_view text);

}  // namespace quro::compact
