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
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/sender.h"

namespace quroui::channel {

// A monotonic clock; tests replace it.
using RelayClock = std::function<std::chrono::steady_clock::time_point()>;
RelayClock steady_relay_clock();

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
};

// Consumes the relay and the subscription; returns when the reply is over.
// No edit or message ever carries a text that would show nothing (the
// first chunk of an agent may be empty): a streaming edit of it is left
// out, and a reply that ends so is shown as kEmptyReplyText, unless in
// send-only mode part of it already went out.
base::Task<void> run_stream_relay(ChannelStreamRelay relay,
                                  ai_agent::AgentRuntime::EventReceiver events);

}  // namespace quroui::channel
