// An agent's reply rewritten for each chat platform. The reply is whatever
// the model wrote, so any text must be formatted quickly (the patterns run
// in linear time) and never crash.
//
// An input that starts with "*" stands for its rest repeated up to 64 KiB,
// so that long runs of markup are reachable from short inputs; a run that
// takes super-linear time then shows up as a libFuzzer timeout.
//
// Properties: valid UTF-8 in gives valid UTF-8 out on every platform; the
// Telegram text has every "<" opening one of the tags its rules write (the
// escaping leaves no other); the Slack and Discord text is the escaped
// input, and unescaping it gives the input back; a text without "<", "&",
// "`", "*", "_", "[", "~" and a backslash is left unchanged by Lark,
// DingTalk and WeChat, and shown unchanged by Telegram, which links the
// addresses in it (nothing is deleted); on Lark and DingTalk no "<" followed by a
// letter is left outside code (the input's own, or made from <code>; a
// text without backticks, tildes, "&" or "<code" has none) and outside the
// link addresses written in angle brackets: an autolink ("<" up to ">" on
// one line, with a ":" or "@") or a destination (after "(" or ":"). A
// reply cut into parts for a chat has every part within the limit, whole
// UTF-8, and no more parts than the bound; unless it reached the bound or
// holds a code or fence line near a part's length (cut inside), the code
// of its parts' fenced blocks joined is the code of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_channel/formatter.h"
#include "quroui_channel/markdown_fences.h"
#include "quroui_channel/message_texts.h"
#include "quroui_channel/telegram_html.h"

namespace {

using quroui::api_types::PluginType;
using quroui::channel::format_text_for_platform;

constexpr std::size_t kFormatterRepeatedSize = std::size_t{64} << 10;

std::string formatter_input_text(std::string_view data) {
  if (!data.starts_with('*') || data.size() < 2) return std::string(data);
  const std::string_view unit = data.substr(1);
  std::string text;
  text.reserve(kFormatterRepeatedSize + unit.size());
  while (text.size() < kFormatterRepeatedSize) text += unit;
  return text;
}

bool telegram_tags_only(std::string_view out) {
  static constexpr std::array<std::string_view, 11> kTags = {
      "<pre>", "</pre>", "<code>", "</code>", "<b>", "</b>", "<i>", "</i>", "<s>", "</s>", "</a>"};
  for (std::size_t pos = out.find('<'); pos != std::string_view::npos;
       pos = out.find('<', pos + 1)) {
    const auto rest = out.substr(pos);
    bool known = rest.starts_with("<a href=\"");
    for (const auto tag : kTags) known = known || rest.starts_with(tag);
    if (!known) return false;
  }
  return true;
}

// Whether the "<" at `pos` opens a link address in angle brackets. Looks
// no further than the next "<" or line end, so the check stays linear.
bool markdown_angle_link(std::string_view out, std::size_t pos) {
  const auto close = out.find_first_of("<>\n", pos + 1);
  if (close == std::string_view::npos || out[close] != '>') return false;
  const auto inside = out.substr(pos + 1, close - pos - 1);
  if (inside.find_first_of(":@") != std::string_view::npos &&
      inside.find_first_of(" \t\r") == std::string_view::npos) {
    return true;
  }
  auto before = pos;
  while (before > 0 &&
         std::string_view(" \t\r\n").find(out[before - 1]) != std::string_view::npos) {
    --before;
  }
  if (before == 0) return false;
  --before;
  return out[before] == '(' || out[before] == ':';
}

// A "<" that a Markdown client would read as the start of a tag.
bool markdown_opens_tag(std::string_view out) {
  for (std::size_t pos = out.find('<'); pos != std::string_view::npos;
       pos = out.find('<', pos + 1)) {
    const char next = pos + 1 < out.size() ? out[pos + 1] : '\0';
    if (((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' ||
         next == '!' || next == '?') &&
        !markdown_angle_link(out, pos)) {
      return true;
    }
  }
  return false;
}

std::string unescape_plain(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("&amp;")) {
      out += '&';
      i += 5;
    } else if (text.substr(i).starts_with("&lt;")) {
      out += '<';
      i += 4;
    } else if (text.substr(i).starts_with("&gt;")) {
      out += '>';
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The code of the fenced blocks of `text`, joined.
std::string fenced_code_of(std::string_view text) {
  std::string code;
  for (const auto& block : quroui::channel::fenced_code_blocks(text)) {
    code += text.substr(block.code_begin, block.code_end - block.code_begin);
  }
  return code;
}

// Whether every line of `text` is shorter than `units` UTF-16 units.
bool lines_shorter_than(std::string_view text, std::size_t units) {
  for (std::size_t at = 0; at < text.size();) {
    const auto feed = std::min(text.find('\n', at), text.size());
    if (quroui::channel::utf16_units(text.substr(at, feed - at)) >= units) return false;
    at = feed + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = formatter_input_text(fuzz::as_text(data, size));
  const bool valid = base::is_valid_utf8(text);
  {
    constexpr std::size_t kPartUnits = 300;
    constexpr std::size_t kParts = 8;
    const auto parts = quroui::channel::split_reply_text(text, kPartUnits, kParts);
    fuzz::require(!parts.empty() && parts.size() <= kParts, "a reply has 1 to the bound parts");
    for (const auto& part : parts) {
      fuzz::require(quroui::channel::utf16_units(part) <= kPartUnits,
                    "each part within the limit");
      if (valid) fuzz::require(base::is_valid_utf8(part), "each part whole UTF-8");
    }
    if (parts.size() < kParts && lines_shorter_than(text, kPartUnits / 4)) {
      std::string joined;
      for (const auto& part : parts) joined += fenced_code_of(part);
      fuzz::require(joined == fenced_code_of(text), "the parts' code joined is the reply's");
    }
  }
  for (const auto platform : quroui::api_types::kAllPluginTypes) {
    const std::string out = format_text_for_platform(text, platform);
    if (valid) fuzz::require(base::is_valid_utf8(out), "valid UTF-8 stays valid");
    switch (platform) {
      case PluginType::Telegram:
        fuzz::require(telegram_tags_only(out), "Telegram text holds only the rules' tags");
        break;
      case PluginType::Lark:
      case PluginType::Dingtalk:
        // Code the rules make from <code> keeps its text as written too.
        if (text.find_first_of("`~&") == std::string::npos &&
            text.find("<code") == std::string::npos) {
          fuzz::require(!markdown_opens_tag(out), "no tag opener is left in Markdown prose");
        }
        break;
      case PluginType::Slack:
      case PluginType::Discord:
        fuzz::require(unescape_plain(out) == text, "escaped text unescapes to the input");
        fuzz::require(out.find_first_of("<>") == std::string::npos, "escaped text has no < or >");
        break;
      default:
        break;
    }
    if (text.find_first_of("<&`*_[>~\\") == std::string::npos) {
      // Telegram links the addresses in it, showing them as written.
      const std::string shown =
          platform == PluginType::Telegram ? quroui::channel::telegram_html_visible_text(out) : out;
      fuzz::require(shown == text, "text without markup is unchanged");
    }
  }
  return 0;
}
