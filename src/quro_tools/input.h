// Lenient reading of a tool call's input: a key counts only when it holds
// the expected JSON type; a mistyped optional key counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quro::tools {

// The member's text when it is a JSON string.
const std::string* input_text(const base::Json& input, std::string_view key);
// The member when it is a JSON integer (signed or unsigned, within i64).
std::optional<std::int64_t> input_integer(const base::Json& input, std::string_view key);
// The member when it is a JSON integer that is not negative.
std::optional<std::uint64_t> input_unsigned(const base::Json& input, std::string_view key);
// The member when it is a JSON boolean.
std::optional<bool> input_bool(const base::Json& input, std::string_view key);

// "Missing required parameter: {key}".
std::string missing_parameter(std::string_view key);

// One input property of a built-in tool's schema.
struct SchemaProperty {
  std::string_view key;
  std::string_view type;  // "string", "integer" or "boolean"
  std::string_view description;
};

// {"properties": {...}, "required": [...], "type": "object"}.
base::Json tool_schema(std::initializer_list<SchemaProperty> properties,
                       std::initializer_list<std::string_view> required);

// `text` cut to at most `max_bytes` bytes at a character boundary.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace quro::tools
