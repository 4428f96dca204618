#include "quro_memory/index.h"

#include <fmt/format.h>

#include <vector>

#include "base/lines.h"
#include "base/utf8.h"

namespace quro::memory {

namespace {

std::string index_size_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

// `text` cut to at most `max` bytes, backing off to a character boundary.
std::string_view index_prefix_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  // Continuation bytes are 10xxxxxx; the text is well-formed here.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

TruncatedIndex truncate_index(std::string_view index) {
  std::string valid;
  if (!base::is_valid_utf8(index)) {
    valid = base::utf8_lossy(index);
    index = valid;
  }
  const std::string_view trimmed = base::trim_unicode(index);
  if (trimmed.empty()) return TruncatedIndex{};

  const std::vector<std::string_view> lines = base::split_lines(trimmed);
  TruncatedIndex out;
  out.line_count = lines.size();
  out.byte_count = trimmed.size();
  const bool over_lines = out.line_count > kMaxIndexLines;
  const bool over_bytes = out.byte_count > kMaxIndexBytes;
  if (!over_lines && !over_bytes) {
    out.content = std::string(trimmed);
    return out;
  }

  std::string text;
  if (over_lines) {
    for (std::size_t i = 0; i < kMaxIndexLines; ++i) {
      if (i > 0) text.push_back('\n');
      text.append(lines[i]);
    }
  } else {
    text = std::string(trimmed);
  }
  if (text.size() > kMaxIndexBytes) {
    const std::size_t newline = std::string_view(text).substr(0, kMaxIndexBytes).rfind('\n');
    if (newline != std::string_view::npos && newline > 0) {
      text.resize(newline);
    } else {
      text.resize(index_prefix_bytes(text, kMaxIndexBytes).size());
    }
  }

  std::string reason;
  if (over_lines && over_bytes) {
    reason = fmt::format("{} lines and {}", out.line_count, index_size_text(out.byte_count));
  } else if (over_lines) {
    reason = fmt::format("{} lines (limit: {})", out.line_count, kMaxIndexLines);
  } else {
    reason = fmt::format("{} (limit: {}) \xE2\x80\x94 index entries are too long",
                         index_size_text(out.byte_count), index_size_text(kMaxIndexBytes));
  }
  out.content = fmt::format(
      "{}\n\n> WARNING: MEMORY.md is {}. Only part of it was loaded. Keep index entries to one "
      "line under ~200 chars; move detail into topic files.",
      text, reason);
  out.was_truncated = true;
  return out;
}

}  // namespace quro::memory
