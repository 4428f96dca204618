#include "quroui_channel/open_replies.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_channel/channel_test_support.h"
#include "quroui_channel/stream_relay.h"

namespace quroui::channel {
namespace {

using ai_agent::events::AgentStreamEvent;
using db::models::OpenReplyRow;

// Records each call with the replies the table kept open at that moment;
// refuses what `refused_chats` names, edits for good and sends too.
class OpenReplySender final : public ChannelSender {
 public:
  explicit OpenReplySender(std::shared_ptr<db::IChannelRepository> repo) : repo_(std::move(repo)) {}
  struct Call {
    std::string what;  // "send:<chat>:<text>" or "edit:<chat>:<id>:<text>"
    std::size_t open = 0;
  };
  std::vector<Call> calls;
  std::set<std::string> refused_chats;
  bool refuse_thinking = false;

  base::Task<ChannelResult<std::string>> send_message(
      std::string, std::string chat_id, api_types::UnifiedOutgoingMessage m) override {
    co_await record("send:" + chat_id + ":" + m.text.value_or(""));
    if (refuse_thinking) {
      refuse_thinking = false;
      co_return std::unexpected(ChannelError::make(ChannelError::Kind::SendFailed, "refused"));
    }
    co_return "m" + std::to_string(calls.size());
  }
  base::Task<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                               api_types::UnifiedOutgoingMessage m) override {
    co_await record("edit:" + chat_id + ":" + id + ":" + m.text.value_or(""));
    if (refused_chats.contains(chat_id)) {
      co_return std::unexpected(
          ChannelError::make(ChannelError::Kind::SendFailed, "message to edit not found"));
    }
    co_return ChannelResult<void>{};
  }

 private:
  base::Task<void> record(std::string what) {
    auto rows = co_await repo_->get_open_replies();
    calls.push_back({std::move(what), rows ? rows->size() : 99});
  }
  std::shared_ptr<db::IChannelRepository> repo_;
};

class OpenRepliesTest : public testing::ChannelTest {
 protected:
  std::vector<OpenReplyRow> rows() { return run(repo->get_open_replies()).value(); }

  void SetUp() override {
    ChannelTest::SetUp();
    sender = std::make_shared<OpenReplySender>(repo);
    open = std::make_shared<OpenReplies>(repo, [] { return std::int64_t{5}; });
  }

  std::shared_ptr<OpenReplySender> sender;
  std::shared_ptr<OpenReplies> open;
};

// A reply's message is kept open from its first edit to its last version
// and let go once that is delivered, however the turn ended; a reply
// without a message to edit keeps nothing.
TEST_F(OpenRepliesTest, ARelayKeepsItsReplyOpenUntilItsEndIsDelivered) {
  api_types::AgentStreamErrorData failure;
  failure.message = "Agent killed";
  struct Case {
    std::string name;
    bool refuse_thinking;
    std::vector<AgentStreamEvent> events;
    std::vector<std::string> calls;
    std::vector<std::size_t> open;  // at each call
  };
  const std::vector<Case> cases = {
      {"finished",
       false,
       {AgentStreamEvent::content("hello"), AgentStreamEvent::finish(std::nullopt)},
       {"send:42:⏳ Thinking...", "edit:42:m1:hello", "edit:42:m1:hello"},
       {0, 1, 1}},
      {"ended by an error",
       false,
       {AgentStreamEvent::content("hel"), AgentStreamEvent::error(failure)},
       {"send:42:⏳ Thinking...", "edit:42:m1:hel", "edit:42:m1:❌ Agent killed"},
       {0, 1, 1}},
      {"thinking message refused",
       true,
       {AgentStreamEvent::content("hello"), AgentStreamEvent::finish(std::nullopt)},
       {"send:42:⏳ Thinking...", "send:42:hello"},
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender->calls.clear();
    sender->refuse_thinking = c.refuse_thinking;
    ai_agent::AgentRuntime::EventChannel channel(c.events.size() + 1);
    auto receiver = channel.subscribe(base::Delivery::Lossless);
    for (auto e : c.events) channel.try_send(std::move(e));
    channel.close();
    ChannelStreamRelay relay{.plugin_id = "telegram",
                             .chat_id = "42",
                             .platform = api_types::PluginType::Lark,
                             .sender = sender,
                             .open_replies = open};
    run(run_stream_relay(std::move(relay), std::move(receiver)));
    std::vector<std::string> calls;
    std::vector<std::size_t> open_at;
    for (const auto& call : sender->calls) {
      calls.push_back(call.what);
      open_at.push_back(call.open);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(open_at, c.open);
    EXPECT_TRUE(rows().empty());
  }
}

// What a kill left open gets the stop's note where its plugin runs (an
// edit refused for good: as a message of its own) and goes; a plugin not
// running keeps its rows for a later start.
TEST_F(OpenRepliesTest, CutRepliesGetTheStopsNoteWhereTheirPluginRuns) {
  for (const auto& row :
       {OpenReplyRow{"telegram", "1", "10", 1}, OpenReplyRow{"lark", "2", "20", 2},
        OpenReplyRow{"telegram", "3", "30", 3}}) {
    ASSERT_TRUE(run(repo->add_open_reply(row)));
  }
  sender->refused_chats = {"3"};
  auto cut = run(open->left_open());
  ASSERT_EQ(cut.size(), 3u);
  run(open->close_cut_replies(std::move(cut), sender,
                              [](const std::string& plugin) { return plugin == "telegram"; }));
  std::vector<std::string> calls;
  for (const auto& call : sender->calls) calls.push_back(call.what);
  EXPECT_EQ(calls, (std::vector<std::string>{"edit:1:10:❌ Agent killed", "edit:3:30:❌ Agent killed",
                                             "send:3:❌ Agent killed"}));
  EXPECT_EQ(rows(), (std::vector<OpenReplyRow>{{"lark", "2", "20", 2}}));
}

}  // namespace
}  // namespace quroui::channel
