#include "quro_compact/toon.h"

#include <algorithm>
#include <cstddef>

#include "base/utf8.h"
#include "quro_compact/compact.h"
#include "quro_compact/json.h"

namespace quro::compact {

namespace {

// Whether every element is an object with the first one's keys (and as
// many) and no member is an array or an object. Checked in element order,
// stopping at the first failure.
bool toon_qualifies(const base::Json& value) {
  if (!value.is_array() || value.empty()) return false;
  const base::Json& first = value.front();
  if (!first.is_object() || first.empty()) return false;
  for (const base::Json& element : value) {
    if (!element.is_object() || element.size() != first.size()) return false;
    for (const auto& [key, member] : first.items()) {
      if (!element.contains(key)) return false;
    }
    for (const auto& [key, member] : element.items()) {
      if (member.is_structured()) return false;
    }
  }
  return true;
}

void toon_append_value(std::string& out, const base::Json& value) {
  if (!value.is_string()) {
    append_json_scalar(out, value);
    return;
  }
  const auto& text = value.get_ref<const std::string&>();
  const bool plain = std::none_of(text.begin(), text.end(),
                                  [](char c) { return c == ',' || c == '\n' || c == '"'; });
  if (plain) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// The byte just after the "]" that closes the "[" at `open`, counting every
// bracket (also those inside JSON strings); npos without one.
std::size_t toon_closing_end(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t at = open; at < text.size(); ++at) {
    if (text[at] == '[') {
      ++depth;
    } else if (text[at] != ']') {
      continue;
    } else if (depth == 1) {
      return at + 1;
    } else {
      --depth;
    }
  }
  return std::string_view::npos;
}

std::optional<std::string> toon_encode_text(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::nullopt;
  return toon_encode_array(parsed->value);
}

}  // namespace

std::string format_toon_value(const base::Json& value) {
  std::string out;
  toon_append_value(out, value);
  return out;
}

std::optional<std::string> toon_encode_array(const base::Json& value) {
  if (!toon_qualifies(value)) return std::nullopt;
  const base::Json& first = value.front();
  std::string out = "[" + std::to_string(value.size()) + "]{";
  bool first_key = true;
  for (const auto& [key, member] : first.items()) {
    if (!first_key) out.push_back(',');
    first_key = false;
    out.append(key);
  }
  out.append("}:");
  for (const base::Json& element : value) {
    out.append("\n  ");
    bool first_value = true;
    for (const auto& [key, member] : first.items()) {
      if (!first_value) out.push_back(',');
      first_value = false;
      toon_append_value(out, element.find(key).value());
    }
  }
  return out;
}

std::string try_toon_encode(std::string_view text) {
  if (text.empty()) return {};
  const std::string_view trimmed = base::trim_unicode(text);
  if (trimmed.starts_with('[')) {
    if (auto parsed = base::parse_json(trimmed)) {
      auto encoded = toon_encode_array(parsed->value);
      return encoded ? std::move(*encoded) : std::string(text);
    }
  }
  const std::size_t open = trimmed.find('[');
  if (open == std::string_view::npos) return std::string(text);
  const std::size_t end = toon_closing_end(trimmed, open);
  if (end == std::string_view::npos) return std::string(text);
  auto encoded = toon_encode_text(trimmed.substr(open, end - open));
  if (!encoded) return std::string(text);
  std::string out(trimmed.substr(0, open));
  out.append(*encoded);
  out.append(trimmed.substr(end));
  return out;
}

std::string compact_output_toon(std::string_view text) { return try_toon_encode(text); }

}  // namespace quro::compact
