// Technical error texts made safe to show and to log. Agents and model
// providers put whatever they like into their error messages: HTML pages of
// a proxy, signed URLs, API keys, request headers. Before such a text
// reaches the user (the `detail` of a stream error) or a log file, the
// parts that may hold a secret are replaced and the text is bounded.
//
// Both functions accept any bytes: ill-formed UTF-8 is replaced by U+FFFD
// first, so the result is always well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quroui::ai_agent {

// The secrets step alone, for texts that are logged as they come (an
// agent's stderr lines):
// - when the text, ASCII-lower-cased, contains "authorization:",
//   "x-api-key:", "api-key:" or "api_key:", the whole text becomes
//   "<redacted header>";
// - otherwise every word (a run between Unicode white space) whose
//   lower-cased form begins with "sk-" or contains "api_key=", "apikey=",
//   "access_token=" or "token=" becomes "<redacted>"; the other words keep
//   their letter case. The words are joined by single spaces, so leading,
//   trailing and repeated white space disappear.
std::string redact_secrets(std::string_view text);

// The `detail` shown beside a failure, in this order:
// 1. markup: a "<" and everything up to the next ">" become one space; a
//    "<" that is never closed drops the rest of the text;
// 2. links: an "http://" or "https://" word with a query keeps only what
//    precedes its first "?", then "?<redacted>", then its last character
//    when that is one of ")", ",", ".", ";", "]";
// 3. secrets: as `redact_secrets`;
// 4. white space: words joined by single spaces, nothing at either end;
// 5. length: a text over 1000 characters (Unicode scalar values, not
//    bytes) is cut to its first 1000 and "..." is appended.
// An empty text stays empty.
std::string sanitize_error_detail(std::string_view text);

}  // namespace quroui::ai_agent
