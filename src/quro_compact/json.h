// Rewriting of loosely formatted JSON in tool output into its compact form
// (long arrays and objects laid out over lines with two-space indentation).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quro::compact {

// The text with its JSON rewritten when that is shorter: the whole trimmed
// text when it is one JSON value starting with "[" or "{", otherwise the
// rest of it from its first "[" or "{" when that rest is one JSON value (the
// words before it stay). Anything else comes back unchanged; no later
// bracket is tried.
std::string compact_json(std::string_view text);

// compact_json for a text that holds JSON by that rule (the rewrite, or the
// text unchanged when the rewrite is not shorter); nullopt for a text that
// holds none.
std::optional<std::string> compact_json_value(std::string_view text);

// `value` as compact JSON (keys in ascending byte order), except that an
// array or object whose compact form is longer than 80 bytes is written one
// element or member per line, indented by two spaces per level below
// `depth` (0 at the top). Values come from base::parse_json, whose depth
// limit bounds the recursion.
std::string format_value(const base::Json& value, unsigned depth);

// Appends one scalar (null, boolean, number, string) exactly as the compact
// JSON writer prints it.
void append_json_scalar(std::string& out, const base::Json& value);

}  // namespace quro::compact
