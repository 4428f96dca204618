#include "quroui_channel/stream_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/protocol/error.h"
#include "quroui_channel/backoff.h"
#include "quroui_channel/formatter.h"
#include "quroui_channel/message_texts.h"
#include "quroui_channel/open_replies.h"
#include "quroui_channel/telegram_html.h"

namespace quroui::channel {
namespace {

constexpr std::string_view kRelayLog = "quroui_channel::stream_relay";
// Tries of a reply's last version while its plugin is stopped: the waits
// of relay_retry_delay add up to a minute (1 + 2 + 4 + 8 + 16 + 30 s).
constexpr std::uint32_t kRelayStoppedPluginTries = 6;

using api_types::UnifiedOutgoingMessage;

// A streaming or final message of the formatted reply; Telegram's
// formatting is its HTML subset, so it is sent with that parse mode.
UnifiedOutgoingMessage relay_formatted(const ChannelStreamRelay& relay, const std::string& text,
                                       bool final_message) {
  auto formatted = format_text_for_platform(text, relay.platform);
  auto message = final_message ? build_final_message(std::move(formatted))
                               : build_streaming_message(std::move(formatted));
  if (relay.platform == api_types::PluginType::Telegram) {
    message.parse_mode = api_types::ParseMode::Html;
  }
  return message;
}

std::string relay_tool_notice(const std::string& name) { return "⏳ " + name + "..."; }
std::string relay_error_notice(const std::string& message) { return "❌ " + message; }

bool relay_blank(const std::string& text) { return base::trim_unicode(text).empty(); }

// Whether a formatted message would show nothing in the chat: Telegram's
// HTML is judged by its visible text ("<code> </code>" shows nothing).
bool relay_shows_nothing(const UnifiedOutgoingMessage& message) {
  const std::string& text = *message.text;
  if (message.parse_mode == api_types::ParseMode::Html) {
    return relay_blank(telegram_html_visible_text(text));
  }
  return relay_blank(text);
}

// The closing messages of a reply: its parts (one unless it is too long
// for a chat message), each formatted, the last with the buttons; the
// others carry an empty button list, which tells the platform they are
// finished. The empty-reply text when the reply would show nothing.
std::vector<UnifiedOutgoingMessage> relay_final(const ChannelStreamRelay& relay,
                                                const std::string& reply) {
  std::vector<UnifiedOutgoingMessage> out;
  const auto parts = split_reply_text(reply);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    auto message = relay_formatted(relay, parts[i], last);
    if (relay_shows_nothing(message)) continue;
    if (!last) message.buttons = api_types::ButtonRows{};
    out.push_back(std::move(message));
  }
  if (out.empty()) {
    out.push_back(build_final_message(std::string(kEmptyReplyText)));
  } else if (!out.back().buttons || out.back().buttons->empty()) {
    // The last part that shows something closes the reply.
    auto closing = build_final_message(std::string());
    out.back().buttons = closing.buttons;
    out.back().message_type = closing.message_type;
  }
  return out;
}

base::Task<void> relay_send(const ChannelStreamRelay& relay, UnifiedOutgoingMessage message) {
  (void)co_await relay.sender->send_message(relay.plugin_id, relay.chat_id, std::move(message));
}

// When the platform's flood control lets the chat's next call through.
struct RelayFloodGate {
  std::optional<std::chrono::steady_clock::time_point> not_before;

  bool closed(const ChannelStreamRelay& relay) const {
    return not_before && relay.clock() < *not_before;
  }
  void note(const ChannelStreamRelay& relay, const ChannelError& error) {
    if (const auto wait = error.retry_after()) not_before = relay.clock() + *wait;
  }
};

// An intermediate edit: skipped while a flood wait runs; a failed one
// leaves the last shown text, which the next edit mends.
base::Task<void> relay_edit(const ChannelStreamRelay& relay, RelayFloodGate& gate,
                            const std::string& message_id, UnifiedOutgoingMessage message) {
  if (gate.closed(relay)) co_return;
  auto edited = co_await relay.sender->edit_message(relay.plugin_id, relay.chat_id, message_id,
                                                    std::move(message));
  if (!edited) gate.note(relay, edited.error());
}

// Sends the reply's last version (an edit of `message_id`, or a new
// message without one) until it is taken or refused for a lasting reason;
// false for the latter.
base::Task<bool> relay_deliver_last(const ChannelStreamRelay& relay, RelayFloodGate& gate,
                                    const std::optional<std::string>& message_id,
                                    const UnifiedOutgoingMessage& message) {
  for (std::uint32_t failures = 0;;) {
    if (gate.closed(relay)) {
      co_await relay.sleep(std::chrono::ceil<std::chrono::milliseconds>(*gate.not_before -
                                                                        relay.clock()));
    }
    ChannelResult<void> outcome;
    if (message_id) {
      outcome = co_await relay.sender->edit_message(relay.plugin_id, relay.chat_id, *message_id,
                                                    message);
    } else {
      auto sent = co_await relay.sender->send_message(relay.plugin_id, relay.chat_id, message);
      if (!sent) {
        outcome = std::unexpected(std::move(sent.error()));
      } else if (relay.on_reply_message) {
        relay.on_reply_message(*sent);
      }
    }
    if (outcome || outcome.error().is_already_shown()) co_return true;
    const ChannelError& error = outcome.error();
    if (const auto wait = error.retry_after()) {
      base::log::warn(kRelayLog, "reply's last version waits out flood control",
                      {{"plugin_id", relay.plugin_id},
                       {"chat_id", relay.chat_id},
                       {"retry_after", static_cast<std::int64_t>(wait->count())}});
      co_await relay.sleep(*wait);
      continue;
    }
    // A plugin stopped while the reply ran may be enabled again soon (the
    // chat's messages stay editable): its last version waits a while for
    // it, then the reply is given up.
    const bool stopped = error.kind() == ChannelError::Kind::PluginNotFound;
    if (error.is_transient() || (stopped && failures < kRelayStoppedPluginTries)) {
      const auto delay = relay_retry_delay(++failures);
      base::log::warn(kRelayLog, "reply's last version not delivered; sending it again",
                      {{"plugin_id", relay.plugin_id},
                       {"chat_id", relay.chat_id},
                       {"error", error.message()},
                       {"attempt", static_cast<std::int64_t>(failures)},
                       {"retry_in_ms", static_cast<std::int64_t>(delay.count())}});
      co_await relay.sleep(delay);
      continue;
    }
    base::log::warn(kRelayLog, "reply's last version refused",
                    {{"plugin_id", relay.plugin_id},
                     {"chat_id", relay.chat_id},
                     {"error", error.message()}});
    co_return false;
  }
}

// The last version as an edit of the reply's message; refused for good,
// it goes once as a message of its own, so that the chat still gets it.
base::Task<void> relay_finish(const ChannelStreamRelay& relay, RelayFloodGate& gate,
                              const std::optional<std::string>& message_id,
                              const UnifiedOutgoingMessage& message) {
  if (co_await relay_deliver_last(relay, gate, message_id, message) || !message_id) co_return;
  (void)co_await relay_deliver_last(relay, gate, std::nullopt, message);
}

// A reply's closing parts: the first as relay_finish sends it, the others
// as messages of their own after it, in order.
base::Task<void> relay_finish_parts(const ChannelStreamRelay& relay, RelayFloodGate& gate,
                                    const std::optional<std::string>& message_id,
                                    const std::vector<UnifiedOutgoingMessage>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == 0) {
      co_await relay_finish(relay, gate, message_id, parts[i]);
    } else {
      (void)co_await relay_deliver_last(relay, gate, std::nullopt, parts[i]);
    }
  }
}

// Answers the agent's question as a chat turn does and tells the chat.
base::Task<void> relay_permission(const ChannelStreamRelay& relay,
                                  const StreamPermission& permission) {
  if (!relay.answer_permission) co_return;
  if (!permission.option_id) {
    base::log::warn(kRelayLog, "permission question offers no option; left to the desktop app",
                    {{"call_id", permission.call_id}});
    co_return;
  }
  auto answered = co_await relay.answer_permission(permission.call_id, *permission.option_id);
  if (!answered) {
    base::log::warn(kRelayLog, "permission answer not taken",
                    {{"call_id", permission.call_id}, {"error", answered.error()}});
    co_return;
  }
  base::log::info(kRelayLog, "permission question answered for the chat",
                  {{"plugin_id", relay.plugin_id},
                   {"chat_id", relay.chat_id},
                   {"call_id", permission.call_id},
                   {"option_id", *permission.option_id}});
  co_await relay_send(relay, build_streaming_message(permission_notice(permission)));
}

// The end of a send-only reply: what is left of it, if anything. One that
// showed nothing at all (no part of it went out at a tool call) is closed
// with the empty-reply text.
base::Task<void> relay_send_rest(const ChannelStreamRelay& relay, const std::string& reply,
                                 bool sent_part) {
  RelayFloodGate gate;
  if (relay_shows_nothing(relay_formatted(relay, reply, true)) && sent_part) co_return;
  co_await relay_finish_parts(relay, gate, std::nullopt, relay_final(relay, reply));
}

// Calls `tell` once: later calls find it empty.
void relay_tell(std::function<void()>& tell) {
  if (auto once = std::exchange(tell, nullptr)) once();
}

// The next event a chat cares about, or nothing once the broadcast is
// closed. A lag (only on a lossy subscription) is logged and read past.
base::Task<std::optional<StreamAction>> relay_next_action(
    ai_agent::AgentRuntime::EventReceiver& events, std::string_view lagged_log) {
  while (true) {
    auto next = co_await events.recv();
    if (!next) {
      if (next.error().kind != base::RecvError::Kind::Lagged) co_return std::nullopt;
      base::log::warn(kRelayLog, lagged_log,
                      {{"lagged", static_cast<std::int64_t>(next.error().missed)}});
      continue;
    }
    if (auto action = process_stream_event(*next)) co_return action;
  }
}

// The reply's editable message is kept open until its end is delivered.
base::Task<void> relay_keep_open(const ChannelStreamRelay& relay, const std::string& message_id) {
  if (relay.open_replies)
    co_await relay.open_replies->opened(relay.plugin_id, relay.chat_id, message_id);
}
base::Task<void> relay_let_go(const ChannelStreamRelay& relay, const std::string& message_id) {
  if (relay.open_replies)
    co_await relay.open_replies->closed(relay.plugin_id, relay.chat_id, message_id);
}

// The send-only mode: no thinking message and no edits; the reply text
// goes out whole at each tool call and at the end.
base::Task<void> run_send_only(ChannelStreamRelay relay,
                               ai_agent::AgentRuntime::EventReceiver events);

base::Task<void> run_editable(ChannelStreamRelay relay,
                              ai_agent::AgentRuntime::EventReceiver events) {
  RelayFloodGate gate;
  std::optional<std::string> message_id;
  auto thinking =
      co_await relay.sender->send_message(relay.plugin_id, relay.chat_id, build_thinking_message());
  if (thinking) {
    message_id = *thinking;
    if (relay.on_reply_message) relay.on_reply_message(*message_id);
  } else {
    base::log::error(kRelayLog, "failed to send thinking message; the reply goes out at its end",
                     {{"error", thinking.error().message()}});
    gate.note(relay, thinking.error());
  }
  relay_tell(relay.on_opened);
  if (message_id && !relay.sender->can_edit_message(relay.plugin_id, *message_id)) {
    // The platform sent the thinking message in a form it cannot change
    // (DingTalk's robot message after a refused card): the reply goes out
    // as messages of its own.
    base::log::info(kRelayLog, "thinking message cannot be edited; sending the reply anew",
                    {{"plugin_id", relay.plugin_id}, {"chat_id", relay.chat_id}});
    co_await run_send_only(std::move(relay), std::move(events));
    co_return;
  }
  if (message_id) co_await relay_keep_open(relay, *message_id);
  std::string reply;
  auto last_edit = relay.clock() - relay.throttle;
  while (true) {
    auto action = co_await relay_next_action(events, "channel stream relay lagged");
    if (!action) {
      base::log::warn(kRelayLog, "channel stream relay: broadcast closed without terminal event");
      relay_tell(relay.on_turn_over);
      co_await relay_finish_parts(relay, gate, message_id, relay_final(relay, reply));
      break;
    }
    if (auto* content = std::get_if<StreamContent>(&*action)) {
      reply += content->text;
      if (message_id && relay.clock() - last_edit >= relay.throttle) {
        // A text that shows nothing is not sent; the next chunk may then
        // show at once.
        auto message = relay_formatted(relay, reply, false);
        if (!relay_shows_nothing(message)) {
          co_await relay_edit(relay, gate, *message_id, std::move(message));
          last_edit = relay.clock();
        }
      }
    } else if (auto* tool = std::get_if<StreamToolCall>(&*action)) {
      if (message_id) {
        co_await relay_edit(relay, gate, *message_id,
                            build_streaming_message(relay_tool_notice(tool->name)));
      }
    } else if (auto* permission = std::get_if<StreamPermission>(&*action)) {
      co_await relay_permission(relay, *permission);
    } else if (std::holds_alternative<StreamFinish>(*action)) {
      // The turn is over: the subscription goes before the last version,
      // whose delivery may wait long, so that an unread lossless
      // subscription never holds the chat's next turn back.
      events.close();
      relay_tell(relay.on_turn_over);
      // Even without content the thinking message (or the last tool
      // notice) is closed, so that the chat does not look busy.
      co_await relay_finish_parts(relay, gate, message_id, relay_final(relay, reply));
      base::log::info(kRelayLog, "channel stream relay finished",
                      {{"plugin_id", relay.plugin_id},
                       {"chat_id", relay.chat_id},
                       {"text_len", static_cast<std::int64_t>(reply.size())}});
      break;
    } else if (auto* error = std::get_if<StreamError>(&*action)) {
      // The error is the reply's last version: it carries a button list
      // (empty), which tells the platform the message is finished.
      auto notice = build_streaming_message(relay_error_notice(error->message));
      notice.buttons = api_types::ButtonRows{};
      events.close();
      relay_tell(relay.on_turn_over);
      co_await relay_finish(relay, gate, message_id, notice);
      break;
    }
  }
  if (message_id) co_await relay_let_go(relay, *message_id);
  base::log::debug(kRelayLog, "channel stream relay exited",
                   {{"plugin_id", relay.plugin_id}, {"chat_id", relay.chat_id}});
}

base::Task<void> run_send_only(ChannelStreamRelay relay,
                               ai_agent::AgentRuntime::EventReceiver events) {
  relay_tell(relay.on_opened);
  std::string reply;
  bool sent_part = false;
  while (true) {
    auto action = co_await relay_next_action(events, "channel stream relay lagged (weixin)");
    if (!action) {
      relay_tell(relay.on_turn_over);
      co_await relay_send_rest(relay, reply, sent_part);
      break;
    }
    if (auto* content = std::get_if<StreamContent>(&*action)) {
      reply += content->text;
    } else if (auto* permission = std::get_if<StreamPermission>(&*action)) {
      co_await relay_permission(relay, *permission);
    } else if (std::holds_alternative<StreamToolCall>(*action)) {
      if (!relay_shows_nothing(relay_formatted(relay, reply, false))) {
        for (const auto& part : split_reply_text(reply)) {
          auto message = relay_formatted(relay, part, false);
          if (!relay_shows_nothing(message)) co_await relay_send(relay, std::move(message));
        }
        reply.clear();
        sent_part = true;
      }
    } else if (std::holds_alternative<StreamFinish>(*action)) {
      events.close();
      relay_tell(relay.on_turn_over);
      co_await relay_send_rest(relay, reply, sent_part);
      base::log::info(kRelayLog, "channel stream relay finished (weixin)",
                      {{"plugin_id", relay.plugin_id},
                       {"chat_id", relay.chat_id},
                       {"text_len", static_cast<std::int64_t>(reply.size())}});
      break;
    } else if (auto* error = std::get_if<StreamError>(&*action)) {
      events.close();
      relay_tell(relay.on_turn_over);
      co_await relay_send(relay, build_streaming_message(relay_error_notice(error->message)));
      break;
    }
  }
  base::log::debug(kRelayLog, "channel stream relay exited (weixin)",
                   {{"plugin_id", relay.plugin_id}, {"chat_id", relay.chat_id}});
}

}  // namespace

RelayClock steady_relay_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

namespace {
base::Task<void> relay_timer_sleep(std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}
}  // namespace

RelaySleeper timer_relay_sleeper() { return relay_timer_sleep; }

std::chrono::milliseconds relay_retry_delay(std::uint32_t attempt) {
  return reconnect_delay(
      attempt, with_backoff_cap_setting(ReconnectPolicy{.base = std::chrono::milliseconds(1000),
                                                        .cap = std::chrono::milliseconds(30000),
                                                        .max_failures = 0}));
}

base::Task<void> run_stream_relay(ChannelStreamRelay relay,
                                  ai_agent::AgentRuntime::EventReceiver events) {
  // Held here, not by the mode that runs: it is told only once that mode
  // has sent everything it will, whichever way the reply ended.
  auto delivered = std::exchange(relay.on_delivered, nullptr);
  if (relay.platform == api_types::PluginType::Weixin) {
    co_await run_send_only(std::move(relay), std::move(events));
  } else {
    co_await run_editable(std::move(relay), std::move(events));
  }
  if (delivered) delivered();
}

std::string stopped_reply_note() {
  return relay_error_notice(ai_agent::CloseReason::killed(std::nullopt).user_facing_message());
}

base::Task<void> deliver_stopped_reply_note(ChannelStreamRelay relay, std::string message_id) {
  RelayFloodGate gate;
  auto note = build_streaming_message(stopped_reply_note());
  note.buttons = api_types::ButtonRows{};
  co_await relay_finish(relay, gate, message_id, note);
}

}  // namespace quroui::channel
