// What the WeChat iLink API answers: the long poll's getupdates body and
// the QR-code calls' payloads, bare or in their envelope, read from outside
// (a hostile or broken API base).
//
// Properties: reading never crashes; every message of a readable answer is
// either delivered or skipped, each once, in order; the text taken from a
// message's items has no white space at either end and starts with "/"
// exactly when it is a command; the display name of valid UTF-8 is valid
// UTF-8 of at most nine bytes ending the id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_channel/plugins/weixin/api.h"

namespace {

using namespace quroui::channel::weixin;

bool ilink_fuzz_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto batch = read_updates_answer(text)) {
    std::size_t next = 0;
    for (const auto& s : batch->skipped) {
      fuzz::require(s.first >= next, "skipped indexes ascend");
      fuzz::require(!s.second.empty(), "a skipped message names its fault");
      next = s.first + 1;
    }
    for (const auto& m : batch->messages) {
      if (!m.item_list) continue;
      const auto content = extract_content(*m.item_list);
      if (!content.text.empty()) {
        fuzz::require(
            !ilink_fuzz_space(content.text.front()) && !ilink_fuzz_space(content.text.back()),
            "the text is trimmed");
      }
      fuzz::require((content.content_type == quroui::api_types::MessageContentType::Command) ==
                        content.text.starts_with('/'),
                    "a command starts with /");
    }
  } else {
    fuzz::require(batch.error().message().starts_with(
                      "Platform API error: ilink/bot/getupdates parse failed: "),
                  "an unreadable answer says so");
  }
  (void)base::read_json<QrCodeData>(text);
  (void)base::read_json<ILinkResponse<QrCodeData>>(text);
  (void)base::read_json<ILinkResponse<QrCodeStatusData>>(text);
  if (base::is_valid_utf8(text)) {
    const auto name = sender_display_name(text);
    fuzz::require(base::is_valid_utf8(name), "the name is whole characters");
    fuzz::require(name.size() <= 9 && text.ends_with(name), "the name ends the id");
  }
  return 0;
}
