// The texts of summarising compaction: the request that asks the model for
// a summary, the clean-up of its answer, and the message that carries the
// summary into the new history.
#pragma once

#include <string>
#include <string_view>

namespace quro::agent {

// The user message that asks for the summary: a no-tools preamble, the task
// with the nine sections the summary must have, the expected format and a
// closing reminder, separated by blank lines.
std::string build_compact_prompt();

// Lines split at "\n" (a "\r" before it dropped; a final line break opens
// no empty line); a whitespace-only line right after another one is
// dropped, and leading empty lines disappear.
std::string collapse_blank_lines(std::string_view text);

// The summary kept from the model's raw answer: the first well-formed
// <analysis> block removed, then the trimmed inside of the first
// well-formed, non-blank <summary> block as "Summary:\n…", or else the
// whole remaining text with blank runs collapsed, trimmed.
std::string format_compact_summary(std::string_view raw);

// The text of the summary message: a header saying the session continues
// from a summary, the summary, and with `continue_instruction` the request
// to carry on without recapping.
std::string build_summary_content(std::string_view summary, bool continue_instruction);

}  // namespace quro::agent
