#include "quroui_channel/formatter.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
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
  std::string out;
  base::utf8_append(out, static_cast<char32_t>(value));
  return out;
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
    case PluginType::Dingtalk: {
      std::string out = decode_safe_entities(text);
      for (const auto& rule : markdown_rules()) formatter_apply(out, rule);
      return strip_tags_loop(out);
    }
    case PluginType::Weixin: {
      std::string out = decode_safe_entities(strip_tags_loop(text));
      formatter_replace_all(out, "&amp;", "&");
      formatter_replace_all(out, "&lt;", "<");
      formatter_replace_all(out, "&gt;", ">");
      formatter_replace_all(out, "&nbsp;", " ");
      std::erase_if(out, [](char c) { return c == '<' || c == '>'; });
      return out;
    }
    case PluginType::Slack:
    case PluginType::Discord:
      break;
  }
  return escape_html(text);
}

}  // namespace quroui::channel
