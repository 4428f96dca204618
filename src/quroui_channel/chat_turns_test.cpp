#include "quroui_channel/chat_turns.h"

#include <gtest/gtest.h>

#include "quroui_channel/channel_test_support.h"

namespace quroui::channel {
namespace {

using Kind = ChatTurns::Offered::Kind;

class ChatTurnsTest : public testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    turns_ = std::make_unique<ChatTurns>(repo, [] { return std::int64_t{9}; });
  }
  ChatTurns::Offered offer(const ChatRef& chat, std::string text) {
    auto offered = run(turns_->offer(chat, std::move(text)));
    EXPECT_TRUE(offered) << offered.error().message();
    return offered.value_or(ChatTurns::Offered{});
  }
  std::optional<WaitingTurn> next(const ChatRef& chat) {
    auto turn = run(turns_->next(chat));
    EXPECT_TRUE(turn) << turn.error().message();
    return turn.value_or(std::nullopt);
  }

  std::unique_ptr<ChatTurns> turns_;
  ChatRef chat{api_types::PluginType::Telegram, "user-1", "42"};
};

// A chat's first message starts its turns; what comes while they run is
// stored (at most kMaxWaiting behind the running turn) and makes the next
// turn, joined; with nothing stored the chat is idle again.
TEST_F(ChatTurnsTest, WhatComesWhileATurnRunsIsItsNextTurn) {
  const auto first = offer(chat, "one");
  EXPECT_EQ(first.kind, Kind::Start);
  ASSERT_TRUE(first.first);
  EXPECT_EQ(first.first->texts, std::vector<std::string>{"one"});
  EXPECT_TRUE(first.first->fresh);
  // The first turn counts as on its way, not as waiting.
  for (std::size_t i = 0; i < ChatTurns::kMaxWaiting; ++i) {
    EXPECT_EQ(offer(chat, "m" + std::to_string(i)).kind, Kind::Queued) << i;
  }
  EXPECT_EQ(offer(chat, "too many").kind, Kind::Full);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_waiting_messages"), 21);
  ASSERT_TRUE(run(turns_->taken(chat, *first.first)));
  // Another chat of the same user, and another user in the chat, are
  // chats of their own.
  EXPECT_EQ(offer({chat.platform, "user-1", "43"}, "elsewhere").kind, Kind::Start);
  EXPECT_EQ(offer({chat.platform, "user-2", "42"}, "someone else").kind, Kind::Start);

  const auto turn = next(chat);
  ASSERT_TRUE(turn);
  ASSERT_EQ(turn->texts.size(), 20u);
  EXPECT_EQ(turn->texts.front(), "m0");
  EXPECT_TRUE(turn->joined().starts_with("m0\n\nm1\n\nm2"));
  // Those on their way to the agent do not count: 20 more may wait.
  for (std::size_t i = 0; i < ChatTurns::kMaxWaiting; ++i) {
    EXPECT_EQ(offer(chat, "later " + std::to_string(i)).kind, Kind::Queued) << i;
  }
  ASSERT_TRUE(run(turns_->taken(chat, *turn)));
  const auto later = next(chat);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->texts.front(), "later 0");
  ASSERT_TRUE(run(turns_->taken(chat, *later)));
  EXPECT_FALSE(next(chat));
  // Idle: the next message starts the chat's turns again.
  EXPECT_EQ(offer(chat, "again").kind, Kind::Start);
}

// Stored messages of a chat no turn runs for (a restart came between)
// go first: the chat is claimed once, and a new message joins them.
TEST_F(ChatTurnsTest, WhatWaitedThroughARestartGoesFirst) {
  const auto first = offer(chat, "one");
  ASSERT_EQ(first.kind, Kind::Start);
  ASSERT_TRUE(first.first);
  ASSERT_TRUE(run(turns_->taken(chat, *first.first)));
  ASSERT_EQ(offer(chat, "two").kind, Kind::Queued);
  ASSERT_EQ(offer({api_types::PluginType::Lark, "user-7", "oc_1"}, "a").kind, Kind::Start);
  ASSERT_EQ(offer({api_types::PluginType::Lark, "user-7", "oc_1"}, "b").kind, Kind::Queued);

  ChatTurns restarted(repo, [] { return std::int64_t{9}; });
  auto waiting = run(restarted.waiting_chats());
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ((*waiting)[0], chat);
  EXPECT_EQ((*waiting)[1], (ChatRef{api_types::PluginType::Lark, "user-7", "oc_1"}));

  // A message before the chat is taken up goes after what waited.
  auto offered = run(restarted.offer(chat, "three"));
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->kind, Kind::Start);
  EXPECT_FALSE(offered->first);
  EXPECT_FALSE(restarted.claim(chat));
  auto turn = run(restarted.next(chat));
  ASSERT_TRUE(turn && *turn);
  EXPECT_EQ((*turn)->texts, (std::vector<std::string>{"two", "three"}));

  ChatRef lark{api_types::PluginType::Lark, "user-7", "oc_1"};
  EXPECT_TRUE(restarted.claim(lark));
  EXPECT_FALSE(restarted.claim(lark));
}

// A chat's first message is stored like those that wait until the agent
// has it (its owner removes it then): a stop before that leaves it for
// the restart. Whatever the answer, the incoming message it came as is
// marked handled in the same write, so that it is not taken twice.
TEST_F(ChatTurnsTest, TheFirstMessageLastsUntilTheAgentHasItAndItsIncomingCopyIsHandled) {
  auto incoming = [&](std::string key) {
    auto id = run(
        repo->add_incoming_message(db::models::IncomingMessageRow{.platform = "telegram",
                                                                  .chat_id = "42",
                                                                  .delivery_key = std::move(key),
                                                                  .body = "{}",
                                                                  .received_at = 1},
                                   0));
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : 0;
  };
  const auto one = incoming("1");
  auto offered = run(turns_->offer(chat, "one", one));
  ASSERT_TRUE(offered && offered->first);
  EXPECT_NE(offered->first->through_id, 0);
  // Two more while it runs, the last past the bound: each marked handled.
  const auto two = incoming("2");
  ASSERT_EQ(run(turns_->offer(chat, "two", two))->kind, Kind::Queued);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_incoming_messages WHERE handled_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_incoming_messages WHERE body IS NOT NULL"), 0);

  // Stopped before the agent had "one": after the restart both go, in order.
  ChatTurns restarted(repo, [] { return std::int64_t{9}; });
  auto waiting = run(restarted.waiting_chats());
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  ASSERT_TRUE(restarted.claim(chat));
  auto turn = run(restarted.next(chat));
  ASSERT_TRUE(turn && *turn);
  EXPECT_EQ((*turn)->texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE((*turn)->fresh);
}

// A delivery repeated under the same platform id is not stored again, in
// its chat only; once handled it is remembered until it is forgotten.
TEST_F(ChatTurnsTest, AnIncomingMessageDeliveredAgainIsKnown) {
  auto add = [&](std::string chat_id, std::optional<std::string> key, std::int64_t forget) {
    auto id = run(
        repo->add_incoming_message(db::models::IncomingMessageRow{.platform = "telegram",
                                                                  .chat_id = std::move(chat_id),
                                                                  .delivery_key = std::move(key),
                                                                  .body = "{}",
                                                                  .received_at = 100},
                                   forget));
    EXPECT_TRUE(id);
    return id ? *id : std::optional<std::int64_t>();
  };
  const auto first = add("42", "7", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(add("42", "7", 0));
  EXPECT_TRUE(add("43", "7", 0));
  // Without a platform id nothing can repeat.
  EXPECT_TRUE(add("42", std::nullopt, 0));
  EXPECT_TRUE(add("42", std::nullopt, 0));
  ASSERT_TRUE(run(repo->mark_incoming_handled(*first, 200)));
  EXPECT_FALSE(add("42", "7", 200));
  auto unhandled = run(repo->get_unhandled_incoming_messages());
  ASSERT_TRUE(unhandled);
  EXPECT_EQ(unhandled->size(), 3u);
  // Past the window it is a new message.
  EXPECT_TRUE(add("42", "7", 201));
}

TEST(WaitingMessageNotes, NameEachMessageByItsFirstWords) {
  struct Case {
    std::vector<std::string> texts;
    std::string why;
    std::string note;
  };
  const std::vector<Case> cases = {
      {{"please check the build"},
       "Message send failed: the agent exited.",
       "⚠️ Your message “please check the build” was not passed on to the agent "
       "(Message send failed: the agent exited). Send it again if it still matters."},
      {{"one two three four five six seven eight nine ten", "and\nthis   one"},
       "this chat's user is no longer authorized to use the agent",
       "⚠️ Your messages “one two three four five six seven eight…” and “and this "
       "one” were not passed on to the agent (this chat's user is no longer authorized to use "
       "the agent). Send them again if they still matter."},
      {{std::string(70, 'x'), "a", "b"},
       "database is locked",
       "⚠️ Your messages “" + std::string(60, 'x') +
           "…”, “a” and “b” were not passed on to the agent (database is locked). Send them "
           "again if they still matter."},
  };
  for (const auto& c : cases) EXPECT_EQ(not_passed_on_text(c.texts, c.why), c.note);
  // A cut never splits a character: 31 two-byte letters, cut at 60 bytes.
  std::string accents;
  for (int i = 0; i < 31; ++i) accents += "é";
  EXPECT_EQ(waiting_message_head(accents), accents.substr(0, 60) + "…");
}

}  // namespace
}  // namespace quroui::channel
