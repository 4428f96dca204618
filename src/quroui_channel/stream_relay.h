// ChannelStreamRelay carries one agent reply back into the chat it was
// asked from. Edit mode (every platform but WeChat): a thinking message at
// once, then edits of that one message as the reply grows, at most one per
// edit interval, and a final edit with the follow-up buttons. Send-only
// mode (WeChat, whose messages cannot be edited): the text gathered so far
// as a new message whenever a tool starts, the rest as the final message.
//
// The relay has no time-out of its own: it lasts as long as the turn, which
// the runtime always ends with a finish or an error event (completion, send
// failure, agent exit, the cancel watchdog, shutdown), or until the
// broadcast closes. Read the subscription lossless (the message service
// does), so that no chunk of the reply is lost to a slow platform; its
// sends and edits are awaited one after the other, so one relay never has
// two platform calls in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/sender.h"

namespace quroui::channel {

class OpenReplies;

// A monotonic clock; tests replace it.
using RelayClock = std::function<std::chrono::steady_clock::time_point()>;
RelayClock steady_relay_clock();

// Waits that long; tests replace it.
using RelaySleeper = std::function<base::Task<void>(std::chrono::milliseconds)>;
RelaySleeper timer_relay_sleeper();

// Hands the answer `option_id` to the agent's permission question
// `call_id`; the error's text when the agent did not take it.
using PermissionAnswerer = std::function<base::Task<std::expected<void, std::string>>(
    std::string call_id, std::string option_id)>;

// The wait before the n-th (1-based) sending again of a reply's last
// version after a transient failure: 1 s, doubling, at most 30 s.
std::chrono::milliseconds relay_retry_delay(std::uint32_t attempt);

inline constexpr std::chrono::milliseconds kRelayEditInterval{500};

// What a reply that would show nothing is shown as: platforms refuse an
// empty text, and the thinking message must not stay as if the agent were
// still at work.
inline constexpr std::string_view kEmptyReplyText = "(empty reply)";

struct ChannelStreamRelay {
  std::string plugin_id;
  std::string chat_id;
  std::chrono::milliseconds throttle = kRelayEditInterval;
  api_types::PluginType platform = api_types::PluginType::Telegram;
  std::shared_ptr<ChannelSender> sender;
  RelayClock clock = steady_relay_clock();
  RelaySleeper sleep = timer_relay_sleeper();
  // Empty: permission questions are left to the desktop app.
  PermissionAnswerer answer_permission;
  // Told the id of each message the reply is shown in (the thinking
  // message, or the one its last version went out as).
  std::function<void(const std::string& message_id)> on_reply_message;
  // Told once the reply has its place in the chat: the thinking message
  // was posted (or refused); at once in send-only mode.
  std::function<void()> on_opened;
  // Told once the agent's turn is over (its finish or error event, or the
  // end of its events), before the reply's last version goes out, whose
  // delivery may wait long (a flood wait, a plugin being enabled again).
  std::function<void()> on_turn_over;
  // Where the reply's editable message is kept while its end is not
  // delivered, so that a kill of the server does not leave it cut off
  // without a word; none keeps nothing.
  std::shared_ptr<OpenReplies> open_replies;
  // Told once the reply is delivered: its last part taken, or given up for
  // good after the relay's own tries (the error notice alike). A relay
  // ended before (the server stopping) drops it untold.
  std::function<void()> on_delivered;
};

// The reply's last version (the final edit, the error notice) is sent
// until it is taken: again after a transient failure (relay_retry_delay),
// after the wait a flood refusal asks for however long it is, and counted
// as taken when the platform says the message already shows it. An edit
// refused for a lasting reason is sent once as a new message instead.
// Intermediate edits are best effort: one that fails is mended by the
// next, and none is tried while a flood wait runs. A thinking message the
// platform would not take leaves the reply to be sent whole at its end.
//
// A permission question of the agent is answered with the option
// process_stream_event chose, and the chat is sent permission_notice as a
// message of its own, so that what was allowed stays to be read.
//
// Consumes the relay and the subscription; returns when the reply is over
// (after on_delivered).
// No edit or message ever carries a text that would show nothing (the
// first chunk of an agent may be empty): a streaming edit of it is left
// out, and a reply that ends so is shown as kEmptyReplyText, unless in
// send-only mode part of it already went out.
base::Task<void> run_stream_relay(ChannelStreamRelay relay,
                                  ai_agent::AgentRuntime::EventReceiver events);

// What a reply ended by a stop of the server shows: the error notice the
// relay writes for the end a stop gives the agent ("❌ Agent killed").
std::string stopped_reply_note();

// Writes stopped_reply_note() into `message_id` of the relay's chat as a
// reply's last version is written (until taken; refused for good, as a
// message of its own).
base::Task<void> deliver_stopped_reply_note(ChannelStreamRelay relay, std::string message_id);

}  // namespace quroui::channel
