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
  EXPECT_EQ(first.first, "one");
  for (std::size_t i = 0; i < ChatTurns::kMaxWaiting; ++i) {
    EXPECT_EQ(offer(chat, "m" + std::to_string(i)).kind, Kind::Queued) << i;
  }
  EXPECT_EQ(offer(chat, "too many").kind, Kind::Full);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_waiting_messages"), 20);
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
  ASSERT_EQ(offer(chat, "one").kind, Kind::Start);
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
