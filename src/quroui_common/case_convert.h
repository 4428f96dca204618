// Conversion of JSON object keys from camelCase to snake_case, for payloads
// that arrive from clients and agents written in camelCase.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace quroui::common {

// `text` with its ASCII capitals A-Z lowercased, each preceded by "_" when
// the character before it is an ASCII lowercase letter or digit, or is an
// ASCII capital while the character after it is an ASCII lowercase letter.
// The first character never gets an underscore. Every other character,
// non-ASCII capitals included, passes through unchanged:
//   camelCase -> camel_case, userID -> user_id, XMLParser -> xml_parser,
//   mcp2Server -> mcp2_server, _Private -> _private, a-B -> a-b, Éa -> Éa.
// Accepts any text; bytes that are not well-formed UTF-8 pass through too.
std::string camel_to_snake(std::string_view text);

// Rewrites `value` in place: every key of every object, at any depth inside
// objects and arrays, becomes camel_to_snake of itself. A key that is
// exactly "_meta" is kept together with its value, which is left untouched
// (keys inside it are not converted). When two keys of one object convert to
// the same key, the entry whose original key sorts last in byte order stays.
// Strings, numbers, booleans and null are left as they are.
void normalize_keys_to_snake_case(base::Json& value);

}  // namespace quroui::common
