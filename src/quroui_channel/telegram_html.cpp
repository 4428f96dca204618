#include "quroui_channel/telegram_html.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "quroui_channel/autolinks.h"
#include "quroui_channel/backtick_runs.h"

namespace quroui::channel {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// --- characters ---------------------------------------------------------------

enum class TgCharClass : std::uint8_t { Space, Punctuation, Other };

bool tg_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// CommonMark's classes: Unicode white space, punctuation (the P and S
// general categories), anything else.
TgCharClass tg_class_of(char32_t cp) {
  if (base::is_unicode_whitespace(cp)) return TgCharClass::Space;
  if (cp < 0x80) {
    return tg_ascii_punctuation(static_cast<char>(cp)) ? TgCharClass::Punctuation
                                                       : TgCharClass::Other;
  }
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return TgCharClass::Punctuation;
    default:
      return TgCharClass::Other;
  }
}

// The class of the character that ends just before `pos`; the start of the
// text counts as white space, a byte that starts no character as other.
TgCharClass tg_class_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return TgCharClass::Space;
  std::size_t begin = pos - 1;
  while (begin > 0 && pos - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
    --begin;
  }
  std::size_t at = begin;
  const auto cp = base::utf8_decode(text, at);
  return cp && at == pos ? tg_class_of(*cp) : TgCharClass::Other;
}

TgCharClass tg_class_after(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return TgCharClass::Space;
  const auto cp = base::utf8_decode(text, pos);
  return cp ? tg_class_of(*cp) : TgCharClass::Other;
}

// A word character of a fence's language: letters, marks, decimal and
// letter numbers, connector punctuation and the two joiners.
bool tg_word_char(char32_t cp) {
  if (cp == 0x200C || cp == 0x200D) return true;
  const auto mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_PC_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & mask) != 0;
}

// The entity that stands for `c` in Telegram HTML, or nothing for a
// character that stands for itself.
std::string_view tg_entity_of(char c, bool attribute) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return attribute ? "&quot;" : "";
    default:
      return "";
  }
}

void tg_escape_into(std::string& out, std::string_view text, bool attribute) {
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = tg_entity_of(text[i], attribute);
    if (entity.empty()) continue;
    out.append(text.substr(plain_from, i - plain_from));
    out += entity;
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
}

// `text` with each backslash that escapes ASCII punctuation left out.
std::string tg_unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && tg_ascii_punctuation(text[i + 1])) ++i;
    out += text[i];
  }
  return out;
}

// The character a reference of a link's address names ("&amp;", "&#38;",
// "&#x26;", ...), or nothing for a reference we do not read: named ones
// beyond the XML five and "&nbsp;" stay as written. A number that names
// no character reads as U+FFFD, as CommonMark reads it.
std::optional<std::string> tg_reference(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed = {
      {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00A0"}}};
  for (const auto& [key, value] : kNamed) {
    if (name == key) return std::string(value);
  }
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > (hex ? 6u : 7u)) return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
  std::string out;
  base::utf8_append(out, static_cast<char32_t>(value));
  return out;
}

// `text` with the character references we read standing for their
// characters.
std::string tg_decoded_references(std::string_view address) {
  std::string decoded;
  decoded.reserve(address.size());
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '&') {
      const std::size_t semi = address.substr(i, 34).find(';');
      if (semi != kNone) {
        if (auto named = tg_reference(address.substr(i + 1, semi - 1))) {
          decoded += *named;
          i += semi;
          continue;
        }
      }
    }
    decoded += address[i];
  }
  return decoded;
}

// A link's address as CommonMark's reference implementation reads it:
// character references read first, then a backslash before ASCII
// punctuation stands for that character alone.
std::string tg_link_address(std::string_view address) {
  return tg_unescaped(tg_decoded_references(address));
}

// --- raw anchors -------------------------------------------------------------

// Where a link's parts lie: its text, its address, and its end.
struct TgLinkSpan {
  std::size_t text_begin = 0;
  std::size_t text_end = 0;
  std::size_t address_begin = 0;
  std::size_t address_end = 0;
  std::size_t end = 0;
};

// The next place of `needle` at or after a position, remembered: asked
// from ever later positions, each search covers text not searched before.
class TgNextOf {
 public:
  explicit TgNextOf(std::string_view needle) : needle_(needle) {}
  std::size_t at(std::string_view text, std::size_t from) {
    if (!searched_ || (found_ != kNone && found_ < from)) {
      found_ = text.find(needle_, from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view needle_;
  std::size_t found_ = kNone;
  bool searched_ = false;
};

// The places an anchor's tags are looked up at, kept for one pass.
struct TgAnchorMemo {
  TgNextOf tag_end{">"};
  TgNextOf lower_close{"</a"};
  TgNextOf upper_close{"</A"};
};

bool tg_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool tg_attribute_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == ':';
}

// The anchor whose "<" is text[pos], within text[pos, end): "<a", white
// space, attributes (names, each with an optional value, quoted or not) of
// which one is href, ">", its text, then "</a" and ">" with optional white
// space between. The start tag ends at its first ">", so a quoted value
// holding ">" makes no anchor; nor does one without an end tag.
std::optional<TgLinkSpan> tg_anchor_at(std::string_view text, std::size_t pos, std::size_t end,
                                     TgAnchorMemo& memo) {
  if (pos + 3 > end || (text[pos + 1] != 'a' && text[pos + 1] != 'A') ||
      !tg_tag_space(text[pos + 2])) {
    return std::nullopt;
  }
  const std::size_t gt = memo.tag_end.at(text, pos);
  if (gt == kNone || gt >= end) return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> href;
  std::size_t k = pos + 2;
  while (true) {
    while (k < gt && tg_tag_space(text[k])) ++k;
    if (k >= gt) break;
    const std::size_t name_begin = k;
    while (k < gt && tg_attribute_name_char(text[k])) ++k;
    if (k == name_begin) return std::nullopt;
    std::string name(text.substr(name_begin, k - name_begin));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (k < gt && tg_tag_space(text[k])) ++k;
    std::size_t value_begin = k;
    std::size_t value_end = k;
    if (k < gt && text[k] == '=') {
      ++k;
      while (k < gt && tg_tag_space(text[k])) ++k;
      if (k >= gt) return std::nullopt;
      if (text[k] == '"' || text[k] == '\'') {
        const std::size_t quote = text.substr(0, gt).find(text[k], k + 1);
        if (quote == kNone) return std::nullopt;
        value_begin = k + 1;
        value_end = quote;
        k = quote + 1;
      } else {
        value_begin = k;
        while (k < gt && !tg_tag_space(text[k]) && text[k] != '"' && text[k] != '\'') ++k;
        value_end = k;
      }
    }
    if (name == "href" && !href) href.emplace(value_begin, value_end);
  }
  if (!href) return std::nullopt;
  const std::size_t lower = memo.lower_close.at(text, gt + 1);
  const std::size_t upper = memo.upper_close.at(text, gt + 1);
  const std::size_t close = std::min(lower, upper);
  if (close == kNone || close >= end) return std::nullopt;
  std::size_t after = close + 3;
  while (after < end && tg_tag_space(text[after])) ++after;
  if (after >= end || text[after] != '>') return std::nullopt;
  return TgLinkSpan{.text_begin = gt + 1,
                    .text_end = close,
                    .address_begin = href->first,
                    .address_end = href->second,
                    .end = after + 1};
}

// An anchor's address as a chat may open it: its references read once, as
// HTML reads them, and the white space around it left out; nothing for a
// scheme a chat should not open ("javascript:", a relative path, ...).
std::optional<std::string> tg_anchor_href(std::string_view written) {
  std::string href = tg_decoded_references(written);
  const auto first = href.find_first_not_of(" \t\r\n\f");
  if (first == std::string::npos) return std::nullopt;
  href = href.substr(first, href.find_last_not_of(" \t\r\n\f") - first + 1);
  std::string scheme = href.substr(0, href.find(':') == std::string::npos ? 0 : href.find(':') + 1);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http:" || scheme == "https:" || scheme == "tg:") {
    if (href.compare(scheme.size(), 2, "//") == 0) return href;
    return std::nullopt;
  }
  if (scheme == "mailto:") return href;
  return std::nullopt;
}

// --- tokens -------------------------------------------------------------------

struct TgToken {
  enum class Kind : std::uint8_t { Text, Delimiter, Code, Link, Autolink, LineFeed };
  Kind kind = Kind::Text;
  // Text, Delimiter, LineFeed: the characters; Code: the code; Link: its
  // text; Autolink: the address as written (inside "<...>" for one in
  // brackets).
  std::size_t begin = 0;
  std::size_t end = 0;
  // Link: the address as written (backslash escapes still in it), and
  // where the link ends (after its ")").
  std::size_t address_begin = 0;
  std::size_t address_end = 0;
  std::size_t link_end = 0;
  // Delimiter: the run's character, its characters not yet used, its
  // length as written, and what it may do. Autolink: 'u' for a bare
  // address, 'w' for a bare "www." one, 'a' for "<scheme:...>", 'e' for
  // "<local@domain>".
  char marker = 0;
  std::size_t left = 0;
  std::size_t length = 0;
  bool can_open = false;
  bool can_close = false;
  // Delimiter: the tags ('b', 'i') it opens and closes, innermost first.
  std::string opens;
  std::string closes;
};

bool tg_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The ASCII white space a paragraph's end loses.
bool tg_bare_url_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether text[at] is a backslash that escapes the punctuation after it.
bool tg_escapes(std::string_view text, std::size_t at, std::size_t end) {
  return text[at] == '\\' && at + 1 < end && tg_ascii_punctuation(text[at + 1]);
}

// A character that ends an address written without <...>: a space or an
// ASCII control character.
bool tg_ends_bare_address(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7F;
}

// The links of text[begin, end) as CommonMark's inline links read them:
// "[" text "](" address, an optional title, ")" with optional white space
// around the address and the title. The text holds balanced brackets and
// may go on over a line feed, never past a blank line; a code span in it
// is taken first, so its brackets count for nothing; a link holds no link.
// The address is "<...>" (no line feed, no "<") or a run without spaces
// and control characters whose parentheses balance; a backslash escapes
// the punctuation after it. Nothing of the reply is lost when a link is
// refused: its characters stay text. Autolinks come before the brackets
// around them, and so do bare addresses where no "[" is open; the finder
// keeps where those addresses lie for the tokenizer.
//
// One pass from left to right keeps the open brackets on a stack; every
// bracket's partner and every parenthesis's partner are found once, so
// checking an address costs constant time and a whole reply linear time.
class TgLinkFinder {
 public:
  TgLinkFinder(std::string_view text, std::size_t begin, std::size_t end)
      : text_(text), begin_(begin), end_(end), paragraph_end_(end) {
    // The reader takes a paragraph without the white space that ends it.
    while (paragraph_end_ > begin_ && tg_bare_url_space(text_[paragraph_end_ - 1])) {
      --paragraph_end_;
    }
    // Most replies hold no bracket: bare addresses are then read where
    // they stand, and the scan below is not needed.
    const std::string_view region = text.substr(begin, end - begin);
    if (region.find('[') == std::string_view::npos) return;
    if (end - begin >= kNoPlace) return;  // positions are kept in 32 bits
    if (region.find("](") != std::string_view::npos) read_parentheses();
    scanned_ = true;
    // GitHub's reader links no bare address after a "[" still open. A "["
    // that no "]" of its paragraph ever closes is plain text, so it is
    // read again as text: it keeps the addresses after it whole.
    const std::vector<std::size_t> unclosed = find_links({});
    if (!unclosed.empty()) find_links(unclosed);
    std::sort(links_.begin(), links_.end(),
              [](const TgLinkSpan& a, const TgLinkSpan& b) { return a.text_begin < b.text_begin; });
  }

  // The link whose "[" is at `pos`.
  std::optional<TgLinkSpan> at(std::size_t pos) const {
    const auto found =
        std::lower_bound(links_.begin(), links_.end(), pos + 1,
                         [](const TgLinkSpan& link, std::size_t p) { return link.text_begin < p; });
    if (found == links_.end() || found->text_begin != pos + 1) return std::nullopt;
    return *found;
  }

  // The bare address that starts at `pos` outside every link; asked from
  // ever later positions.
  std::optional<BareUrl> bare_url(std::size_t pos) {
    if (!scanned_) return bare_url_at(text_, pos, begin_, paragraph_end_, memo_);
    while (next_url_ < urls_.size() && urls_[next_url_].first < pos) ++next_url_;
    if (next_url_ == urls_.size() || urls_[next_url_].first != pos) return std::nullopt;
    return urls_[next_url_].second;
  }

 private:
  static constexpr std::uint32_t kNoPlace = UINT32_MAX;

  // What is known of each position (relative to `begin_`): the balance of
  // parentheses before it, the partner of a "(" there, and the next
  // character at or after it that ends a bare address.
  struct Place {
    std::int32_t depth = 0;
    std::uint32_t partner = kNoPlace;
    std::uint32_t next_stop = 0;
  };

  std::uint32_t local(std::size_t pos) const { return static_cast<std::uint32_t>(pos - begin_); }
  std::size_t global(std::uint32_t place) const {
    return place == kNoPlace ? kNone : begin_ + place;
  }

  void read_parentheses() {
    const std::size_t n = end_ - begin_;
    places_.assign(n + 1, Place{});
    std::vector<std::uint32_t> open;
    std::int32_t depth = 0;
    bool escaped = false;
    for (std::size_t i = begin_; i < end_; ++i) {
      places_[local(i)].depth = depth;
      if (escaped) {
        escaped = false;
        continue;
      }
      const char c = text_[i];
      if (tg_escapes(text_, i, end_)) {
        escaped = true;
      } else if (c == '(') {
        open.push_back(local(i));
        ++depth;
      } else if (c == ')') {
        if (!open.empty()) {
          places_[open.back()].partner = local(i);
          open.pop_back();
        }
        --depth;
      }
    }
    places_[n].depth = depth;
    places_[n].next_stop = static_cast<std::uint32_t>(n);
    for (std::size_t i = end_; i-- > begin_;) {
      places_[local(i)].next_stop =
          tg_ends_bare_address(text_[i]) ? local(i) : places_[local(i) + 1].next_stop;
    }
  }

  // The balance of parentheses before `pos`.
  std::int32_t depth_before(std::size_t pos) const { return places_[local(pos)].depth; }

  // Spaces and tabs, then at most one line feed and the spaces and tabs
  // after it; kNone when that line feed ends a blank line.
  std::size_t skip_white(std::size_t pos) const {
    while (pos < end_ && tg_space_or_tab(text_[pos])) ++pos;
    if (pos < end_ && text_[pos] == '\n') {
      ++pos;
      while (pos < end_ && tg_space_or_tab(text_[pos])) ++pos;
      if (pos < end_ && text_[pos] == '\n') return kNone;
    }
    return pos;
  }

  // A title opened at `pos` ("...", '...' or (...)): the position after it,
  // or kNone. It may go on over line feeds, never past a blank line.
  std::size_t title_end(std::size_t pos) const {
    const char open = text_[pos];
    const char close = open == '(' ? ')' : open;
    for (std::size_t i = pos + 1; i < end_; ++i) {
      const char c = text_[i];
      if (tg_escapes(text_, i, end_)) {
        ++i;
        continue;
      }
      if (c == close) return i + 1;
      if (open == '(' && c == '(') return kNone;
      if (c == '\n') {
        std::size_t k = i + 1;
        while (k < end_ && tg_space_or_tab(text_[k])) ++k;
        if (k < end_ && text_[k] == '\n') return kNone;
      }
    }
    return kNone;
  }

  // The inline link's "(...)" that opens at `paren`, for a text that ends
  // just before it.
  std::optional<TgLinkSpan> destination(std::size_t paren) const {
    std::size_t pos = skip_white(paren + 1);
    if (pos == kNone || pos >= end_) return std::nullopt;
    TgLinkSpan span;
    if (text_[pos] == '<') {
      std::size_t i = pos + 1;
      for (; i < end_; ++i) {
        const char c = text_[i];
        if (tg_escapes(text_, i, end_)) {
          ++i;
        } else if (c == '>' || c == '<' || c == '\n') {
          break;
        }
      }
      if (i >= end_ || text_[i] != '>') return std::nullopt;
      // The spaces just inside the brackets are no part of the address.
      span.address_begin = pos + 1;
      span.address_end = i;
      while (span.address_begin < i && tg_space_or_tab(text_[span.address_begin])) {
        ++span.address_begin;
      }
      while (span.address_end > span.address_begin &&
             tg_space_or_tab(text_[span.address_end - 1])) {
        --span.address_end;
      }
      pos = i + 1;
    } else {
      // The address ends at the ")" that closes the link's "(", or before
      // that at a space, where its parentheses must balance.
      const std::size_t closing = global(places_[local(paren)].partner);
      const std::size_t stop = global(places_[local(pos)].next_stop);
      span.address_begin = pos;
      if (closing != kNone && closing < stop) {
        span.address_end = closing;
      } else {
        if (depth_before(stop) != depth_before(pos)) return std::nullopt;
        span.address_end = stop;
      }
      pos = span.address_end;
    }
    if (span.address_end == span.address_begin) return std::nullopt;
    pos = skip_white(pos);
    if (pos == kNone || pos >= end_) return std::nullopt;
    if (text_[pos] != ')') {
      // A title must be set off from the address.
      if (!(text_[pos] == '"' || text_[pos] == '\'' || text_[pos] == '(') ||
          !tg_ends_bare_address(text_[pos - 1])) {
        return std::nullopt;
      }
      pos = title_end(pos);
      if (pos == kNone) return std::nullopt;
      pos = skip_white(pos);
      if (pos == kNone || pos >= end_ || text_[pos] != ')') return std::nullopt;
    }
    span.end = pos + 1;
    return span;
  }

  // Finds the links and the bare addresses outside them, the "[" at the
  // (ascending) positions `plain` read as text; returns the "[" that no
  // "]" closed.
  std::vector<std::size_t> find_links(const std::vector<std::size_t>& plain) {
    links_.clear();
    urls_.clear();
    std::vector<std::size_t> unclosed;
    std::size_t next_plain = 0;
    BareUrlMemo memo;
    TgAnchorMemo anchors;
    // The brackets open, and how many of them (from the bottom) a link
    // found since they opened keeps from being links themselves.
    std::vector<std::size_t> open;
    std::size_t inactive = 0;
    BacktickRuns runs(text_);
    std::size_t i = begin_;
    while (i < end_) {
      const char c = text_[i];
      if (tg_escapes(text_, i, end_)) {
        i += 2;
        continue;
      }
      if (c == '`') {
        i = runs.code_span_at(i, end_).end;
        continue;
      }
      // An autolink comes before any bracket in it; a bare address too,
      // where no bracket is open.
      if (c == '<') {
        if (const auto anchor = tg_anchor_at(text_, i, end_, anchors)) {
          i = anchor->end;
          continue;
        }
        if (const auto autolink = angle_autolink_at(text_.substr(i, end_ - i))) {
          i += autolink->length;
          continue;
        }
      }
      if (open.empty() && may_start_bare_url(c)) {
        if (const auto url = bare_url_at(text_, i, begin_, paragraph_end_, memo)) {
          urls_.emplace_back(i, *url);
          i = url->end;
          continue;
        }
      }
      if (c == '\n') {
        // A blank line ends the paragraph, and every bracket open in it.
        std::size_t k = i + 1;
        while (k < end_ && tg_space_or_tab(text_[k])) ++k;
        if (k < end_ && text_[k] == '\n') {
          unclosed.insert(unclosed.end(), open.begin(), open.end());
          open.clear();
          inactive = 0;
        }
        ++i;
        continue;
      }
      if (c == '[') {
        while (next_plain < plain.size() && plain[next_plain] < i) ++next_plain;
        if (next_plain == plain.size() || plain[next_plain] != i) open.push_back(i);
        ++i;
        continue;
      }
      if (c != ']' || open.empty()) {
        ++i;
        continue;
      }
      const std::size_t opener = open.back();
      const bool active = open.size() > inactive;
      open.pop_back();
      inactive = std::min(inactive, open.size());
      std::optional<TgLinkSpan> span;
      if (active && i + 1 < end_ && text_[i + 1] == '(') span = destination(i + 1);
      if (span) {
        span->text_begin = opener + 1;
        span->text_end = i;
        // A link with nothing to show stays text, but it still is a link
        // that the brackets around it may not hold.
        if (span->text_end > span->text_begin) links_.push_back(*span);
        inactive = open.size();
        i = span->end;
        continue;
      }
      ++i;
    }
    unclosed.insert(unclosed.end(), open.begin(), open.end());
    return unclosed;
  }

  std::string_view text_;
  std::size_t begin_;
  std::size_t end_;
  std::size_t paragraph_end_;
  bool scanned_ = false;
  std::vector<Place> places_;
  std::vector<TgLinkSpan> links_;                      // by position, once found
  std::vector<std::pair<std::size_t, BareUrl>> urls_;  // by position: start, address
  std::size_t next_url_ = 0;
  BareUrlMemo memo_;  // of the addresses read where they stand
};

class TgTokenizer {
 public:
  TgTokenizer(std::string_view text, std::vector<TgToken>& out)
      : text_(text), out_(out), runs_(text) {}

  // Tokens of text[begin, end); links only where `links` is set.
  void run(std::size_t begin, std::size_t end, bool links) {
    std::optional<TgLinkFinder> links_found;
    if (links) links_found.emplace(text_, begin, end);
    std::size_t text_from = begin;
    auto flush = [&](std::size_t upto) {
      if (upto > text_from)
        out_.push_back({.kind = TgToken::Kind::Text, .begin = text_from, .end = upto});
    };
    std::size_t i = begin;
    while (i < end) {
      const char c = text_[i];
      if (tg_escapes(text_, i, end)) {
        i += 2;
        continue;
      }
      // The agent's own links, autolinks and bare addresses are read
      // before emphasis: their characters are the address, as written.
      if (c == '<' && links) {
        if (const auto anchor = tg_anchor_at(text_, i, end, anchors_)) {
          flush(i);
          out_.push_back({.kind = TgToken::Kind::Link,
                          .begin = anchor->text_begin,
                          .end = anchor->text_end,
                          .address_begin = anchor->address_begin,
                          .address_end = anchor->address_end,
                          .link_end = anchor->end,
                          .marker = 'h'});
          i = text_from = anchor->end;
          continue;
        }
      }
      if (c == '<') {
        if (const auto autolink = angle_autolink_at(text_.substr(i, end - i))) {
          flush(i);
          const std::size_t after = i + autolink->length;
          out_.push_back({.kind = TgToken::Kind::Autolink,
                          .begin = i + 1,
                          .end = after - 1,
                          .link_end = after,
                          .marker = autolink->email ? 'e' : 'a'});
          i = text_from = after;
          continue;
        }
      }
      if (links && may_start_bare_url(c)) {
        if (const auto url = links_found->bare_url(i)) {
          flush(i);
          out_.push_back({.kind = TgToken::Kind::Autolink,
                          .begin = i,
                          .end = url->end,
                          .link_end = url->end,
                          .marker = url->www ? 'w' : 'u'});
          i = text_from = url->end;
          continue;
        }
      }
      if (c == '`') {
        const auto span = runs_.code_span_at(i, end);
        if (span.code_end != kNone) {
          flush(i);
          out_.push_back(
              {.kind = TgToken::Kind::Code, .begin = span.code_begin, .end = span.code_end});
          text_from = span.end;
        }
        // Without a run of the same length after it the run is text.
        i = span.end;
        continue;
      }
      if (c == '[' && links) {
        if (const auto link = links_found->at(i)) {
          flush(i);
          out_.push_back({.kind = TgToken::Kind::Link,
                          .begin = link->text_begin,
                          .end = link->text_end,
                          .address_begin = link->address_begin,
                          .address_end = link->address_end,
                          .link_end = link->end});
          i = text_from = link->end;
          continue;
        }
        ++i;
        continue;
      }
      if (c == '*' || c == '_') {
        std::size_t j = i;
        while (j < end && text_[j] == c) ++j;
        flush(i);
        out_.push_back(delimiter(i, j, c));
        i = text_from = j;
        continue;
      }
      if (c == '~') {
        // Strikethrough takes a run of exactly two; any other run is text.
        std::size_t j = i;
        while (j < end && text_[j] == c) ++j;
        if (j - i == 2) {
          flush(i);
          out_.push_back(delimiter(i, j, c));
          text_from = j;
        }
        i = j;
        continue;
      }
      if (c == '\n') {
        flush(i);
        out_.push_back({.kind = TgToken::Kind::LineFeed, .begin = i, .end = i + 1});
        i = text_from = i + 1;
        continue;
      }
      ++i;
    }
    flush(end);
  }

 private:
  TgToken delimiter(std::size_t begin, std::size_t end, char marker) const {
    const TgCharClass before = tg_class_before(text_, begin);
    const TgCharClass after = tg_class_after(text_, end);
    const bool left_flanking = after != TgCharClass::Space &&
                               (after != TgCharClass::Punctuation || before != TgCharClass::Other);
    const bool right_flanking = before != TgCharClass::Space &&
                                (before != TgCharClass::Punctuation || after != TgCharClass::Other);
    TgToken t{.kind = TgToken::Kind::Delimiter, .begin = begin, .end = end};
    t.marker = marker;
    t.left = t.length = end - begin;
    if (marker == '*' || marker == '~') {
      t.can_open = left_flanking;
      t.can_close = right_flanking;
    } else {
      t.can_open = left_flanking && (!right_flanking || before == TgCharClass::Punctuation);
      t.can_close = right_flanking && (!left_flanking || after == TgCharClass::Punctuation);
    }
    return t;
  }

  std::string_view text_;
  std::vector<TgToken>& out_;
  BacktickRuns runs_;
  TgAnchorMemo anchors_;
};

// --- emphasis -----------------------------------------------------------------

// CommonMark's "process emphasis" over the delimiters of one line (token
// indices in text order): each closer takes the nearest opener of its kind
// that the rule of three allows, two characters for <b> when both have two,
// else one for <i>; the delimiters between a matched pair become text. The
// lowest opener worth looking at is kept per kind, so a line costs linear
// time however many delimiters fail.
void tg_match_emphasis(std::vector<TgToken>& tokens, const std::vector<std::size_t>& delimiters) {
  const auto n = static_cast<std::ptrdiff_t>(delimiters.size());
  if (n < 2) return;
  std::vector<std::ptrdiff_t> prev(static_cast<std::size_t>(n));
  std::vector<std::ptrdiff_t> next(static_cast<std::size_t>(n));
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    prev[static_cast<std::size_t>(k)] = k - 1;
    next[static_cast<std::size_t>(k)] = k + 1;
  }
  auto unlink = [&](std::ptrdiff_t k) {
    const auto p = prev[static_cast<std::size_t>(k)];
    const auto q = next[static_cast<std::size_t>(k)];
    if (p >= 0) next[static_cast<std::size_t>(p)] = q;
    if (q < n) prev[static_cast<std::size_t>(q)] = p;
  };
  auto token = [&](std::ptrdiff_t k) -> TgToken& {
    return tokens[delimiters[static_cast<std::size_t>(k)]];
  };
  // [marker: *, _, ~][closer can open][closer length % 3]
  std::array<std::array<std::array<std::ptrdiff_t, 3>, 2>, 3> bottom{};
  for (auto& by_open : bottom)
    for (auto& by_length : by_open) by_length.fill(-1);

  std::ptrdiff_t current = 0;
  while (current < n) {
    TgToken& closer = token(current);
    if (!closer.can_close) {
      current = next[static_cast<std::size_t>(current)];
      continue;
    }
    const std::size_t kind = closer.marker == '*' ? 0 : closer.marker == '_' ? 1 : 2;
    auto& floor = bottom[kind][closer.can_open ? 1 : 0][closer.length % 3];
    std::ptrdiff_t opener = prev[static_cast<std::size_t>(current)];
    for (; opener >= 0 && opener > floor; opener = prev[static_cast<std::size_t>(opener)]) {
      const TgToken& o = token(opener);
      if (o.marker != closer.marker || !o.can_open) continue;
      // Strikethrough pairs two tildes with two; the rule of three is
      // emphasis's alone.
      if (o.marker == '~') break;
      const bool either_both = o.can_close || closer.can_open;
      const bool threes =
          (o.length + closer.length) % 3 == 0 && !(o.length % 3 == 0 && closer.length % 3 == 0);
      if (!(either_both && threes)) break;
    }
    if (opener < 0 || opener <= floor) {
      floor = prev[static_cast<std::size_t>(current)];
      const auto after = next[static_cast<std::size_t>(current)];
      if (!closer.can_open) unlink(current);
      current = after;
      continue;
    }
    TgToken& o = token(opener);
    const std::size_t use = o.left >= 2 && closer.left >= 2 ? 2 : 1;
    const char tag = o.marker == '~' ? 's' : use == 2 ? 'b' : 'i';
    o.left -= use;
    closer.left -= use;
    o.opens += tag;
    closer.closes += tag;
    next[static_cast<std::size_t>(opener)] = current;
    prev[static_cast<std::size_t>(current)] = opener;
    if (o.left == 0) unlink(opener);
    if (closer.left == 0) {
      const auto after = next[static_cast<std::size_t>(current)];
      unlink(current);
      current = after;
    }
  }
}

// Runs the matcher line by line: a line feed, and a code span or a link
// holding one, end the delimiters' reach.
void tg_match_lines(std::vector<TgToken>& tokens, std::string_view text) {
  std::vector<std::size_t> line;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const TgToken& t = tokens[k];
    const std::size_t last = t.kind == TgToken::Kind::Link ? t.link_end : t.end;
    const bool breaks = t.kind == TgToken::Kind::LineFeed ||
                        ((t.kind == TgToken::Kind::Code || t.kind == TgToken::Kind::Link) &&
                         text.substr(t.begin, last - t.begin).find('\n') != kNone);
    if (breaks) {
      tg_match_emphasis(tokens, line);
      line.clear();
    } else if (t.kind == TgToken::Kind::Delimiter) {
      line.push_back(k);
    }
  }
  tg_match_emphasis(tokens, line);
}

// --- writing ------------------------------------------------------------------

// Writes the HTML; emphasis tags are opened lazily, right before the next
// visible character, so that none is ever written around nothing.
class TgHtmlWriter {
 public:
  explicit TgHtmlWriter(std::string& out) : out_(out) {}

  void text(std::string_view text) {
    if (text.empty()) return;
    write_pending();
    tg_escape_into(out_, text, false);
  }
  // Text outside code: a backslash before ASCII punctuation stands for
  // that character alone.
  void prose(std::string_view text) { this->text(tg_unescaped(text)); }
  void open(char tag) { open_.push_back(tag); }
  void close(char tag) {
    // Matched pairs nest, so `tag` is the innermost; should it ever not
    // be, the tags above it are closed and opened again, which keeps the
    // output balanced all the same.
    std::size_t at = open_.size();
    while (at > 0 && open_[at - 1] != tag) --at;
    if (at == 0) return;
    const std::string above = open_.substr(at);
    close_written_down_to(at - 1);
    open_.resize(at - 1);
    open_ += above;
  }
  // Code may not sit inside any other entity: the emphasis around it is
  // closed first and opened again at the next visible character.
  void code(std::string_view code) {
    close_written_down_to(0);
    out_ += "<code>";
    tg_escape_into(out_, code, false);
    out_ += "</code>";
  }
  void block(std::string_view code) {
    close_written_down_to(0);
    out_ += "<pre><code>";
    tg_escape_into(out_, code, false);
    out_ += "</code></pre>";
  }
  // `address` as written: a backslash before punctuation stands for that
  // character alone.
  void begin_link(std::string_view address) { begin_link_to(tg_link_address(address)); }
  // `href` as it is linked.
  void begin_link_to(std::string_view href) {
    write_pending();
    out_ += "<a href=\"";
    tg_escape_into(out_, href, true);
    out_ += "\">";
  }
  void end_link() { out_ += "</a>"; }
  void finish() {
    close_written_down_to(0);
    open_.clear();
  }

 private:
  static std::string_view tag_name(char tag) { return tag == 'b' ? "b" : tag == 's' ? "s" : "i"; }

  void write_pending() {
    for (; written_ < open_.size(); ++written_) {
      out_ += '<';
      out_ += tag_name(open_[written_]);
      out_ += '>';
    }
  }
  // Closes the written tags above depth `depth`, innermost first.
  void close_written_down_to(std::size_t depth) {
    while (written_ > depth) {
      --written_;
      out_ += "</";
      out_ += tag_name(open_[written_]);
      out_ += '>';
    }
  }

  std::string& out_;
  std::string open_;  // the open emphasis, outermost first
  std::size_t written_ = 0;
};

void tg_write_inline(std::string_view text, std::size_t begin, std::size_t end, bool in_link,
                     TgHtmlWriter& writer);

void tg_write_tokens(std::string_view text, const std::vector<TgToken>& tokens, bool in_link,
                     TgHtmlWriter& writer) {
  for (const TgToken& t : tokens) {
    const std::string_view chars = text.substr(t.begin, t.end - t.begin);
    switch (t.kind) {
      case TgToken::Kind::Text:
        writer.prose(chars);
        break;
      case TgToken::Kind::LineFeed:
        writer.text(chars);
        break;
      case TgToken::Kind::Delimiter:
        for (const char tag : t.closes) writer.close(tag);
        writer.text(chars.substr(0, t.left));
        for (auto it = t.opens.rbegin(); it != t.opens.rend(); ++it) writer.open(*it);
        break;
      case TgToken::Kind::Code:
        if (in_link) {
          writer.text(chars);
        } else {
          writer.code(chars);
        }
        break;
      case TgToken::Kind::Link: {
        const std::string_view address =
            text.substr(t.address_begin, t.address_end - t.address_begin);
        if (t.marker != 'h') {
          writer.begin_link(address);
          tg_write_inline(text, t.begin, t.end, true, writer);
          writer.end_link();
          break;
        }
        // The agent's own <a href>: linked to its address when a chat may
        // open it, else its text alone; one with no text shows its address.
        const auto href = tg_anchor_href(address);
        const bool shows_text = text.substr(t.begin, t.end - t.begin).find_first_not_of(
                                    " \t\r\n") != std::string_view::npos;
        if (href) writer.begin_link_to(*href);
        if (shows_text) {
          tg_write_inline(text, t.begin, t.end, true, writer);
        } else {
          writer.text(href ? *href : tg_decoded_references(address));
        }
        if (href) writer.end_link();
        break;
      }
      case TgToken::Kind::Autolink: {
        // A bare address is linked as written; one in brackets with its
        // references read. An e-mail address, and any address inside a
        // link's text (a link holds no link), is shown as text: the chat
        // links e-mail addresses itself.
        const bool bare = t.marker == 'u' || t.marker == 'w';
        const std::string shown = bare ? std::string(chars) : tg_decoded_references(chars);
        if (in_link || t.marker == 'e') {
          writer.text(shown);
          break;
        }
        writer.begin_link_to(t.marker == 'w' ? "http://" + shown : shown);
        writer.text(shown);
        writer.end_link();
        break;
      }
    }
  }
}

void tg_write_inline(std::string_view text, std::size_t begin, std::size_t end, bool in_link,
                     TgHtmlWriter& writer) {
  std::vector<TgToken> tokens;
  TgTokenizer(text, tokens).run(begin, end, !in_link);
  tg_match_lines(tokens, text);
  tg_write_tokens(text, tokens, in_link, writer);
}

// The end of the run of backticks that starts at `pos`.
std::size_t tg_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == '`') ++pos;
  return pos;
}

// Where the code of the block whose fence is markdown[fence, fence_end)
// begins. A fence that opens its line (only spaces and tabs before it)
// with no backtick after it on that line has an info string, the rest of
// the line: its first word names the language, and none of it is code.
// Any other fence drops a language word only when a line feed follows it
// ("```make all```" and "see ```x``` here" are code as written).
std::size_t tg_code_start(std::string_view markdown, std::size_t fence, std::size_t fence_end) {
  std::size_t before = fence;
  while (before > 0 && tg_space_or_tab(markdown[before - 1])) --before;
  if (before == 0 || markdown[before - 1] == '\n') {
    const std::size_t info_end = markdown.find_first_of("`\n", fence_end);
    if (info_end != kNone && markdown[info_end] == '\n') return info_end + 1;
  }
  std::size_t at = fence_end;
  while (at < markdown.size()) {
    std::size_t after = at;
    const auto cp = base::utf8_decode(markdown, after);
    if (!cp || !tg_word_char(*cp)) break;
    at = after;
  }
  return at < markdown.size() && markdown[at] == '\n' ? at + 1 : fence_end;
}

// A fence of three or more tildes: it opens its line (after at most three
// spaces). The start of the first one at or after `from`, or kNone.
std::size_t tg_tilde_fence(std::string_view markdown, std::size_t from) {
  for (std::size_t at = markdown.find("~~~", from); at != kNone;
       at = markdown.find("~~~", at + 1)) {
    if (at > 0 && markdown[at - 1] == '~') continue;  // inside a longer run
    std::size_t line = at;
    while (line > 0 && at - line < 4 && markdown[line - 1] == ' ') --line;
    if ((line == 0 || markdown[line - 1] == '\n') && at - line <= 3) return at;
  }
  return kNone;
}

// A block of tilde fences: its code is markdown[code, close), and the text
// goes on at `after` (the end of the closing run).
struct TgTildeBlock {
  std::size_t code = 0;
  std::size_t close = 0;
  std::size_t after = 0;
};

// The block the tilde fence at `fence` opens: the rest of its line is the
// info string, the block ends at a line of at most three spaces, a run of
// at least as many tildes and nothing but white space. Nothing when no
// such line follows.
std::optional<TgTildeBlock> tg_tilde_block(std::string_view markdown, std::size_t fence) {
  std::size_t run = fence;
  while (run < markdown.size() && markdown[run] == '~') ++run;
  const std::size_t length = run - fence;
  const std::size_t line_end = markdown.find('\n', run);
  if (line_end == kNone) return std::nullopt;
  const std::size_t code = line_end + 1;
  for (std::size_t line = code; line < markdown.size();) {
    const std::size_t next = markdown.find('\n', line);
    const std::size_t end = next == kNone ? markdown.size() : next;
    std::size_t at = line;
    while (at < end && at - line < 3 && markdown[at] == ' ') ++at;
    std::size_t tildes_end = at;
    while (tildes_end < end && markdown[tildes_end] == '~') ++tildes_end;
    if (tildes_end - at >= length &&
        markdown.substr(tildes_end, end - tildes_end).find_first_not_of(" \t\r") == kNone) {
      return TgTildeBlock{code, line, tildes_end};
    }
    if (next == kNone) break;
    line = next + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string markdown_to_telegram_html(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size() + markdown.size() / 8 + 16);
  TgHtmlWriter writer(out);
  std::size_t pos = 0;
  // Fences that found no closer: the rest of the text holds none for them
  // (nor for any later one of their kind), so their kind is not looked
  // for again.
  bool backticks = true;
  bool tildes = true;
  // The next fence of each kind at or after `pos`, once looked up: `pos`
  // only moves forward, so a fence found ahead of it stays the next one
  // until `pos` passes it, and a search that found none stays right. Each
  // search starts where the last one stopped, and the text is read once.
  std::size_t backtick = kNone;
  bool backtick_known = false;
  std::size_t tilde = kNone;
  bool tilde_known = false;
  while (pos < markdown.size()) {
    // A backtick fence is a run of three or more backticks, anywhere; the
    // block ends at the next run at least as long.
    if (backticks && (!backtick_known || (backtick != kNone && backtick < pos))) {
      backtick = markdown.find("```", pos);
      backtick_known = true;
    }
    const std::size_t fence = backticks ? backtick : kNone;
    if (tildes && (!tilde_known || (tilde != kNone && tilde < pos))) {
      tilde = tg_tilde_fence(markdown, pos);
      tilde_known = true;
    }
    if (tildes && tilde != kNone && (fence == kNone || tilde < fence)) {
      const auto block = tg_tilde_block(markdown, tilde);
      if (!block) {
        tildes = false;  // not closed (yet): the fence stays text
        continue;
      }
      tg_write_inline(markdown, pos, tilde, false, writer);
      writer.finish();
      if (block->close > block->code) {
        writer.block(markdown.substr(block->code, block->close - block->code));
      }
      pos = block->after;
      tilde_known = false;
      continue;
    }
    if (fence == kNone) break;
    const std::size_t fence_end = tg_run_end(markdown, fence);
    const std::size_t code = tg_code_start(markdown, fence, fence_end);
    std::size_t close = markdown.find("```", code);
    while (close != kNone && tg_run_end(markdown, close) - close < fence_end - fence) {
      close = markdown.find("```", tg_run_end(markdown, close));
    }
    if (close == kNone) {
      backticks = false;  // not closed (yet): the fence stays text
      continue;
    }
    tg_write_inline(markdown, pos, fence, false, writer);
    writer.finish();
    if (close > code) writer.block(markdown.substr(code, close - code));
    pos = tg_run_end(markdown, close);
  }
  tg_write_inline(markdown, pos, markdown.size(), false, writer);
  writer.finish();
  return out;
}

std::string telegram_html_visible_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const std::size_t end = html.find('>', i);
      if (end == kNone) {
        out.append(html.substr(i));
        break;
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      const std::size_t semi = html.find(';', i);
      const std::string_view name =
          semi == kNone || semi - i > 12 ? std::string_view() : html.substr(i + 1, semi - i - 1);
      std::optional<std::string> decoded;
      if (name == "lt") decoded = "<";
      if (name == "gt") decoded = ">";
      if (name == "amp") decoded = "&";
      if (name == "quot") decoded = "\"";
      if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t value = 0;
        const auto [ptr, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
        if (!digits.empty() && ec == std::errc{} && ptr == digits.data() + digits.size() &&
            value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
          decoded.emplace();
          base::utf8_append(*decoded, static_cast<char32_t>(value));
        }
      }
      if (decoded) {
        out += *decoded;
        i = semi + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace quroui::channel
