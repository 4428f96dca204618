#include "quroui_common/case_convert.h"

#include <algorithm>
#include <utility>

namespace quroui::common {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return static_cast<char>(c - 'A' + 'a'); }

}  // namespace

// The rules look only at ASCII characters, and in UTF-8 every byte of a
// non-ASCII character is 0x80 or above. Walking bytes therefore decides
// exactly as walking characters would: a neighbouring non-ASCII character
// shows up as a byte that is neither a letter nor a digit, and it is copied
// through unchanged.
std::string camel_to_snake(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_upper(c)) {
      out.push_back(c);
      continue;
    }
    if (i > 0) {
      const char prev = text[i - 1];
      const bool next_is_lower = i + 1 < text.size() && is_lower(text[i + 1]);
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_is_lower)) {
        out.push_back('_');
      }
    }
    out.push_back(to_lower(c));
  }
  return out;
}

void normalize_keys_to_snake_case(base::Json& value) {
  if (value.is_array()) {
    for (base::Json& element : value) normalize_keys_to_snake_case(element);
    return;
  }
  if (!value.is_object()) return;

  // Only a key with an upper-case ASCII letter changes. An object without
  // one keeps its entries where they are; only its children are looked at.
  auto& object = value.get_ref<base::Json::object_t&>();
  const bool renames = std::any_of(object.begin(), object.end(), [](const auto& entry) {
    return entry.first != "_meta" && std::any_of(entry.first.begin(), entry.first.end(), is_upper);
  });
  if (!renames) {
    for (auto& [key, child] : object) {
      if (key != "_meta") normalize_keys_to_snake_case(child);
    }
    return;
  }

  auto entries = std::move(object);
  base::Json::object_t rebuilt;
  // The entries come in ascending key order, so on a collision the later
  // original key overwrites the earlier one.
  for (auto& [key, child] : entries) {
    if (key == "_meta") {
      rebuilt.insert_or_assign(key, std::move(child));
      continue;
    }
    normalize_keys_to_snake_case(child);
    rebuilt.insert_or_assign(camel_to_snake(key), std::move(child));
  }
  value = std::move(rebuilt);
}

}  // namespace quroui::common
