// The turns of each chat: one runs at a time, and what the chat user sends
// meanwhile waits for it, stored (assistant_waiting_messages) rather than
// held in memory, so that a new session, sessions cleared by a settings
// sync, or a restart do not lose what the chat was told was taken.
//
// A chat is the pair a session is keyed by (the authorized user's row id
// and the platform's chat id), not a session: what waits goes to whatever
// session the chat has when its turn comes. Only the bookkeeping of which
// chats are busy is in memory; a chat with stored messages and no turn
// running (after a restart) is taken up by whoever claims it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/clock.h"
#include "quroui_channel/error.h"
#include "quroui_db/repository/channel_repository.h"

namespace quroui::channel {

// A chat as a session is keyed, and the platform whose plugin answers it.
struct ChatRef {
  api_types::PluginType platform = api_types::PluginType::Telegram;
  std::string user_id;  // the authorized user's row id
  std::string chat_id;

  friend bool operator==(const ChatRef&, const ChatRef&) = default;
};

// What a turn of stored messages carries: their texts in the order sent,
// and the last one's id (taking them removes every one up to it).
struct WaitingTurn {
  std::vector<std::string> texts;
  std::int64_t through_id = 0;
  // The chat's new message alone, not messages that waited: a failure to
  // pass it on is told as that message's failure.
  bool fresh = false;
  // The texts as one prompt, each a paragraph, so that the agent answers
  // them together rather than one reply each.
  std::string joined() const;
};

class ChatTurns {
 public:
  // The messages that may wait for one chat's running turn.
  static constexpr std::size_t kMaxWaiting = 20;

  explicit ChatTurns(std::shared_ptr<db::IChannelRepository> repository,
                     ChannelClock clock = system_channel_clock());

  struct Offered {
    enum class Kind {
      Start,   // the chat was idle: the caller now runs its turns
      Queued,  // stored for the turn after the running one
      Full,    // kMaxWaiting already wait: not kept
    };
    Kind kind = Kind::Start;
    // With Start: the turn to run first, the message alone (stored like
    // those that wait, so that a stop before the agent has it keeps it; a
    // through_id of 0 when the store failed and it is held in memory
    // only), or nothing when it was stored behind messages that waited
    // already (they go first).
    std::optional<WaitingTurn> first;
  };
  // `text` for the chat's next turn. Whatever the answer, the incoming
  // message `intake_id` (when not 0) is marked handled in the same write
  // that stores the text, or that finds too many waiting. Queued only once
  // it is stored; a failure to store it is the database's error (the chat
  // is then not busy on its account).
  base::Task<ChannelResult<Offered>> offer(const ChatRef& chat, std::string text,
                                           std::int64_t intake_id = 0);

  // Marks an idle chat busy for the caller, who then runs its turns; false
  // when a turn of it runs already.
  bool claim(const ChatRef& chat);
  // The owner stops running the chat's turns with messages still stored
  // (its plugin is away): the chat is idle, its messages kept for whoever
  // claims it next.
  void release(const ChatRef& chat);

  // For the chat's owner between turns: everything stored for it, oldest
  // first, or nothing, and then the chat is idle (the owner's turns end).
  // A database failure leaves the chat idle with its messages stored.
  base::Task<ChannelResult<std::optional<WaitingTurn>>> next(const ChatRef& chat);

  // The turn's messages are with the agent, or the chat was told they are
  // not passed on: they are removed.
  base::Task<ChannelResult<void>> taken(const ChatRef& chat, const WaitingTurn& turn);

  // Every chat that has stored messages, each once, in the order of its
  // oldest; busy or not.
  base::Task<ChannelResult<std::vector<ChatRef>>> waiting_chats();

 private:
  struct Busy {
    // A message was stored since the owner last looked.
    bool stored_since = false;
    // The last id the owner took: messages up to it are on their way.
    std::int64_t taken_through = 0;
  };
  static std::string key_of(const ChatRef& chat);

  std::shared_ptr<db::IChannelRepository> repo_;
  ChannelClock clock_;
  std::mutex mu_;
  std::map<std::string, Busy, std::less<>> busy_;
};

// How a message that waited is named to its chat: its first words, on
// one line, with "…" when it goes on.
std::string waiting_message_head(std::string_view text);

// The chat's note for messages it was told were taken that do not reach
// the agent, naming each by its first words, with `why`: "⚠️ Your message
// “{head}” was not passed on to the agent ({why}). Send it again if it
// still matters." (for several: "Your messages “a”, “b” and “c” were ...
// Send them again if they still matter.").
std::string not_passed_on_text(const std::vector<std::string>& texts, std::string_view why);

}  // namespace quroui::channel
