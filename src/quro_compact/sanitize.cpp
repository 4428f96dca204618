#include "quro_compact/sanitize.h"

#include <cstddef>
#include <cstring>

#include "base/utf8.h"

namespace quro::compact {

namespace {

constexpr char kSanitizeEsc = '\x1b';

// A byte from "!" to DEL is a whole character and no white space: the common
// line end needs no decoding.
bool sanitize_is_ascii_graphic(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x80;
}

std::string_view sanitize_trim_end(std::string_view line) {
  if (line.empty() || sanitize_is_ascii_graphic(line.back())) return line;
  return base::trim_end_unicode(line);
}

// Whether a line already trimmed at its end is blank.
bool sanitize_is_blank(std::string_view trimmed_end) {
  if (trimmed_end.empty()) return true;
  if (sanitize_is_ascii_graphic(trimmed_end.front())) return false;
  return base::trim_start_unicode(trimmed_end).empty();
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const void* hit = std::memchr(text.data() + at, kSanitizeEsc, text.size() - at);
    if (hit == nullptr) break;
    const std::size_t esc = static_cast<const char*>(hit) - text.data();
    std::size_t end = esc + 1;
    if (end < text.size() && text[end] == '[') {
      ++end;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
        ++end;
      }
      const char final_byte = end < text.size() ? text[end] : '\0';
      if ((final_byte >= 'a' && final_byte <= 'z') || (final_byte >= 'A' && final_byte <= 'Z')) {
        out.append(text.substr(copied, esc - copied));
        copied = at = end + 1;
        continue;
      }
    }
    // Not a sequence we remove: the escape stays as it is. The parameters
    // hold no escape, so the next one is found from here in one pass.
    at = esc + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string collapse_cr_lines(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) {
    // Nothing is redrawn: only the leading empty lines go.
    const std::size_t first = text.find_first_not_of('\n');
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
  }
  std::string out;
  out.reserve(text.size());
  for_each_line(text, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t cr = line.rfind('\r');
    if (cr != std::string_view::npos) line.remove_prefix(cr + 1);
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  });
  return out;
}

std::string trim_trailing_whitespace(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(sanitize_trim_end(line));
  });
  return out;
}

std::string merge_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool in_blank_run = false;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view kept = sanitize_trim_end(line);
    const bool blank = sanitize_is_blank(kept);
    if (blank) {
      if (in_blank_run) return;
      if (!out.empty()) out.push_back('\n');
      out.push_back('\n');
      in_blank_run = true;
      return;
    }
    if (in_blank_run) {
      if (!out.empty() && out.back() != '\n') out.push_back('\n');
      in_blank_run = false;
    } else if (!out.empty()) {
      out.push_back('\n');
    }
    out.append(kept);
  });
  return out;
}

std::string sanitize(std::string_view text) {
  return merge_blank_lines(trim_trailing_whitespace(collapse_cr_lines(strip_ansi(text))));
}

}  // namespace quro::compact
