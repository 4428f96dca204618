#include "quroui_channel/formatter.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "quroui_channel/autolinks.h"
#include "quroui_channel/backtick_runs.h"
#include "quroui_channel/markdown_fences.h"
#include "quroui_channel/telegram_html.h"

namespace quroui::channel {
namespace {

// RE2's \w, \s and \d are ASCII only; the rules below are meant for any
// script, so the classes are spelled out as their Unicode counterparts (the
// word class as letters, marks, decimal and letter numbers, connector
// punctuation and the two joiners; the space class as White_Space).
constexpr std::string_view kFormatterWordClass =
    R"([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])";
constexpr std::string_view kFormatterSpaceClass =
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";
constexpr std::string_view kFormatterDigitClass = R"(\p{Nd})";

// Expands `\w`, `\s` and `\d` outside bracket expressions into the
// Unicode classes above. Inside brackets they stay: the only one there is
// `[\s\S]`, which is any character whatever `\s` means.
std::string formatter_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_brackets = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (!in_brackets && next == 'w') {
        out += kFormatterWordClass;
      } else if (!in_brackets && next == 's') {
        out += kFormatterSpaceClass;
      } else if (!in_brackets && next == 'd') {
        out += kFormatterDigitClass;
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    out += c;
  }
  return out;
}

// One compiled rule: the pattern and its replacement in RE2's rewrite
// syntax (\1, \2).
struct FormatterRule {
  RE2 re;
  std::string rewrite;
  FormatterRule(std::string_view pattern, std::string rewrite_text)
      : re(formatter_pattern(pattern)), rewrite(std::move(rewrite_text)) {}
};

const FormatterRule (&markdown_rules())[7] {
  static const FormatterRule rules[7] = {
      {R"(<pre><code[^>]*>([\s\S]*?)</code></pre>)", "```\n\\1```"},
      {R"(<code>([^<]+)</code>)", R"(`\1`)"},
      {R"(<b>([\s\S]*?)</b>)", R"(**\1**)"},
      {R"(<strong>([\s\S]*?)</strong>)", R"(**\1**)"},
      {R"(<i>([\s\S]*?)</i>)", R"(*\1*)"},
      {R"(<em>([\s\S]*?)</em>)", R"(*\1*)"},
      {R"re(<a\s+href="((?:https?://|mailto:|/)[^"]*)"[^>]*>([^<]*)</a>)re", R"([\2](\1))"},
  };
  return rules;
}

const RE2& formatter_html_tag_re() {
  static const RE2 re("<[^>]+>");
  return re;
}
const RE2& formatter_hex_reference_re() {
  static const RE2 re(formatter_pattern("&#x([0-9a-fA-F]+);"));
  return re;
}
const RE2& formatter_decimal_reference_re() {
  static const RE2 re(formatter_pattern(R"(&#(\d+);)"));
  return re;
}

void formatter_apply(std::string& text, const FormatterRule& rule) {
  RE2::GlobalReplace(&text, rule.re, rule.rewrite);
}

void formatter_replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  text = std::move(out);
}

// Replaces every match of `re` (group 1 read by `decode`) with the returned
// text, or leaves the match as written when `decode` gives nothing.
void formatter_replace_each(
    std::string& text, const RE2& re,
    const std::function<std::optional<std::string>(std::string_view)>& decode) {
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  re2::StringPiece groups[2];
  const std::string_view whole(text);
  while (pos <= whole.size() && re.Match(re2::StringPiece(whole.data(), whole.size()), pos,
                                         whole.size(), RE2::UNANCHORED, groups, 2)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - whole.data());
    out.append(whole.substr(pos, start - pos));
    if (auto replaced = decode(std::string_view(groups[1].data(), groups[1].size()))) {
      out += *replaced;
      changed = true;
    } else {
      out.append(groups[0].data(), groups[0].size());
    }
    pos = start + groups[0].size();
  }
  if (!changed) return;
  out.append(whole.substr(pos));
  text = std::move(out);
}

std::optional<std::string> formatter_scalar_from(std::string_view digits, int base) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  // The platforms refuse control characters in a text (U+0000 ends it for
  // some); tab and the line ends are text.
  if (value < 0x20 && value != '\t' && value != '\n' && value != '\r') return std::nullopt;
  std::string out;
  base::utf8_append(out, static_cast<char32_t>(value));
  return out;
}

// The code an agent wrote in Markdown: fenced blocks (as
// fenced_code_blocks reads them, to the closing fence or, unclosed, to the
// end, as a Markdown client shows them) and inline spans (a backtick run
// up to the next run of the same length). Their text is shown as written,
// so nothing inside them is rewritten.
struct FormatterCode {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Inline code spans of `text[begin, end)`, appended to `out`.
void formatter_inline_code(std::string_view text, std::size_t begin, std::size_t end,
                           std::vector<FormatterCode>& out) {
  BacktickRuns runs(text);
  std::size_t i = begin;
  while (i < end) {
    if (text[i] == '\\') {
      i += 2;  // an escaped backtick opens nothing
      continue;
    }
    if (text[i] != '`') {
      ++i;
      continue;
    }
    const auto span = runs.code_span_at(i, end);
    // An unmatched run is literal backticks.
    if (span.code_end != std::string_view::npos) out.push_back({i, span.end});
    i = span.end;
  }
}

std::vector<FormatterCode> formatter_code_regions(std::string_view text) {
  std::vector<FormatterCode> out;
  std::size_t prose = 0;
  for (const auto& block : fenced_code_blocks(text)) {
    formatter_inline_code(text, prose, block.begin, out);
    out.push_back({block.begin, block.end});
    prose = block.end;
  }
  formatter_inline_code(text, prose, text.size(), out);
  return out;
}

// Whether `text[i]` is escaped by the backslashes before it.
bool formatter_escaped(std::string_view text, std::size_t i) {
  std::size_t backslashes = 0;
  while (i > backslashes && text[i - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// The length of the link destination in angle brackets opening `text`
// ("<" up to the first unescaped ">", on one line, no unescaped "<"), or 0.
std::size_t formatter_angle_destination_at(std::string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '>') {
      return i + 1;
    } else if (text[i] == '<' || text[i] == '\n' || text[i] == '\r') {
      return 0;
    }
  }
  return 0;
}

// Three spaces of indent, "[", at most 999 bytes of label, "]".
constexpr std::size_t kFormatterLongestLabelLine = 3 + 1 + 999 + 1;

// Whether the "<" at `at` is where a link destination may stand: after
// the "](" of an inline link, or after the "[label]:" that opens a line
// of a reference definition; white space, a line end among it, between.
bool formatter_destination_place(std::string_view text, std::size_t at) {
  std::size_t i = at;
  bool line_end = false;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t' ||
                   (!line_end && (text[i - 1] == '\n' || text[i - 1] == '\r')))) {
    if (text[i - 1] == '\n') line_end = true;
    --i;
  }
  if (i >= 2 && text[i - 1] == '(' && text[i - 2] == ']' && !formatter_escaped(text, i - 2)) {
    return true;
  }
  if (i < 3 || text[i - 1] != ':' || text[i - 2] != ']') return false;
  // A label holds at most 999 characters, so the line's start is near.
  const std::size_t colon = i - 1;
  const std::size_t nearest =
      colon > kFormatterLongestLabelLine ? colon - kFormatterLongestLabelLine : 0;
  std::size_t line = colon;
  while (line > nearest && text[line - 1] != '\n') --line;
  if (line > 0 && text[line - 1] != '\n') return false;
  std::string_view label = text.substr(line, colon - line);
  const std::size_t indent = std::min(label.find_first_not_of(' '), label.size());
  if (indent > 3) return false;
  label.remove_prefix(indent);
  if (label.size() < 3 || label.front() != '[' || label.back() != ']') return false;
  for (std::size_t k = 1; k + 1 < label.size(); ++k) {
    if ((label[k] == '[' || label[k] == ']') && !formatter_escaped(label, k)) return false;
  }
  return true;
}

// The agent's links whose address stands in angle brackets (autolinks and
// "<...>" destinations) in prose: as code, they are shown as written, so
// no rule reaches into them and their "<" is not escaped.
void formatter_angle_links(std::string_view text, std::size_t begin, std::size_t end,
                           std::vector<FormatterCode>& out) {
  // The search ends with the prose: past it lie the next code region and
  // the rest of the reply, which one search per region would read again.
  const std::string_view prose = text.substr(0, end);
  for (std::size_t i = prose.find('<', begin); i < end; i = prose.find('<', i + 1)) {
    if (formatter_escaped(text, i)) continue;
    const auto rest = text.substr(i, end - i);
    const auto autolink = angle_autolink_at(rest);
    std::size_t length = autolink ? autolink->length : 0;
    if (length == 0 && formatter_destination_place(text, i)) {
      length = formatter_angle_destination_at(rest);
    }
    if (length == 0) continue;
    out.push_back({i, i + length});
    i += length - 1;
  }
}

// Text with its protected pieces (the agent's code, code the rules make)
// stood in for by markers U+E000 <index> U+E001, so that the prose rules
// cannot reach into them; `restore` puts them back. A U+E000 of the input
// itself is protected like code, so every marker is one of ours.
class FormatterShelter {
 public:
  std::string hold(std::string piece) {
    pieces_.push_back(std::move(piece));
    return fmt_marker(pieces_.size() - 1);
  }

  // The text with every code region (and every U+E000) held; with
  // `angle_links`, every link address in angle brackets as well.
  std::string hold_code(std::string_view text, bool angle_links) {
    std::vector<FormatterCode> held;
    std::size_t prose = 0;
    for (const auto& code : formatter_code_regions(text)) {
      if (angle_links) formatter_angle_links(text, prose, code.begin, held);
      held.push_back(code);
      prose = code.end;
    }
    if (angle_links) formatter_angle_links(text, prose, text.size(), held);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const auto& code : held) {
      hold_markers_in(text.substr(pos, code.begin - pos), out);
      out += hold(std::string(text.substr(code.begin, code.end - code.begin)));
      pos = code.end;
    }
    hold_markers_in(text.substr(pos), out);
    return out;
  }

  std::string restore(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t at; (at = text.find(kOpen, pos)) != std::string_view::npos;) {
      out.append(text.substr(pos, at - pos));
      const auto close = text.find(kClose, at);
      std::size_t index = 0;
      const char* digits = text.data() + at + kOpen.size();
      std::from_chars(digits, text.data() + close, index);
      out += restore(pieces_[index]);
      pos = close + kClose.size();
    }
    out.append(text.substr(pos));
    return out;
  }

 private:
  static constexpr std::string_view kOpen = "\xEE\x80\x80";   // U+E000
  static constexpr std::string_view kClose = "\xEE\x80\x81";  // U+E001

  static std::string fmt_marker(std::size_t index) {
    return std::string(kOpen) + std::to_string(index) + std::string(kClose);
  }

  void hold_markers_in(std::string_view prose, std::string& out) {
    for (std::size_t at; (at = prose.find(kOpen)) != std::string_view::npos;) {
      out.append(prose.substr(0, at));
      out += hold(std::string(kOpen));
      prose.remove_prefix(at + kOpen.size());
    }
    out.append(prose);
  }

  std::vector<std::string> pieces_;
};

// Replaces every match of `re` with what `make` builds from its groups.
void formatter_rewrite_each(std::string& text, const RE2& re,
                            const std::function<std::string(const re2::StringPiece*)>& make) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups));
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  const std::string_view whole(text);
  while (pos <= whole.size() && re.Match(re2::StringPiece(whole.data(), whole.size()), pos,
                                         whole.size(), RE2::UNANCHORED, found.data(), groups)) {
    const auto start = static_cast<std::size_t>(found[0].data() - whole.data());
    out.append(whole.substr(pos, start - pos));
    out += make(found.data());
    changed = true;
    pos = start + found[0].size();
    if (found[0].empty()) {
      if (pos < whole.size()) out += whole[pos];
      ++pos;
    }
  }
  if (!changed) return;
  if (pos < whole.size()) out.append(whole.substr(pos));
  text = std::move(out);
}

// The text of HTML code (&lt; &gt; &amp; meant as the characters) for a
// Markdown code span or block, where references are not read.
std::string formatter_code_text(std::string_view html) {
  std::string out(html);
  formatter_replace_all(out, "&lt;", "<");
  formatter_replace_all(out, "&gt;", ">");
  formatter_replace_all(out, "&amp;", "&");
  return out;
}

// An inline code span holding `code` exactly: fenced by a backtick run
// longer than any inside it, padded when it starts or ends with one.
std::string formatter_code_span(std::string_view code) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < code.size();) {
    std::size_t run = 0;
    while (i + run < code.size() && code[i + run] == '`') ++run;
    longest = std::max(longest, run);
    i += run == 0 ? 1 : run;
  }
  const std::string fence(longest + 1, '`');
  const bool pad = code.starts_with('`') || code.ends_with('`');
  return fence + (pad ? " " : "") + std::string(code) + (pad ? " " : "") + fence;
}

// Tags an agent writes as formatting that no Markdown rule turned into
// Markdown: their marks go, their text stays (a line break stays one). A
// tag is its name and well-formed attributes only, so that "a<b && c>d"
// is text.
const RE2& formatter_line_break_re() {
  static const RE2 re(R"((?i)<br\s*/?>)");
  return re;
}
const RE2& formatter_formatting_tag_re() {
  static const RE2 re(
      R"((?i)</?(?:a|b|code|del|em|i|ins|mark|p|pre|s|small|span|strike|strong|sub|sup|u))"
      R"((?:\s+[a-z_:][-a-z0-9_:.]*(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?)*\s*/?>)");
  return re;
}

// A "<" that a Markdown client would read as the start of a tag (a letter,
// "/", "!" or "?" follows) becomes "&#60;", which it shows as "<": text
// such as "<script>" or "Vec<T>" stays visible. Any other "<" is shown as
// it is and stays.
std::string formatter_escape_tag_openers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    const bool opens =
        text[i] == '<' && ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                           next == '/' || next == '!' || next == '?');
    if (opens) {
      out += "&#60;";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lark/Feishu and DingTalk: Markdown as their clients render it. The
// agent's code and the link addresses it wrote in angle brackets stay as
// written; in the prose, entities are decoded, the
// HTML formatting the rules know becomes Markdown (the code it holds
// protected like the agent's), other formatting tags lose their marks, and
// whatever would still open a tag is escaped, so no text is lost.
std::string formatter_markdown(std::string_view text) {
  FormatterShelter shelter;
  std::string out = formatter_detail::decode_safe_entities(shelter.hold_code(text, true));
  const auto& rules = markdown_rules();
  formatter_rewrite_each(out, rules[0].re, [&](const re2::StringPiece* g) {
    return "```\n" + shelter.hold(formatter_code_text(std::string_view(g[1].data(), g[1].size()))) +
           "```";
  });
  formatter_rewrite_each(out, rules[1].re, [&](const re2::StringPiece* g) {
    return shelter.hold(
        formatter_code_span(formatter_code_text(std::string_view(g[1].data(), g[1].size()))));
  });
  for (std::size_t i = 2; i < std::size(rules); ++i) formatter_apply(out, rules[i]);
  RE2::GlobalReplace(&out, formatter_line_break_re(), "\n");
  RE2::GlobalReplace(&out, formatter_formatting_tag_re(), "");
  return shelter.restore(formatter_escape_tag_openers(out));
}

// A raw link of the agent's: its address (either quote), then its text.
const RE2& formatter_raw_link_re() {
  static const RE2 re(formatter_pattern(
      R"re((?i)<a\s+(?:[^>]*?\s)?href\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>([\s\S]*?)</a\s*>)re"));
  return re;
}

// WeChat shows plain text as it is: the agent's code stays as written; in
// the prose the formatting tags lose their marks and entities are decoded
// (each once), so "a < b" and "<script>" arrive as written. A chat without
// links shows a raw link as "text (address)", or its address alone when
// that is its text or it has none.
std::string formatter_plain(std::string_view text) {
  FormatterShelter shelter;
  std::string out = shelter.hold_code(text, false);
  formatter_rewrite_each(out, formatter_raw_link_re(), [](const re2::StringPiece* g) {
    const std::string_view address = !g[1].empty() ? std::string_view(g[1].data(), g[1].size())
                                                   : std::string_view(g[2].data(), g[2].size());
    const std::string shown(g[3].data(), g[3].size());
    const std::string visible = formatter_detail::strip_tags_loop(shown);
    if (address.empty()) return shown;
    if (visible.find_first_not_of(" \t\r\n") == std::string::npos || visible == address) {
      return std::string(address);
    }
    return shown + " (" + std::string(address) + ")";
  });
  RE2::GlobalReplace(&out, formatter_line_break_re(), "\n");
  RE2::GlobalReplace(&out, formatter_formatting_tag_re(), "");
  formatter_replace_all(out, "&lt;", "<");
  formatter_replace_all(out, "&gt;", ">");
  formatter_replace_all(out, "&nbsp;", " ");
  out = formatter_detail::decode_safe_entities(out);
  // Last, so that "&amp;lt;" reads "&lt;", not "<".
  formatter_replace_all(out, "&amp;", "&");
  return shelter.restore(out);
}

}  // namespace

namespace formatter_detail {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string strip_tags_loop(std::string_view text) {
  std::string out(text);
  while (RE2::GlobalReplace(&out, formatter_html_tag_re(), "") > 0) {
  }
  return out;
}

std::string decode_safe_entities(std::string_view text) {
  std::string out(text);
  formatter_replace_all(out, "&quot;", "\"");
  formatter_replace_all(out, "&#39;", "'");
  formatter_replace_all(out, "&apos;", "'");
  formatter_replace_each(out, formatter_hex_reference_re(),
                         [](std::string_view digits) { return formatter_scalar_from(digits, 16); });
  // The digit class is Unicode's, but only ASCII digits read as a number:
  // a reference written in other digits stays as it is.
  formatter_replace_each(out, formatter_decimal_reference_re(),
                         [](std::string_view digits) { return formatter_scalar_from(digits, 10); });
  return out;
}

}  // namespace formatter_detail

std::string format_text_for_platform(std::string_view text, api_types::PluginType platform) {
  using namespace formatter_detail;
  using api_types::PluginType;
  switch (platform) {
    case PluginType::Telegram:
      return markdown_to_telegram_html(text);
    case PluginType::Lark:
    case PluginType::Dingtalk:
      return formatter_markdown(text);
    case PluginType::Weixin:
      return formatter_plain(text);
    case PluginType::Slack:
    case PluginType::Discord:
      break;
  }
  return escape_html(text);
}

}  // namespace quroui::channel
