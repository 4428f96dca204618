#include "base/surrogate_halves.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_rpc.h"
#include "base/utf8.h"

namespace base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::vector<char16_t> utf16_units(std::string_view text) {
  std::vector<char16_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = *utf8_decode(text, pos);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A session/update line whose text is `units` written as a JavaScript
// program writes it: every unit past ASCII as its own escape.
std::string chunk_line(const std::vector<char16_t>& units, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (units[i] < 0x80) {
      text.push_back(static_cast<char>(units[i]));
    } else {
      text += fmt::format("\\u{:04x}", static_cast<unsigned>(units[i]));
    }
  }
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"s","update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"{}"}}}}}}}})",
      text);
}

std::string chunk_text(std::string_view line) {
  auto message = parse_rpc_message(line, LoneHalves::KeepInNotifications);
  EXPECT_TRUE(message.has_value()) << line;
  if (!message) return {};
  EXPECT_EQ(message->replaced_halves, 0u);
  return message->params["update"]["content"]["text"].get<std::string>();
}

// Cut at every UTF-16 index, inside characters too: the two chunks read and
// joined give back the whole text.
TEST(SurrogateHalves, AnyCutOfATextIsJoinedWhole) {
  const std::string text =
      "Status: \xF0\x9F\x98\x80 done, \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91"
      "\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family";
  const auto units = utf16_units(text);
  for (std::size_t cut = 0; cut <= units.size(); ++cut) {
    SurrogateJoiner joiner;
    std::size_t replaced = 0;
    std::string joined = joiner.join(chunk_text(chunk_line(units, 0, cut)), replaced);
    joined += joiner.join(chunk_text(chunk_line(units, cut, units.size())), replaced);
    EXPECT_EQ(joined, text) << "cut at " << cut;
    EXPECT_EQ(replaced, 0u);
    EXPECT_FALSE(joiner.take_pending().has_value());
    EXPECT_TRUE(is_valid_utf8(joined));
  }
}

TEST(SurrogateHalves, HalvesThatNeverMeetTheirPartnerBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // JSON string bodies, one per chunk
    std::string shown;               // all chunks joined, pending taken at the end
    std::size_t replaced;
  };
  const std::vector<Case> cases = {
      {"high then text", {"a\\ud83d", "b"}, "a" + kFffd + "b", 1},
      {"high then high", {"\\ud83d", "\\ud83dx"}, kFffd + kFffd + "x", 2},
      {"low alone", {"\\ude00 d"}, kFffd + " d", 1},
      {"low inside", {"a\\ude00b"}, "a" + kFffd + "b", 1},
      {"high at the stream's end", {"ok \\ud83d"}, "ok " + kFffd, 1},
      {"two lone halves, reversed", {"\\ude00\\ud83d", "."}, kFffd + kFffd + ".", 2},
      {"escaped pair kept", {"\\ud83d\\ude00"}, "\xF0\x9F\x98\x80", 0},
      {"an escaped backslash before u", {"\\\\ud83d"}, "\\ud83d", 0},
  };
  for (const auto& c : cases) {
    SurrogateJoiner joiner;
    std::size_t replaced = 0;
    std::string shown;
    for (const auto& body : c.texts) {
      const std::string line = fmt::format(
          R"({{"jsonrpc":"2.0","method":"session/update","params":{{"text":"{}"}}}})", body);
      auto message = parse_rpc_message(line, LoneHalves::KeepInNotifications);
      ASSERT_TRUE(message.has_value()) << c.name;
      shown += joiner.join(message->params["text"].get<std::string>(), replaced);
    }
    if (auto rest = joiner.take_pending()) {
      shown += *rest;
      ++replaced;
    }
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(replaced, c.replaced) << c.name;
    EXPECT_TRUE(is_valid_utf8(shown)) << c.name;
  }
}

// Where no joiner reads the text (any other peer; requests and responses of
// every peer), a lone half is U+FFFD and the message is still read.
TEST(SurrogateHalves, MessagesNotJoinedGetReplacementCharacters) {
  struct Case {
    const char* name;
    std::string line;
    LoneHalves halves;
    std::string pointer;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"notification, replacing peer", R"({"jsonrpc":"2.0","method":"m","params":{"t":"a\ud83d"}})",
       LoneHalves::Replace, "/t", "a" + kFffd},
      {"request, joining peer", R"({"jsonrpc":"2.0","id":3,"method":"m","params":{"t":"\ude00z"}})",
       LoneHalves::KeepInNotifications, "/t", kFffd + "z"},
      {"key of a request", R"({"jsonrpc":"2.0","id":3,"method":"m","params":{"k\ud83d":1}})",
       LoneHalves::KeepInNotifications, "", ""},
  };
  for (const auto& c : cases) {
    auto message = parse_rpc_message(c.line, c.halves);
    ASSERT_TRUE(message.has_value()) << c.name;
    EXPECT_EQ(message->replaced_halves, 1u) << c.name;
    EXPECT_FALSE(message->kept_half_markers) << c.name;
    if (c.pointer.empty()) {
      EXPECT_TRUE(message->params.contains("k" + kFffd)) << c.name;
    } else {
      EXPECT_EQ(message->params.at(Json::json_pointer(c.pointer)), c.value) << c.name;
    }
  }
  auto response = parse_rpc_message(R"({"jsonrpc":"2.0","id":1,"result":{"r":["\udbff"]}})",
                                    LoneHalves::KeepInNotifications);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ((*response->outcome)["r"][0], kFffd);
  // A joining peer's notification says whether it kept markers, so that a
  // reader of a line the strict parser read can skip looking for them.
  auto kept = parse_rpc_message(R"({"jsonrpc":"2.0","method":"m","params":{"t":"a\ud83d"}})",
                                LoneHalves::KeepInNotifications);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->kept_half_markers);
  auto strict = parse_rpc_message(R"({"jsonrpc":"2.0","method":"m","params":{"t":"a\ud83d\ude00"}})",
                                  LoneHalves::KeepInNotifications);
  ASSERT_TRUE(strict.has_value());
  EXPECT_FALSE(strict->kept_half_markers);
  // Still refused: what is not JSON for another reason.
  EXPECT_FALSE(parse_rpc_message(R"({"jsonrpc":"2.0","method":"m","params":{"t":"\ud83d"})"));
}

}  // namespace
}  // namespace base
