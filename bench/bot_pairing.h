// The pairing code the Telegram bot sent a user, as the loopback Bot API
// stand-in (tests/support/fake_bot_api.h) saw it: the benchmarks that pair
// users through the real binary wait for it, then approve it over the API.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_bot_api.h"

namespace bench {

// The six digits of "Your pairing code: *NNNNNN*" sent to `user`'s chat;
// nullopt when none came within `limit`.
inline std::optional<std::string> wait_for_pairing_code(const quroui::testkit::FakeBotApi& api,
                                                        std::int64_t user,
                                                        std::chrono::milliseconds limit) {
  std::string code;
  const std::string chat = "\"chat_id\":" + std::to_string(user) + ",";
  const bool paired = api.wait_for(
      [&](const std::vector<quroui::testkit::FakeBotApi::Call>& calls) {
        static const std::regex kCode(R"(Your pairing code: \*(\d{6})\*)");
        for (const auto& c : calls) {
          std::smatch m;
          if (c.method == "sendMessage" && c.body.find(chat) != std::string::npos &&
              std::regex_search(c.body, m, kCode)) {
            code = m[1].str();
            return true;
          }
        }
        return false;
      },
      limit);
  if (!paired) return std::nullopt;
  return code;
}

}  // namespace bench
