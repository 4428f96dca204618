// The likely reason for a failed turn, read from the agent's stderr.
// Command-line agents often fail quietly on the protocol (an empty turn, an
// internal error code) while printing the real cause (an exhausted quota, a
// refused connection, bad credentials) on stderr; the turn path shows that
// line as the turn's error or adds it to the close reason.
//
// All three functions are pure and accept any bytes: ill-formed UTF-8 is
// replaced by U+FFFD, so every text they return is well-formed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quroui::ai_agent {

// The reason stated in `stderr_text` (typically its last 32 lines joined by
// "\n"), or nothing when no line looks like one. Lines are split at "\n"
// (with a "\r" before it), stripped of ANSI control sequences and of white
// space at both ends; blank lines are ignored. The line chosen is the last
// one that says "error" and names a known cause (`matches_allowlist`), else
// the last one that names a known cause. Of that line, as written, only the
// part after its last ": " is kept (trimmed); a result over 240 characters
// (Unicode scalar values) is cut to 239 followed by "…".
//
//   extract_error_message("Error: quota exceeded for model\ndebug: retrying")
//     == "quota exceeded for model"
std::optional<std::string> extract_error_message(std::string_view stderr_text);

// `text` without ANSI control sequences: an ESC followed by "[" starts one,
// which runs up to and including the next ASCII letter; one that never ends
// drops the rest of the text. An ESC not followed by "[" stays, and the
// character after it is copied as any other.
std::string strip_ansi(std::string_view text);

// True when `lower_line` (already lower-cased) names a known cause: usage
// or rate limits, "exceeded", authorisation, network, timeout, refused or
// reset connections, TLS, DNS, credentials, API keys, quota or billing.
bool matches_allowlist(std::string_view lower_line);

}  // namespace quroui::ai_agent
