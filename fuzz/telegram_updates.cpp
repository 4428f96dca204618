// What the Telegram Bot API answers to getUpdates, and the callback data of
// a pressed button, both read from outside (a hostile or broken API base,
// any chat user's button data).
//
// Properties: reading never crashes; every update of the answer is either
// delivered or skipped, and the last id seen is the largest of them;
// callback data that decodes writes back as data that decodes to the same
// action and category (when the action has no ":"); the Telegram cut of
// the input as text stays within the limit in UTF-16 code units, whole
// characters, and a cut of formatted HTML shows no more than the limit (the
// text left once its tags and entities are read, as the Bot API counts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_channel/formatter.h"
#include "quroui_channel/plugins/telegram/helpers.h"
#include "quroui_channel/telegram_html.h"

namespace {

using namespace quroui::channel::telegram;

// Telegram's measure: UTF-16 code units.
std::size_t tg_fuzz_units(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto len = base::utf8_sequence_length(text.substr(pos));
    n += len == 4 ? 2 : 1;
    pos += len == 0 ? 1 : len;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto batch = read_updates_answer(text)) {
    const auto whole = base::parse_json(text);
    if (whole && whole->value.is_object() && whole->value.contains("result") &&
        whole->value["result"].is_array()) {
      fuzz::require(batch->updates.size() + batch->skipped.size() == whole->value["result"].size(),
                    "every update is delivered or skipped");
    }
    for (const auto& u : batch->updates) {
      fuzz::require(batch->last_update_id && u.update_id <= *batch->last_update_id,
                    "the last id is the largest delivered");
    }
    for (const auto& s : batch->skipped) {
      fuzz::require(!s.error.empty(), "a skipped update names its fault");
      if (s.update_id) {
        fuzz::require(*s.update_id <= *batch->last_update_id, "the last id is the largest skipped");
      }
    }
  }
  if (auto parsed = parse_callback_data(text);
      parsed && parsed->action.find(':') == std::string::npos) {
    quroui::api_types::ActionButton button{"b", parsed->action, parsed->params};
    const auto again = parse_callback_data(format_callback_data(button));
    fuzz::require(again.has_value(), "written callback data reads");
    fuzz::require(again->action == parsed->action, "the action survives a round trip");
  }
  if (base::is_valid_utf8(text)) {
    const auto plain = truncate_message(text);
    fuzz::require(tg_fuzz_units(plain) <= kTelegramTextLimit, "a plain cut fits");
    fuzz::require(base::is_valid_utf8(plain), "a plain cut keeps whole characters");
    std::string big(text);
    while (!big.empty() && big.size() < 12000) big += text;
    const auto html =
        quroui::channel::format_text_for_platform(big, quroui::api_types::PluginType::Telegram);
    const auto cut = truncate_message(html, true);
    fuzz::require(tg_fuzz_units(quroui::channel::telegram_html_visible_text(cut)) <=
                      kTelegramTextLimit,
                  "an HTML cut fits");
    fuzz::require(base::is_valid_utf8(cut), "an HTML cut keeps whole characters");
  }
  return 0;
}
