#include "quro_compact/json.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace quro::compact {

namespace {

constexpr std::size_t kJsonOneLineMax = 80;

// Subtracts the compact length of a JSON string literal holding `text` from
// `budget`; false once the budget is exceeded. The escapes are those of the
// JSON writer: two bytes for the short forms, six for other control bytes.
bool json_string_fits(std::string_view text, std::size_t& budget) {
  if (budget < 2) return false;
  budget -= 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::size_t n = 1;
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n = 2;
    } else if (c < 0x20) {
      n = 6;
    }
    if (budget < n) return false;
    budget -= n;
  }
  return true;
}

// Subtracts the compact length of `value` from `budget`, stopping as soon as
// it is exceeded, so the check costs at most about `budget` bytes of work
// whatever the size of the value.
bool json_value_fits(const base::Json& value, std::size_t& budget) {
  const auto take = [&](std::size_t n) {
    if (budget < n) return false;
    budget -= n;
    return true;
  };
  switch (value.type()) {
    case base::Json::value_t::array: {
      if (!take(value.empty() ? 2 : 1 + value.size())) return false;  // brackets and commas
      for (const auto& element : value) {
        if (!json_value_fits(element, budget)) return false;
      }
      return true;
    }
    case base::Json::value_t::object: {
      // Braces, commas and one colon per member.
      if (!take(value.empty() ? 2 : 1 + 2 * value.size())) return false;
      for (const auto& [key, member] : value.items()) {
        if (!json_string_fits(key, budget) || !json_value_fits(member, budget)) return false;
      }
      return true;
    }
    case base::Json::value_t::string:
      return json_string_fits(value.get_ref<const std::string&>(), budget);
    default:
      return take(base::dump_compact(value).size());
  }
}

}  // namespace

void append_json_scalar(std::string& out, const base::Json& value) {
  char digits[24];
  switch (value.type()) {
    case base::Json::value_t::string:
      base::append_json_string(out, value.get_ref<const std::string&>());
      return;
    case base::Json::value_t::null:
      out.append("null");
      return;
    case base::Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case base::Json::value_t::number_integer:
      out.append(digits,
                 std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr);
      return;
    case base::Json::value_t::number_unsigned:
      out.append(digits,
                 std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr);
      return;
    default:
      out.append(base::dump_compact(value));
  }
}

namespace {

void json_append_indent(std::string& out, unsigned depth) {
  out.append(2 * std::size_t{depth}, ' ');
}

// Writes format_value(value, depth) to `out`, giving up (with a partial text)
// once `out` holds `limit` bytes: deep indentation can make the layout many
// times longer than its input, and a layout that long is thrown away anyway.
void json_format_into(std::string& out, const base::Json& value, unsigned depth,
                      std::size_t limit) {
  if (out.size() >= limit) return;
  std::size_t budget = kJsonOneLineMax;
  if (!value.is_structured()) {
    append_json_scalar(out, value);
    return;
  }
  if (json_value_fits(value, budget)) {
    out.append(base::dump_compact(value));
    return;
  }
  const bool is_array = value.is_array();
  out.push_back(is_array ? '[' : '{');
  out.push_back('\n');
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first) out.append(",\n");
    first = false;
    json_append_indent(out, depth + 1);
    if (!is_array) {
      base::append_json_string(out, key);
      out.append(": ");
    }
    json_format_into(out, member, depth + 1, limit);
    if (out.size() >= limit) return;
  }
  out.push_back('\n');
  json_append_indent(out, depth);
  out.push_back(is_array ? ']' : '}');
}

// The formatted value of `parsed` (read from `text`) when it is shorter than
// the text.
std::optional<std::string> json_shorter_form(std::string_view text, const base::Json& parsed) {
  std::string formatted;
  formatted.reserve(text.size());
  json_format_into(formatted, parsed, 0, text.size());
  if (formatted.size() >= text.size()) return std::nullopt;
  return formatted;
}

}  // namespace

std::string format_value(const base::Json& value, unsigned depth) {
  std::string out;
  json_format_into(out, value, depth, std::string::npos);
  return out;
}

std::optional<std::string> compact_json_value(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  const auto bracket =
      std::find_if(trimmed.begin(), trimmed.end(), [](char c) { return c == '[' || c == '{'; });
  if (bracket == trimmed.end()) return std::nullopt;
  const auto start = static_cast<std::size_t>(bracket - trimmed.begin());
  // A text that starts with a bracket is the same case as a rest that starts
  // at byte 0, with nothing before it.
  const std::string_view rest = trimmed.substr(start);
  auto parsed = base::parse_json(rest);
  if (!parsed) return std::nullopt;
  auto formatted = json_shorter_form(rest, parsed->value);
  if (!formatted) return std::string(text);
  std::string out(trimmed.substr(0, start));
  out.append(*formatted);
  return out;
}

std::string compact_json(std::string_view text) {
  if (text.empty()) return {};
  auto compacted = compact_json_value(text);
  return compacted ? std::move(*compacted) : std::string(text);
}

}  // namespace quro::compact
