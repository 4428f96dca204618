#include "quroui_channel/plugins/lark/events.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/queue.h"

namespace quroui::channel::lark {
namespace {

using api_types::MessageContentType;
using namespace std::chrono_literals;

template <class T>
T lark_run(base::Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// handle_ws_text with queues the test reads.
struct LarkInbox {
  LarkInbox() {
    auto [m_tx, m_rx] = base::bounded_queue<api_types::UnifiedIncomingMessage>(16);
    auto [c_tx, c_rx] = base::bounded_queue<ToolConfirmation>(16);
    callbacks.messages = std::move(m_tx);
    callbacks.confirmations = std::move(c_tx);
    messages.emplace(std::move(m_rx));
    confirmations.emplace(std::move(c_rx));
  }
  void feed(std::string text, std::string type) {
    lark_run(handle_ws_text(std::move(text), std::move(type), callbacks, seen));
  }
  std::vector<api_types::UnifiedIncomingMessage> taken() {
    std::vector<api_types::UnifiedIncomingMessage> out;
    while (auto m = messages->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  PluginCallbacks callbacks;
  LarkSeenEvents seen;
  std::optional<base::QueueReceiver<api_types::UnifiedIncomingMessage>> messages;
  std::optional<base::QueueReceiver<ToolConfirmation>> confirmations;
};

std::string lark_message_event(std::string event_id, std::string extra_message = "") {
  return R"({"schema":"2.0","header":{"event_id":")" + event_id +
         R"(","event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"ou_u","user_id":null}},"message":{"message_id":"om_1","chat_id":"oc_c","chat_type":"p2p","message_type":"text","content":"{\"text\":\"@_user_1 hello\"}","mentions":[{"key":"@_user_1","name":"Bot"}],"create_time":"1700000001999")" +
         extra_message + "}}}";
}

TEST(LarkEvents, MessageEventBecomesOneMessageAndRepeatsAreDropped) {
  LarkInbox inbox;
  inbox.feed(lark_message_event("ev1", R"(,"parent_id":"om_0")"), "event");
  inbox.feed(lark_message_event("ev1"), "event");
  auto got = inbox.taken();
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  EXPECT_EQ(m.id, "om_1");
  EXPECT_EQ(m.chat_id, "oc_c");
  EXPECT_EQ(m.user.id, "ou_u");
  EXPECT_EQ(m.user.display_name, "ou_u");
  EXPECT_FALSE(m.user.username.has_value());
  EXPECT_EQ(m.content.text, "hello");
  EXPECT_EQ(m.content.content_type, MessageContentType::Text);
  EXPECT_EQ(m.reply_to_message_id, std::optional<std::string>("om_0"));
  EXPECT_EQ(m.timestamp, 1700000001);
  EXPECT_EQ(m.platform, api_types::PluginType::Lark);
  // A sweep past 300 s forgets the id: the next delivery is new again.
  EXPECT_EQ(lark_run(cleanup_expired_events(inbox.seen, LarkSeenEvents::Clock::now() + 299s)), 0u);
  EXPECT_EQ(lark_run(cleanup_expired_events(inbox.seen, LarkSeenEvents::Clock::now() + 300s)), 1u);
  inbox.feed(lark_message_event("ev1"), "event");
  EXPECT_EQ(inbox.taken().size(), 1u);
}

TEST(LarkEvents, PayloadsThatAreDropped) {
  LarkInbox inbox;
  const std::pair<std::string, std::string> dropped[] = {
      {"not json", "event"},
      {"not json", "card"},
      {R"({"event":{}})", "event"},  // no header: unhandled event type ""
      {R"({"header":{"event_id":"e2","event_type":"im.message.receive_v1"}})", "event"},
      {R"({"header":{"event_id":"e3","event_type":"im.message.receive_v1"},"event":{"message":{}}})",
       "event"},  // no sender
      {R"({"header":{"event_type":"application.bot.menu_v6"},"event":{"operator":{}}})", "event"},
      {R"({"action":{"tag":"button"}})", "card"},      // no operator
      {R"({"operator":{"open_id":"ou_u"}})", "card"},  // no action
      {R"({"header":{"event_type":"im.chat.updated_v1"},"event":{}})", "event"},
      {lark_message_event("e4"), "pong"},
  };
  for (const auto& [text, type] : dropped) inbox.feed(text, type);
  EXPECT_TRUE(inbox.taken().empty());
  // A repeated id stays seen even though its first delivery was unreadable.
  inbox.feed(lark_message_event("e3"), "event");
  EXPECT_TRUE(inbox.taken().empty());
}

TEST(LarkEvents, MenuAndCardPresses) {
  LarkInbox inbox;
  inbox.feed(
      R"({"header":{"event_id":"m1","event_type":"application.bot.menu_v6"},"event":{"operator":{"operator_id":{"open_id":"ou_m"}},"event_key":"new_session","timestamp":"1"}})",
      "event");
  inbox.feed(
      R"({"operator":{"open_id":"ou_c"},"open_chat_id":"oc_c","open_message_id":"om_9","action":{"tag":"button","value":{"action":"chat:system.confirm:callId=k1,value=allow"}}})",
      "card");
  inbox.feed(
      R"({"operator":{"open_id":"ou_c"},"action":{"tag":"button","value":{"action":"system:system.confirm:value=deny"}}})",
      "card");
  inbox.feed(R"({"operator":{"open_id":"ou_c"},"action":{"tag":"button","value":{"other":1}}})",
             "card");
  auto got = inbox.taken();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].chat_id, "ou_m");
  EXPECT_TRUE(got[0].id.starts_with("menu_"));
  EXPECT_EQ(got[0].content.content_type, MessageContentType::Command);
  EXPECT_EQ(got[0].content.text, "/new_session");

  EXPECT_TRUE(got[1].id.starts_with("card_"));
  EXPECT_EQ(got[1].chat_id, "oc_c");
  EXPECT_EQ(got[1].content.content_type, MessageContentType::Action);
  EXPECT_EQ(got[1].content.text, "chat:system.confirm:callId=k1,value=allow");
  ASSERT_TRUE(got[1].action.has_value());
  EXPECT_EQ(got[1].action->action, "system.confirm");
  EXPECT_EQ(got[1].action->category, api_types::ActionCategory::Chat);
  EXPECT_EQ(got[1].action->context.message_id, std::optional<std::string>("om_9"));
  EXPECT_EQ(got[1].action->context.user_id, "ou_c");
  EXPECT_EQ(got[1].action->context.platform, api_types::PluginType::Lark);

  EXPECT_EQ(got[2].chat_id, "");
  EXPECT_EQ(got[2].action->category, api_types::ActionCategory::System);
  EXPECT_EQ(got[3].content.text, "");
  EXPECT_FALSE(got[3].action.has_value());
  // Only the press with a call id answers the question, before its message.
  auto first = inbox.confirmations->try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->call_id, "k1");
  EXPECT_EQ(first->value, "allow");
  EXPECT_FALSE(inbox.confirmations->try_recv().has_value());
}

TEST(LarkEvents, MessageContentByType) {
  const std::vector<LarkMention> mention = {{"@_user_1", {}, "Bot"}};
  const struct {
    std::string type, content;
    bool with_mentions;
    MessageContentType kind;
    std::string text, file_id;
    std::optional<std::string> file_name, mime;
  } cases[] = {
      {"text", R"({"text":"@_user_1 hello"})", true, MessageContentType::Text, "hello", "", {}, {}},
      {"text",
       R"({"text":"@_user_1 /new"})",
       true,
       MessageContentType::Command,
       "/new",
       "",
       {},
       {}},
      {"text", R"({"text":"  hi  "})", false, MessageContentType::Text, "  hi  ", "", {}, {}},
      {"text", R"({"text":"  hi  "})", true, MessageContentType::Text, "hi", "", {}, {}},
      {"text", "not json", false, MessageContentType::Text, "", "", {}, {}},
      {"image",
       R"({"image_key":"img_1"})",
       false,
       MessageContentType::Photo,
       "",
       "img_1",
       {},
       "image/jpeg"},
      {"image", "not json", false, MessageContentType::Photo, "", "", {}, "image/jpeg"},
      {"audio",
       R"({"file_key":"au_1"})",
       false,
       MessageContentType::Audio,
       "",
       "au_1",
       {},
       "audio/opus"},
      {"file",
       R"({"file_key":"f_1","file_name":"a.pdf"})",
       false,
       MessageContentType::Document,
       "",
       "f_1",
       "a.pdf",
       {}},
      {"sticker",
       "{}",
       false,
       MessageContentType::Text,
       "",
       "",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.content);
    auto out = extract_message_content(c.type, c.content,
                                       c.with_mentions ? std::optional(mention) : std::nullopt);
    EXPECT_EQ(out.content_type, c.kind);
    EXPECT_EQ(out.text, c.text);
    const bool media = c.type == "image" || c.type == "audio" || c.type == "file";
    ASSERT_EQ(out.attachments.has_value(), media);
    if (media) {
      ASSERT_EQ(out.attachments->size(), 1u);
      EXPECT_EQ((*out.attachments)[0].file_id, c.file_id);
      EXPECT_EQ((*out.attachments)[0].file_name, c.file_name);
      EXPECT_EQ((*out.attachments)[0].mime_type, c.mime);
    }
  }
}

TEST(LarkEvents, CallbackTexts) {
  using P = api_types::ActionParams;
  const struct {
    std::string_view data;
    std::optional<std::string> category, action;
    std::optional<P> params;
  } cases[] = {
      {"chat:chat.stop", "chat", "chat.stop", std::nullopt},
      {"system:system.confirm:callId=c1,value=allow", "system", "system.confirm",
       P{{"callId", "c1"}, {"value", "allow"}}},
      {"chat:a:b", "chat", "a", std::nullopt},
      {"chat:a:k=v=w", "chat", "a", P{{"k", "v=w"}}},
      {"chat:a:k=1,k=2", "chat", "a", P{{"k", "2"}}},
      {"chat:a:k=x:y", "chat", "a", P{{"k", "x:y"}}},
      {"chat:", "chat", "", std::nullopt},
      {"chat", std::nullopt, std::nullopt, std::nullopt},
      {"other:x", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_lark_callback(c.data);
    ASSERT_EQ(got.has_value(), c.category.has_value()) << c.data;
    if (!got) continue;
    EXPECT_EQ(got->category, *c.category) << c.data;
    EXPECT_EQ(got->action, *c.action) << c.data;
    EXPECT_EQ(got->params, c.params) << c.data;
  }
}

TEST(LarkEvents, InteractiveCardIsCompactWithSortedKeys) {
  EXPECT_EQ(
      build_interactive_card("T \"q\"\n", std::nullopt),
      R"({"config":{"update_multi":true},"elements":[{"content":"T \"q\"\n","tag":"markdown"}]})");
  api_types::ButtonRows rows = {
      {{"Stop", "chat.stop", std::nullopt}, {"Pair", "pairing.approve", std::nullopt}},
      {{"Retry", "action.retry", std::nullopt}, {"Agent", "agent.switch", std::nullopt}},
      {{"Allow", "system.confirm", api_types::ActionParams{{"callId", "c1"}, {"value", "allow"}}},
       {"Chat", "chat", std::nullopt}},
  };
  const std::string card = build_interactive_card("x", rows);
  auto button = [](std::string label, std::string action) {
    return R"({"tag":"button","text":{"content":")" + label +
           R"(","tag":"plain_text"},"type":"primary","value":{"action":")" + action + R"("}})";
  };
  EXPECT_EQ(
      card,
      R"({"config":{"update_multi":true},"elements":[{"content":"x","tag":"markdown"},{"actions":[)" +
          button("Stop", "chat:chat.stop") + "," + button("Pair", "platform:pairing.approve") +
          "," + button("Retry", "chat:action.retry") + "," +
          button("Agent", "system:agent.switch") + "," +
          button("Allow", "chat:system.confirm:callId=c1,value=allow") + "," +
          button("Chat", "chat:chat") + R"(],"tag":"action"}]})");
}

}  // namespace
// A post reaches the agent as its words in order: title, text, links with
// their address, mentions by name, one line per paragraph; the kinds the
// bot cannot read are named, not passed.
TEST(LarkEvents, PostsReadAsTheirWordsAndMediaAreNamed) {
  const std::vector<LarkMention> mentions = {{"@_user_1", {"ou_ann", std::nullopt, std::nullopt}, "Ann"}};
  struct Case {
    std::string type;
    std::string content;
    std::string text;
    std::vector<std::string> not_passed;
  };
  const std::vector<Case> cases = {
      {"post",
       R"({"title":"Plan","content":[[{"tag":"text","text":"see "},{"tag":"a","href":"https://x.test/a?b=1","text":"the doc"},{"tag":"text","text":" and "},{"tag":"at","user_id":"@_user_1","user_name":""}],[{"tag":"img","image_key":"k"}],[{"tag":"code_block","language":"c","text":"int x;"}]]})",
       "Plan\nsee the doc (https://x.test/a?b=1) and @Ann\n\nint x;",
       {"a picture"}},
      {"post", R"({"zh_cn":{"title":"","content":[[{"tag":"text","text":"hello"}]]}})", "hello", {}},
      {"post", "not json", "", {}},
      {"image", R"({"image_key":"k"})", "", {"a picture"}},
      {"media", R"({"file_key":"k"})", "", {"a video"}},
      {"sticker", "{}", "", {"a sticker"}},
      {"something_new", "{}", "", {"a message of a kind the bot cannot read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.content);
    std::vector<std::string> not_passed;
    const auto out = extract_message_content(c.type, c.content, mentions, &not_passed);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(not_passed, c.not_passed);
  }
}

}  // namespace quroui::channel::lark
