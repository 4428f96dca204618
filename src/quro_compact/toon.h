// TOON: a JSON array of flat records with the same fields written as one
// header line that names the fields once and one line of values per record:
//
//   [2]{a,b}:
//     1,x
//     2,"y,z"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quro::compact {

// The text with its first JSON array of records encoded: the whole trimmed
// text when it is one JSON array, otherwise the array that the first "["
// opens (closed by bracket counting, brackets inside strings included), with
// the text around it kept. Anything that does not qualify comes back
// unchanged; no later bracket is tried.
std::string try_toon_encode(std::string_view text);

// The encoding of `value` when it is a non-empty array of objects that all
// have the first object's (non-empty) set of keys and only scalar members;
// nothing otherwise. Fields come in the objects' key order (ascending bytes).
std::optional<std::string> toon_encode_array(const base::Json& value);

// One scalar on a record line: null, true, false, the number as the JSON
// writer prints it, an empty string as nothing, a string without comma,
// line feed or double quote as it is, any other string in double quotes
// with its double quotes preceded by a backslash.
std::string format_toon_value(const base::Json& value);

}  // namespace quro::compact
