#include "quroui_channel/plugins/telegram/helpers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/record.h"
#include "base/utf8.h"
#include "quroui_channel/formatter.h"
#include "quroui_channel/plugins/telegram/json_skim.h"
#include "quroui_channel/telegram_html.h"
#include "support/fake_bot_api.h"

namespace quroui::channel::telegram {
namespace {

using api_types::ActionCategory;
using api_types::MessageContentType;

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    const auto len = base::utf8_sequence_length(text.substr(pos));
    pos += len == 0 ? 1 : len;
  }
  return n;
}

// Telegram's measure of a text: UTF-16 code units.
std::size_t utf16_units(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto len = base::utf8_sequence_length(text.substr(pos));
    n += len == 4 ? 2 : 1;
    pos += len == 0 ? 1 : len;
  }
  return n;
}

std::string repeated(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(TelegramHelpersTest, ParsesChatIdsStrictly) {
  EXPECT_EQ(parse_chat_id("-1001234").value(), -1001234);
  EXPECT_EQ(parse_chat_id("+42").value(), 42);
  EXPECT_EQ(parse_chat_id("9223372036854775807").value(), INT64_MAX);
  for (const std::string bad : {"", "+", "-", " 1", "1a", "++1", "+-1", "9223372036854775808"}) {
    const auto r = parse_chat_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Invalid plugin configuration: Invalid chat_id: " + bad);
  }
  EXPECT_EQ(parse_message_id("x").error().message(),
            "Invalid plugin configuration: Invalid message_id: x");
}

// A topic's chat id "{chat}:{thread}" reads back as both parts; a plain
// one as the chat alone; anything else is refused whole.
TEST(TelegramHelpersTest, ChatAddressesCarryTheTopic) {
  EXPECT_EQ(format_chat_address(-1001234, 9), "-1001234:9");
  EXPECT_EQ(format_chat_address(42, std::nullopt), "42");
  for (const std::string text : {"-1001234:9", "42"}) {
    const auto read = parse_chat_address(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(format_chat_address(read->chat_id, read->thread_id), text);
  }
  for (const std::string bad : {":", "1:", ":1", "1:2:3", "1:x", "x:1", ""}) {
    const auto r = parse_chat_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Invalid plugin configuration: Invalid chat_id: " + bad);
  }
}

TEST(TelegramHelpersTest, CutsLongTextsToTheLimit) {
  const std::string exact(4096, 'a');
  EXPECT_EQ(truncate_message(exact), exact);
  const auto cut = truncate_message(std::string(4097, 'a'));
  EXPECT_EQ(cut, std::string(4093, 'a') + "...");
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u20ac";  // three bytes each
  EXPECT_EQ(truncate_message(wide), wide);
  std::string wider;
  for (int i = 0; i < 5000; ++i) wider += "\u20ac";
  const auto wide_cut = truncate_message(wider);
  EXPECT_EQ(utf8_chars(wide_cut), 4096u);
  EXPECT_TRUE(base::is_valid_utf8(wide_cut));
}

// A character a reader sees as one is kept whole at the 4096-unit cut, or
// left out whole, in plain text and in HTML (where tags and entities lie
// around it).
TEST(TelegramHelpersTest, TheCutKeepsClustersWhole) {
  // 11 units each: four surrogate pairs and three joiners; seven pairs.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  const std::string scotland =
      "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";
  struct Case {
    const char* name;
    std::string cluster;
    std::size_t units;
  };
  for (const Case& c : {Case{"family", family, 11}, Case{"Scotland", scotland, 14}}) {
    // The cluster runs across unit 4093, where the cut falls.
    const std::string before(4093 - c.units + 2, 'a');
    const std::string text = before + c.cluster + std::string(20, 'b');
    EXPECT_EQ(truncate_message(text), before + "...") << c.name;
    EXPECT_EQ(truncate_message("<b>" + text + "</b>", true), "<b>" + before + "...</b>") << c.name;
    EXPECT_EQ(truncate_message(before + "<i>" + c.cluster + "</i>" + std::string(20, 'b'), true),
              before + "...")
        << c.name;
    // Ending at unit 4093 exactly, it stays.
    const std::string whole(4093 - c.units, 'a');
    EXPECT_EQ(truncate_message(whole + c.cluster + std::string(20, 'b')), whole + c.cluster + "...")
        << c.name;
  }
}

// A cluster far longer than the limit (a letter with thousands of marks,
// thousands of joined emoji) is left out whole, however the HTML around
// it looks; an entity Telegram does not know, standing for several
// characters, is kept or left out whole too.
TEST(TelegramHelpersTest, TheCutLeavesOutAClusterLongerThanTheLimit) {
  const std::string marks = "e" + repeated("\u0301", 8000);
  const std::string joined = repeated("\U0001F469\u200D", 3000) + "\U0001F469";
  for (const std::string* cluster : {&marks, &joined}) {
    const std::string before = "x &amp; <b>y</b> &bogus; ";
    EXPECT_EQ(truncate_message("x & y &bogus; " + *cluster), "x & y &bogus; ...");
    EXPECT_EQ(truncate_message(before + *cluster + " z", true), before + "...");
    EXPECT_EQ(truncate_message(before + "<i>" + *cluster + "</i>", true), before + "...");
    EXPECT_EQ(truncate_message("<b>" + *cluster + "</b>", true), "...");
    EXPECT_EQ(truncate_message("ab &bogus;" + *cluster, true), "ab &bogus;...");
  }
  // Marks with no letter of their own join the entity's last character:
  // the entity goes with them.
  EXPECT_EQ(truncate_message("ab &bogus;" + repeated("\u0301", 8000), true), "ab ...");
}

// Emoji beyond the Basic Multilingual Plane are two UTF-16 units each, and
// a cut never falls between the two.
TEST(TelegramHelpersTest, CountsTheLimitInUtf16Units) {
  const std::string emoji = "\U0001F600";
  struct Case {
    std::string text;
    std::string cut;
  };
  const Case cases[] = {
      {repeated(emoji, 2048), repeated(emoji, 2048)},
      // 4092 units and "...": one more emoji would make 4097.
      {repeated(emoji, 2100), repeated(emoji, 2046) + "..."},
      {std::string(4094, 'a') + emoji, std::string(4094, 'a') + emoji},
      {std::string(4095, 'a') + emoji, std::string(4093, 'a') + "..."},
      {"a" + repeated(emoji, 2100), "a" + repeated(emoji, 2046) + "..."},
  };
  for (const auto& c : cases) {
    const auto cut = truncate_message(c.text);
    EXPECT_TRUE(cut == c.cut) << utf16_units(c.text) << " units cut to " << utf16_units(cut);
    EXPECT_LE(utf16_units(cut), kTelegramTextLimit);
  }
  const auto html = truncate_message("<b>" + repeated(emoji, 3000) + "</b>", true);
  EXPECT_TRUE(html == "<b>" + repeated(emoji, 2046) + "...</b>") << utf16_units(html);
}

// What the Bot API counts of Telegram HTML: the text it shows.
std::size_t shown_units(std::string_view html) {
  return utf16_units(telegram_html_visible_text(html));
}

// A long formatted reply cut for Telegram: never inside a tag or an entity,
// every tag open at the cut closed, as much shown as the limit allows (tags
// count nothing, an entity one character).
TEST(TelegramHelpersTest, CutsHtmlOutsideTagsAndClosesThem) {
  std::string reply = "**";
  for (int i = 0; i < 1500; ++i) reply += "a&b";  // 4500 characters, 6000 once escaped
  reply += "**";
  const auto html = format_text_for_platform(reply, api_types::PluginType::Telegram);
  const auto cut = truncate_message(html, true);
  EXPECT_EQ(shown_units(cut), kTelegramTextLimit);
  ASSERT_TRUE(cut.starts_with("<b>"));
  EXPECT_TRUE(cut.ends_with("...</b>")) << cut.substr(cut.size() - 20);
  const auto body = std::string_view(cut).substr(3, cut.size() - 3 - 7);
  // Every "&" left opens a whole "&amp;".
  for (std::size_t p = body.find('&'); p != std::string_view::npos; p = body.find('&', p + 1)) {
    EXPECT_EQ(body.substr(p, 5), "&amp;") << p;
  }
  // A text whose HTML is long but shows no more than the limit is sent whole.
  const std::string long_link =
      std::string(4000, 'x') + "<a href=\"" + std::string(5000, 'u') + "\">t</a>";
  EXPECT_EQ(truncate_message(long_link, true), long_link);
  // No "..." stands alone in a tag opened at the cut.
  const std::string link = std::string(4093, 'x') + "<a href=\"u\">tuvw</a>";
  EXPECT_EQ(truncate_message(link, true), std::string(4093, 'x') + "...");
  // Nested tags close innermost first.
  std::string nested = "<b><i>" + std::string(5000, 'n') + "</i></b>";
  EXPECT_EQ(truncate_message(nested, true), "<b><i>" + std::string(4093, 'n') + "...</i></b>");
  // A numeric reference is one character, or two beyond the BMP.
  const auto wide = truncate_message(repeated("&#x1F600;", 3000), true);
  EXPECT_EQ(wide, repeated("&#x1F600;", 2046) + "...");
}

// Replies as agents write them, formatted and cut: the chat shows as much
// as Telegram takes, within a few units (a character beyond the BMP or an
// entity at the cut), and Telegram accepts the HTML. A plain reply is cut
// at the same character with or without the HTML mode.
TEST(TelegramHelpersTest, FormattedRepliesShowAsMuchAsTheLimitTakes) {
  std::string formatted;
  for (int i = 0; formatted.size() < 6500; ++i) {
    formatted += fmt::format("- **Item {}**: the _option_ `--flag-{}` sets <{}> & more\n", i, i, i);
  }
  std::string long_formatted;
  while (long_formatted.size() < 12000) {
    long_formatted += "**bold text** *italic* `code` plain words and [link](https://e.org/a_(b)) ";
  }
  for (const auto& reply : {formatted, long_formatted}) {
    const auto html = format_text_for_platform(reply, api_types::PluginType::Telegram);
    const auto cut = truncate_message(html, true);
    EXPECT_EQ(testkit::FakeBotApi::html_fault(cut), std::nullopt) << cut;
    EXPECT_LE(shown_units(cut), kTelegramTextLimit);
    EXPECT_GE(shown_units(cut), kTelegramTextLimit - 2) << reply.size();
    EXPECT_TRUE(telegram_html_visible_text(cut).ends_with("..."));
  }
  const std::string plain = repeated("plain words, no markup. ", 300);
  const auto plain_html = format_text_for_platform(plain, api_types::PluginType::Telegram);
  EXPECT_EQ(truncate_message(plain_html, true), plain.substr(0, 4093) + "...");
  EXPECT_EQ(truncate_message(plain, false), plain.substr(0, 4093) + "...");
}

TEST(TelegramHelpersTest, EncodesAndDecodesButtonData) {
  struct Case {
    std::string action;
    std::optional<api_types::ActionParams> params;
    std::string data;
  };
  const Case cases[] = {
      {"chat.regenerate", std::nullopt, "chat:chat.regenerate"},
      {"session.new", std::nullopt, "system:session.new"},
      {"pairing.approve", api_types::ActionParams{{"code", "123456"}},
       "platform:pairing.approve:code=123456"},
      {"system.confirm", std::nullopt, "chat:system.confirm"},
      {"action.retry", std::nullopt, "chat:action.retry"},
      {"help", api_types::ActionParams{}, "system:help"},
      {"", std::nullopt, "system:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_callback_data({"label", c.action, c.params}), c.data);
    const auto back = parse_callback_data(c.data);
    ASSERT_TRUE(back) << c.data;
    EXPECT_EQ(back->action, c.action);
    EXPECT_EQ(back->params, c.params && !c.params->empty() ? c.params : std::nullopt);
  }
  EXPECT_EQ(parse_callback_data("chat:chat.regenerate")->category, ActionCategory::Chat);
  EXPECT_FALSE(parse_callback_data("nocolon"));
  EXPECT_FALSE(parse_callback_data("Chat:x"));
  EXPECT_FALSE(parse_callback_data("other:x"));
  EXPECT_EQ(parse_callback_data("system:x:")->params, std::nullopt);
  EXPECT_EQ(parse_callback_data("system:x:novalue")->params, std::nullopt);
  const auto many = parse_callback_data("platform:pairing.approve:code=1=2,x,code=3,:=e");
  ASSERT_TRUE(many && many->params);
  EXPECT_EQ(*many->params, (api_types::ActionParams{{"code", "3"}, {":", "e"}}));
  EXPECT_EQ(parse_callback_data("platform:pairing.approve:code=1=2,x")->params,
            (api_types::ActionParams{{"code", "1=2"}}));
}

TEST(TelegramHelpersTest, ReadsMessageContent) {
  auto message = [](std::string_view json) {
    auto m = base::read_json<TgMessage>(json);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m.value_or(TgMessage{});
  };
  const auto head = std::string(R"({"message_id":1,"chat":{"id":5,"type":"private"},"date":9,)");
  auto photo = extract_content(message(
      head +
      R"("caption":"c","photo":[{"file_id":"s","file_unique_id":"u","width":90,"height":90},)"
      R"({"file_id":"m","file_unique_id":"u","width":320,"height":320},)"
      R"({"file_id":"l","file_unique_id":"u","width":320,"height":320,"file_size":7}]})"));
  EXPECT_EQ(photo.content_type, MessageContentType::Photo);
  EXPECT_EQ(photo.text, "c");
  ASSERT_TRUE(photo.attachments && photo.attachments->size() == 1);
  EXPECT_EQ(photo.attachments->front().file_id, "l");
  EXPECT_EQ(photo.attachments->front().mime_type, "image/jpeg");
  EXPECT_EQ(photo.attachments->front().size, 7);
  auto empty_photo = extract_content(message(head + R"("photo":[]})"));
  EXPECT_EQ(empty_photo.content_type, MessageContentType::Photo);
  EXPECT_FALSE(empty_photo.attachments);
  auto doc = extract_content(message(
      head + R"("caption":"cap","document":{"file_id":"d","file_name":"a.pdf"},"text":"t"})"));
  EXPECT_EQ(doc.content_type, MessageContentType::Document);
  EXPECT_EQ(doc.text, "cap");
  EXPECT_EQ(doc.attachments->front().file_name, "a.pdf");
  auto sticker = extract_content(message(head + R"("sticker":{"file_id":"st","emoji":"x"}})"));
  EXPECT_EQ(sticker.content_type, MessageContentType::Sticker);
  EXPECT_EQ(sticker.text, "");
  EXPECT_EQ(extract_content(message(head + R"("text":"/start"})")).content_type,
            MessageContentType::Command);
  EXPECT_EQ(extract_content(message(head + R"("text":"hi"})")).content_type,
            MessageContentType::Text);
}

TEST(TelegramHelpersTest, ReadsUpdatesOneByOne) {
  const auto batch = read_updates_answer(
      R"({"ok":true,"result":[)"
      R"({"update_id":200,"message":{"message_id":1,"from":{"id":42},"chat":{"id":42,"type":"private"},"date":1}},)"
      R"({"update_id":201,"message":{"message_id":2,"from":{"id":42,"first_name":"A"},"chat":{"id":42,"type":"private"},"date":1,"text":"hi"}},)"
      R"({"update_id":202,"edited_message":{}},)"
      R"({"update_id":203,"callback_query":{"id":"q","from":{"id":1,"first_name":"B"},"data":"x","data":"y"}},)"
      R"(7]})");
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->updates.size(), 2u);
  EXPECT_EQ(batch->updates[0].update_id, 201);
  EXPECT_EQ(batch->updates[0].message->text, "hi");
  EXPECT_FALSE(batch->updates[0].message->from->is_bot);
  EXPECT_EQ(batch->updates[1].update_id, 202);
  EXPECT_FALSE(batch->updates[1].message || batch->updates[1].callback_query);
  ASSERT_EQ(batch->skipped.size(), 3u);
  EXPECT_EQ(batch->skipped[0].update_id, 200);
  EXPECT_NE(batch->skipped[0].error.find("first_name"), std::string::npos);
  EXPECT_EQ(batch->skipped[1].update_id, 203);
  EXPECT_EQ(batch->skipped[1].error, "duplicate field `data`");
  EXPECT_FALSE(batch->skipped[2].update_id);
  EXPECT_EQ(batch->last_update_id, 203);

  const auto empty = read_updates_answer(R"({"ok":true})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->updates.empty());
  EXPECT_FALSE(empty->last_update_id);
  struct Bad {
    std::string body;
    std::string message;
  };
  const Bad bad[] = {
      {R"({"ok":false,"description":"Unauthorized"})",
       "Platform API error: getUpdates failed: Unauthorized"},
      {R"({"ok":false})", "Platform API error: getUpdates failed: "},
      {"<html>", "Platform API error: getUpdates parse failed: "},
      {R"({"ok":true,"result":{}})", "Platform API error: getUpdates parse failed: "},
  };
  for (const auto& b : bad) {
    const auto r = read_updates_answer(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_TRUE(r.error().message().starts_with(b.message)) << r.error().message();
  }
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An update nested far deeper than the JSON reader takes costs that update
// only: its id still moves the offset past it, and so does a deep value
// beside the result.
TEST(TelegramHelpersTest, ReadsPastAnUpdateTooDeepToRead) {
  const std::string deep = nested_arrays(20000);
  const auto batch = read_updates_answer(
      R"({"ok":true,"junk":)" + deep + R"(,"result":[)" +
      R"({"update_id":300,"update_id":301,"x":)" + deep + "}," +
      R"({"update_id":302,"message":{"message_id":1,"from":{"id":4,"first_name":"A"},)" +
      R"("chat":{"id":4,"type":"private"},"date":1,"text":"next"}}]})");
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->skipped.size(), 1u);
  EXPECT_EQ(batch->skipped[0].update_id, 301);
  EXPECT_EQ(batch->skipped[0].error, "recursion limit exceeded");
  ASSERT_EQ(batch->updates.size(), 1u);
  EXPECT_EQ(batch->updates[0].message->text, "next");
  EXPECT_EQ(batch->last_update_id, 302);

  const auto unreadable = read_updates_answer(R"({"ok":true,"result":[)" + deep + "}");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(
      unreadable.error().message().starts_with("Platform API error: getUpdates parse failed:"))
      << unreadable.error().message();
}

TEST(TelegramHelpersTest, SkimsTheTopLevelOfJsonText) {
  const auto members =
      skim_json_object(" {\"a\" : [1, {\"b\":\"}\"}] ,\"a\":-0.5e+3,\"\\u0063\":null} ");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, R"("a")");
  EXPECT_EQ((*members)[0].value, R"([1, {"b":"}"}])");
  EXPECT_EQ((*members)[1].value, "-0.5e+3");
  EXPECT_EQ((*members)[2].key, R"("\u0063")");
  EXPECT_EQ(skim_json_array("[]")->size(), 0u);
  EXPECT_EQ(skim_json_array(nested_arrays(100000))->size(), 1u);
  for (const std::string bad :
       {"", "{", "{}x", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "[1,]", "[01]", "[1.]", "[-]", "[1e]",
        "[\"\\x\"]", "[\"\\u12\"]", "[\"a\nb\"]", "[tru]", "[[]", "[]]", "{\"a\":1 \"b\":2}"}) {
    EXPECT_FALSE(skim_json_object(bad)) << bad;
    EXPECT_FALSE(skim_json_array(bad)) << bad;
  }
  EXPECT_FALSE(skim_json_object("[]"));
  EXPECT_FALSE(skim_json_array("{}"));
  // As the JSON reader: a byte order mark is passed over, a NUL ends the text.
  EXPECT_EQ(skim_json_array("\xEF\xBB\xBF[1]")->size(), 1u);
  EXPECT_EQ(skim_json_array(std::string_view("[1] \0 x", 7))->size(), 1u);
  EXPECT_FALSE(skim_json_array(std::string_view("[1\0]", 4)));
}

TEST(TelegramHelpersTest, WritesRequestsCompactly) {
  SendMessageRequest bare{.chat_id = -100, .text = "t"};
  EXPECT_EQ(base::write_json(bare), R"({"chat_id":-100,"text":"t"})");
  SendMessageRequest full{.chat_id = 1,
                          .text = "x",
                          .parse_mode = "HTML",
                          .reply_to_message_id = 3,
                          .inline_markup = InlineKeyboardMarkup{{{{"b", "chat:c", std::nullopt}}}},
                          .disable_notification = true};
  EXPECT_EQ(base::write_json(full),
            R"({"chat_id":1,"text":"x","parse_mode":"HTML","reply_to_message_id":3,)"
            R"("reply_markup":{"inline_keyboard":[[{"text":"b","callback_data":"chat:c"}]]},)"
            R"("disable_notification":true})");
  SendMessageRequest keys{.chat_id = 1, .text = "k"};
  keys.keyboard_markup = ReplyKeyboardMarkup{{{{"one"}}}, true, std::nullopt};
  EXPECT_EQ(base::write_json(keys),
            R"({"chat_id":1,"text":"k","reply_markup":{"keyboard":[[{"text":"one"}]],)"
            R"("resize_keyboard":true}})");
}

}  // namespace
}  // namespace quroui::channel::telegram
