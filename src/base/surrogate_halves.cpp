#include "base/surrogate_halves.h"

#include <utility>
#include <vector>

#include "base/utf8.h"

namespace base {

namespace {

constexpr char32_t kMarkerBase = 0x10F800;
constexpr std::string_view kMarkerLead = "\xF4\x8F";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_high(char32_t half) { return half >= 0xD800 && half <= 0xDBFF; }
bool is_low(char32_t half) { return half >= 0xDC00 && half <= 0xDFFF; }

std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The half whose marker's UTF-8 form (F4 8F A0..BF 80..BF) starts at `at`.
std::optional<char32_t> half_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size() || text.substr(at, 2) != kMarkerLead) return std::nullopt;
  const auto b2 = static_cast<unsigned char>(text[at + 2]);
  const auto b3 = static_cast<unsigned char>(text[at + 3]);
  if (b2 < 0xA0 || b2 > 0xBF || b3 < 0x80 || b3 > 0xBF) return std::nullopt;
  return 0xD800 + (static_cast<char32_t>(b2 & 0x1F) << 6) + (b3 & 0x3F);
}

char32_t combine(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// `text` with every marker replaced, or nullopt when it holds none.
std::optional<std::string> replaced_text(std::string_view text, std::size_t& count) {
  if (!has_half_marker(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t m = text.find(kMarkerLead, i);
    if (m == std::string_view::npos) break;
    if (!half_at(text, m)) {
      out.append(text.substr(i, m + 2 - i));
      i = m + 2;
      continue;
    }
    out.append(text.substr(i, m - i));
    out.append(kReplacement);
    ++count;
    i = m + 4;
  }
  out.append(text.substr(i));
  return out;
}

void replace_in(Json& value, std::size_t& count) {
  if (value.is_string()) {
    if (auto text = replaced_text(value.get_ref<const std::string&>(), count)) {
      value = std::move(*text);
    }
  } else if (value.is_array()) {
    for (auto& item : value) replace_in(item, count);
  } else if (value.is_object()) {
    bool keys_marked = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys_marked = keys_marked || has_half_marker(it.key());
      replace_in(it.value(), count);
    }
    if (!keys_marked) return;
    Json rebuilt = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto key = replaced_text(it.key(), count);
      rebuilt[key ? *key : it.key()] = std::move(it.value());
    }
    value = std::move(rebuilt);
  }
}

}  // namespace

std::optional<std::string> mark_lone_surrogate_escapes(std::string_view json_text) {
  std::string out;
  bool marked = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  // A backslash only ever starts an escape (outside strings the text is not
  // JSON anyway), and each escape is stepped over whole, so "\\u" is never
  // mistaken for one.
  while ((i = json_text.find('\\', i)) != std::string_view::npos) {
    if (i + 1 >= json_text.size()) break;
    if (json_text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const auto unit = hex4(json_text, i + 2);
    if (!unit) {
      i += 2;
      continue;
    }
    if (!is_high(*unit) && !is_low(*unit)) {
      i += 6;
      continue;
    }
    if (is_high(*unit) && json_text.substr(i + 6, 2) == "\\u") {
      if (const auto next = hex4(json_text, i + 8); next && is_low(*next)) {
        i += 12;
        continue;
      }
    }
    out.append(json_text.substr(copied, i - copied));
    utf8_append(out, kMarkerBase + (*unit - 0xD800));
    i += 6;
    copied = i;
    marked = true;
  }
  if (!marked) return std::nullopt;
  out.append(json_text.substr(copied));
  return out;
}

bool has_half_marker(std::string_view text) {
  for (std::size_t m = text.find(kMarkerLead); m != std::string_view::npos;
       m = text.find(kMarkerLead, m + 2)) {
    if (half_at(text, m)) return true;
  }
  return false;
}

std::size_t replace_half_markers(Json& value) {
  std::size_t count = 0;
  replace_in(value, count);
  return count;
}

std::string SurrogateJoiner::join(std::string_view text, std::size_t& replaced) {
  if (pending_ == 0 && !has_half_marker(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 4);
  std::size_t i = 0;
  if (pending_ != 0) {
    if (const auto low = half_at(text, 0); low && is_low(*low)) {
      utf8_append(out, combine(pending_, *low));
      i = 4;
    } else {
      out.append(kReplacement);
      ++replaced;
    }
    pending_ = 0;
  }
  while (i < text.size()) {
    const std::size_t m = text.find(kMarkerLead, i);
    if (m == std::string_view::npos) break;
    const auto half = half_at(text, m);
    if (!half) {
      out.append(text.substr(i, m + 2 - i));
      i = m + 2;
      continue;
    }
    out.append(text.substr(i, m - i));
    i = m + 4;
    if (is_high(*half)) {
      if (i == text.size()) {
        pending_ = *half;
        return out;
      }
      if (const auto low = half_at(text, i); low && is_low(*low)) {
        utf8_append(out, combine(*half, *low));
        i += 4;
        continue;
      }
    }
    out.append(kReplacement);
    ++replaced;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

std::optional<std::string> SurrogateJoiner::take_pending() {
  if (pending_ == 0) return std::nullopt;
  pending_ = 0;
  return std::string(kReplacement);
}

}  // namespace base
