#include "base/utf8.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace base {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<char32_t> utf8_decode(std::string_view text, std::size_t& pos) {
  std::size_t len = utf8_sequence_length(text.substr(pos));
  if (len == 0) {
    ++pos;
    return std::nullopt;
  }
  auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]));
  };
  char32_t cp;
  switch (len) {
    case 1:
      cp = b(0);
      break;
    case 2:
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += len;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    auto cp = utf8_decode(text, pos);
    if (!cp || !is_unicode_whitespace(*cp)) break;
    start = pos;
  }
  return text.substr(start);
}

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last sequence.
    std::size_t begin = end - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    std::size_t pos = begin;
    auto cp = utf8_decode(text, pos);
    if (!cp || pos != end || !is_unicode_whitespace(*cp)) break;
    end = begin;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  return trim_end_unicode(trim_start_unicode(text));
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string utf8_lossy_showing_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t nul = std::min(text.find('\0', i), text.size());
    out += utf8_lossy(text.substr(i, nul - i));
    if (nul < text.size()) out += "\\0";
    i = nul + 1;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max_chars && end < text.size(); ++n) {
    std::size_t len = utf8_sequence_length(text.substr(end));
    end += len == 0 ? 1 : len;
  }
  return text.substr(0, end);
}

std::size_t grapheme_floor(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  if (pos == 0 || pos == text.size()) return pos;
  // Without a break iterator, at least no character is left in part.
  // The first byte of the character `pos` falls in (a stray continuation
  // byte is a character of its own).
  const auto char_start = [&] {
    for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
      if ((static_cast<unsigned char>(text[pos - back + 1]) & 0xC0) != 0x80) break;
      const std::size_t lead = pos - back;
      const std::size_t length = utf8_sequence_length(text.substr(lead));
      if (length > back) return lead;
    }
    return pos;
  };
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return char_start();
  // Whether a cluster ends before a character is decided by what precedes
  // it and by that one character: the iterator is given no more, so a
  // cluster far longer than the text before `pos` (thousands of marks or
  // joined emoji) is not read to its end.
  {
    const std::size_t at = char_start();
    const std::size_t length = utf8_sequence_length(text.substr(at));
    text = text.substr(0, at + (length == 0 ? 1 : length));
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !clusters) {
    utext_close(utext);
    return char_start();
  }
  clusters->setText(utext, status);
  // The iterator reads an offset inside a character as that character's
  // start, so it is given the start.
  std::size_t floor = char_start();
  if (U_SUCCESS(status) && floor > 0) {
    const auto at = static_cast<int32_t>(floor);
    const int32_t found = clusters->isBoundary(at) ? at : clusters->preceding(at);
    floor = found == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(found);
  }
  clusters.reset();
  utext_close(utext);
  return floor;
}

std::string collapse_unicode_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;  // white space seen since the last word
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = utf8_decode(text, pos);
    if (cp && is_unicode_whitespace(*cp)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

namespace {

// Full Unicode case mapping of `text` by `icu_map` (utf8ToLower or
// utf8ToUpper), with a fast path that maps ASCII letters from `from` to `to`.
template <class IcuMap>
std::string map_case(std::string_view text, char from, char to, IcuMap icu_map) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return out;
  }
  // ICU copies ill-formed bytes through unchanged; the result must be text.
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  // ICU measures text in int32_t; nothing this system case-maps (names,
  // search terms, keys) comes near that, so a larger text stays as it is.
  if (valid.size() > static_cast<std::size_t>(INT32_MAX)) return valid;
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") keeps the Turkish and Lithuanian rules out.
  icu_map("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr,
          status);
  if (U_FAILURE(status)) return valid;  // out of memory
  return out;
}

}  // namespace

std::string utf8_to_lower(std::string_view text) {
  return map_case(text, 'A', 'a', [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string utf8_to_upper(std::string_view text) {
  return map_case(text, 'a', 'A', [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

std::string utf8_to_nfc(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || valid.size() > static_cast<std::size_t>(INT32_MAX)) return valid;
  const icu::StringPiece piece(valid.data(), static_cast<int32_t>(valid.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return valid;
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  status = U_ZERO_ERROR;
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return valid;  // out of memory
  return out;
}

}  // namespace base
