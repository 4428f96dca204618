#include "quroui_channel/autolinks.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace quroui::channel {
namespace {

bool al_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool al_alnum(char c) { return al_alpha(c) || (c >= '0' && c <= '9'); }

bool al_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// The ASCII white space that ends a bare address (vertical tab among it).
bool al_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool al_lower_equal(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// The reader's host characters: anything but white space and punctuation.
bool al_host_char(char32_t cp) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    return !al_space(c) && c != ' ' && !al_ascii_punctuation(c);
  }
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000) {
    return false;
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) == 0;
}

// The host that starts `host` (the reader never looks at its first
// character, nor at the paragraph's last one): its length, or 0 when one
// of its last two labels holds a "_" or, unless `allow_short`, it holds no
// ".". The reader steps byte by byte, so a character beyond ASCII ends the
// host right after its first byte. `second_last_dot` is where the
// next-to-last "." lies (npos when there are fewer than two): a host read
// from any later start before it ends in the same two labels.
struct AlHost {
  std::size_t length = 0;
  std::size_t second_last_dot = std::string_view::npos;
};
AlHost al_host(std::string_view host, bool allow_short) {
  const std::size_t size = host.size();
  std::size_t i = 1;
  std::size_t dots = 0;
  std::size_t underscores_before = 0;
  std::size_t underscores = 0;
  std::size_t last_dot = std::string_view::npos;
  std::size_t second_last_dot = std::string_view::npos;
  for (; size > 0 && i < size - 1; ++i) {
    if (host[i] == '\\' && i < size - 2) ++i;
    const char c = host[i];
    if (c == '_') {
      ++underscores;
    } else if (c == '.') {
      underscores_before = underscores;
      underscores = 0;
      ++dots;
      second_last_dot = last_dot;
      last_dot = i;
    } else if (c != '-') {
      if (static_cast<unsigned char>(c) < 0x80) {
        if (!al_host_char(static_cast<unsigned char>(c))) break;
        continue;
      }
      std::size_t at = i;
      const auto cp = base::utf8_decode(host, at);
      if (!cp || !al_host_char(*cp)) break;
      ++i;  // the next byte continues the character: the host ends there
      break;
    }
  }
  if (underscores_before > 0 || underscores > 0) return {0, second_last_dot};
  return {allow_short || dots > 0 ? i : 0, second_last_dot};
}

// The end of an address text[pos, end) less its trailing punctuation; no
// trimming reaches `floor`.
std::size_t al_trim_end(std::string_view text, std::size_t floor, std::size_t pos,
                        std::size_t end) {
  std::size_t opening = 0;
  std::size_t closing = 0;
  for (std::size_t i = pos; i < end; ++i) {
    if (text[i] == '(') ++opening;
    if (text[i] == ')') ++closing;
  }
  while (end > floor) {
    const char c = text[end - 1];
    switch (c) {
      case ')':
        if (closing <= opening) return end;
        --closing;
        --end;
        break;
      case '?':
      case '!':
      case '.':
      case ',':
      case ':':
      case '*':
      case '_':
      case '~':
      case '\'':
      case '"':
        --end;
        break;
      case ';': {
        // "&name;" reads as an entity, not as part of the address.
        std::size_t at = end - 2;
        while (at > floor && al_alpha(text[at])) --at;
        end = at < end - 2 && text[at] == '&' ? at : end - 1;
        break;
      }
      default:
        return end;
    }
  }
  return end;
}

// Everything from `from` up to white space or "<".
std::size_t al_run_end(std::string_view text, std::size_t from, std::size_t end) {
  while (from < end && !al_space(text[from]) && text[from] != '<') ++from;
  return from;
}

}  // namespace

std::optional<AngleAutolink> angle_autolink_at(std::string_view text) {
  if (text.size() < 3 || text[0] != '<') return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && i <= 33 &&
         (al_alnum(text[i]) || text[i] == '+' || text[i] == '.' || text[i] == '-')) {
    ++i;
  }
  if (al_alpha(text[1]) && i >= 3 && i <= 33 && i < text.size() && text[i] == ':') {
    for (++i; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '>') return AngleAutolink{i + 1, false};
      if (c <= 0x20 || c == 0x7F || c == '<') return std::nullopt;
    }
    return std::nullopt;
  }
  constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
  i = 1;
  while (i < text.size() && (al_alnum(text[i]) || kLocal.find(text[i]) != std::string_view::npos)) {
    ++i;
  }
  if (i == 1 || i >= text.size() || text[i] != '@') return std::nullopt;
  // Labels of letters, digits and inner hyphens, at most 63 each.
  for (bool first = true;; first = false) {
    if (!first && (i >= text.size() || text[i] != '.')) break;
    const std::size_t label = ++i;
    while (i < text.size() && (al_alnum(text[i]) || text[i] == '-')) ++i;
    if (i == label || i - label > 63 || text[label] == '-' || text[i - 1] == '-') {
      return std::nullopt;
    }
  }
  if (i < text.size() && text[i] == '>') return AngleAutolink{i + 1, true};
  return std::nullopt;
}

std::optional<BareUrl> bare_url_at(std::string_view text, std::size_t pos, std::size_t begin,
                                   std::size_t end, BareUrlMemo& memo) {
  if (pos >= end || !may_start_bare_url(text[pos])) return std::nullopt;
  const std::string_view rest = text.substr(pos, end - pos);
  if (rest.starts_with("www.")) {
    if (pos > begin) {
      const char before = text[pos - 1];
      if (!al_space(before) && before != '*' && before != '_' && before != '~' && before != '(') {
        return std::nullopt;
      }
    }
    // A start before the next-to-last "." of a host that failed reads the
    // same characters to the same two last labels: it fails the same way.
    if (pos + 1 <= memo.www_fails_before) return std::nullopt;
    const AlHost host = al_host(rest, false);
    if (host.length == 0) {
      if (host.second_last_dot != std::string_view::npos) {
        memo.www_fails_before = std::max(memo.www_fails_before, pos + host.second_last_dot);
      }
      return std::nullopt;
    }
    const std::size_t stop = al_trim_end(text, pos, pos, al_run_end(text, pos + 4, end));
    if (stop <= pos) return std::nullopt;
    return BareUrl{stop, true};
  }
  if (pos > begin && al_alpha(text[pos - 1])) return std::nullopt;
  static constexpr std::array<std::string_view, 3> kSchemes = {"http://", "https://", "ftp://"};
  for (const std::string_view scheme : kSchemes) {
    if (!al_lower_equal(rest, scheme) || rest.size() <= scheme.size() ||
        !al_alnum(rest[scheme.size()])) {
      continue;
    }
    const std::size_t host = pos + scheme.size();
    if (al_host(text.substr(host, end - host), true).length == 0) return std::nullopt;
    // Trimming never reaches into the scheme: it stops at its ":".
    const std::size_t colon = host - 3;
    const std::size_t stop = al_trim_end(text, colon, colon, al_run_end(text, host, end));
    return BareUrl{stop, false};
  }
  return std::nullopt;
}

}  // namespace quroui::channel
