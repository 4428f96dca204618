#include "quroui_channel/stream_relay.h"

#include <utility>
#include <variant>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_channel/formatter.h"
#include "quroui_channel/message_texts.h"
#include "quroui_channel/telegram_html.h"

namespace quroui::channel {
namespace {

constexpr std::string_view kRelayLog = "quroui_channel::stream_relay";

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

// The closing message of a reply: the formatted text with the buttons, or
// the empty-reply text when that would show nothing.
UnifiedOutgoingMessage relay_final(const ChannelStreamRelay& relay, const std::string& reply) {
  auto message = relay_formatted(relay, reply, true);
  if (relay_shows_nothing(message)) message = build_final_message(std::string(kEmptyReplyText));
  return message;
}

base::Task<void> relay_edit(const ChannelStreamRelay& relay, const std::string& message_id,
                            UnifiedOutgoingMessage message) {
  // Later edits may still land; a failed one leaves the last shown text.
  (void)co_await relay.sender->edit_message(relay.plugin_id, relay.chat_id, message_id,
                                            std::move(message));
}

base::Task<void> relay_send(const ChannelStreamRelay& relay, UnifiedOutgoingMessage message) {
  (void)co_await relay.sender->send_message(relay.plugin_id, relay.chat_id, std::move(message));
}

// The end of a send-only reply: what is left of it, if anything. One that
// showed nothing at all (no part of it went out at a tool call) is closed
// with the empty-reply text.
base::Task<void> relay_send_rest(const ChannelStreamRelay& relay, const std::string& reply,
                                 bool sent_part) {
  auto message = relay_formatted(relay, reply, true);
  if (!relay_shows_nothing(message)) {
    co_await relay_send(relay, std::move(message));
  } else if (!sent_part) {
    co_await relay_send(relay, build_final_message(std::string(kEmptyReplyText)));
  }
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

// The send-only mode: no thinking message and no edits; the reply text
// goes out whole at each tool call and at the end.
base::Task<void> run_send_only(ChannelStreamRelay relay,
                               ai_agent::AgentRuntime::EventReceiver events);

base::Task<void> run_editable(ChannelStreamRelay relay,
                              ai_agent::AgentRuntime::EventReceiver events) {
  auto thinking =
      co_await relay.sender->send_message(relay.plugin_id, relay.chat_id, build_thinking_message());
  if (!thinking) {
    base::log::error(kRelayLog, "failed to send thinking message",
                     {{"error", thinking.error().message()}});
    co_return;
  }
  const std::string message_id = *thinking;
  if (!relay.sender->can_edit_message(relay.plugin_id, message_id)) {
    // The platform sent the thinking message in a form it cannot change
    // (DingTalk's robot message after a refused card): the reply goes out
    // as messages of its own.
    base::log::info(kRelayLog, "thinking message cannot be edited; sending the reply anew",
                    {{"plugin_id", relay.plugin_id}, {"chat_id", relay.chat_id}});
    co_await run_send_only(std::move(relay), std::move(events));
    co_return;
  }
  std::string reply;
  auto last_edit = relay.clock() - relay.throttle;
  while (true) {
    auto action = co_await relay_next_action(events, "channel stream relay lagged");
    if (!action) {
      base::log::warn(kRelayLog, "channel stream relay: broadcast closed without terminal event");
      co_await relay_edit(relay, message_id, relay_final(relay, reply));
      break;
    }
    if (auto* content = std::get_if<StreamContent>(&*action)) {
      reply += content->text;
      if (relay.clock() - last_edit >= relay.throttle) {
        // A text that shows nothing is not sent; the next chunk may then
        // show at once.
        auto message = relay_formatted(relay, reply, false);
        if (!relay_shows_nothing(message)) {
          co_await relay_edit(relay, message_id, std::move(message));
          last_edit = relay.clock();
        }
      }
    } else if (auto* tool = std::get_if<StreamToolCall>(&*action)) {
      co_await relay_edit(relay, message_id,
                          build_streaming_message(relay_tool_notice(tool->name)));
    } else if (std::holds_alternative<StreamFinish>(*action)) {
      // Even without content the thinking message (or the last tool
      // notice) is closed, so that the chat does not look busy.
      co_await relay_edit(relay, message_id, relay_final(relay, reply));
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
      co_await relay_edit(relay, message_id, std::move(notice));
      break;
    }
  }
  base::log::debug(kRelayLog, "channel stream relay exited",
                   {{"plugin_id", relay.plugin_id}, {"chat_id", relay.chat_id}});
}

base::Task<void> run_send_only(ChannelStreamRelay relay,
                               ai_agent::AgentRuntime::EventReceiver events) {
  std::string reply;
  bool sent_part = false;
  while (true) {
    auto action = co_await relay_next_action(events, "channel stream relay lagged (weixin)");
    if (!action) {
      co_await relay_send_rest(relay, reply, sent_part);
      break;
    }
    if (auto* content = std::get_if<StreamContent>(&*action)) {
      reply += content->text;
    } else if (std::holds_alternative<StreamToolCall>(*action)) {
      auto message = relay_formatted(relay, reply, false);
      if (!relay_shows_nothing(message)) {
        co_await relay_send(relay, std::move(message));
        reply.clear();
        sent_part = true;
      }
    } else if (std::holds_alternative<StreamFinish>(*action)) {
      co_await relay_send_rest(relay, reply, sent_part);
      base::log::info(kRelayLog, "channel stream relay finished (weixin)",
                      {{"plugin_id", relay.plugin_id},
                       {"chat_id", relay.chat_id},
                       {"text_len", static_cast<std::int64_t>(reply.size())}});
      break;
    } else if (auto* error = std::get_if<StreamError>(&*action)) {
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

base::Task<void> run_stream_relay(ChannelStreamRelay relay,
                                  ai_agent::AgentRuntime::EventReceiver events) {
  if (relay.platform == api_types::PluginType::Weixin) {
    co_await run_send_only(std::move(relay), std::move(events));
  } else {
    co_await run_editable(std::move(relay), std::move(events));
  }
}

}  // namespace quroui::channel
