// The reply text of an agent (Markdown, sometimes mixed with HTML) rewritten
// into what a chat platform shows well: Telegram's HTML subset, Markdown for
// Lark/Feishu and DingTalk, plain text for WeChat, escaped text for Slack
// and Discord. A pure function: the compiled patterns are built once, on
// first use, and only read afterwards, so any number of relays may format at
// once. It never fails; text a rule does not reach passes through.
#pragma once

#include <string>
#include <string_view>

#include "quroui_api_types/channel.h"

namespace quroui::channel {

std::string format_text_for_platform(std::string_view text, api_types::PluginType platform);

namespace formatter_detail {

// "&" → "&amp;", "<" → "&lt;", ">" → "&gt;"; quotes are left alone.
std::string escape_html(std::string_view text);
// Removes every `<[^>]+>` and repeats until a pass changes nothing; a lone
// "<" or ">", and "<>", survive.
std::string strip_tags_loop(std::string_view text);
// "&quot;", "&#39;", "&apos;" and numeric references (hexadecimal, then
// decimal) that name a Unicode scalar value become their character; any
// other reference, a number that does not fit in 32 bits or names no
// scalar value, and one naming a control character other than tab, line
// feed and carriage return (U+0000 among them), stays as written.
std::string decode_safe_entities(std::string_view text);

}  // namespace formatter_detail

}  // namespace quroui::channel
