// A complete payload of the Lark long connection (an event or a card
// press, from the platform or from any chat user's card data), handled as
// the plugin handles it, plus the content and callback readers on their own.
//
// The first byte picks the payload type ("c": card, anything else: event);
// the rest is the payload.
//
// Properties: nothing crashes; at most one message and one confirmation
// come out of one payload; a second delivery of an event with an id gives
// nothing; a callback that parses writes back (through a button of that
// action and those parameters) as text that parses to the same action.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/queue.h"
#include "fuzz/check.h"
#include "quroui_channel/plugins/lark/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quroui::channel;
  using namespace quroui::channel::lark;
  if (size == 0) return 0;
  const auto text = fuzz::as_text(data, size);
  const std::string type = text.front() == 'c' ? "card" : "event";
  const std::string payload(text.substr(1));

  auto [m_tx, m_rx] = base::bounded_queue<quroui::api_types::UnifiedIncomingMessage>(4);
  auto [c_tx, c_rx] = base::bounded_queue<ToolConfirmation>(4);
  PluginCallbacks callbacks;
  callbacks.messages = std::move(m_tx);
  callbacks.confirmations = std::move(c_tx);
  LarkSeenEvents seen;
  boost::asio::io_context io;
  auto twice = [&]() -> base::Task<void> {
    co_await handle_ws_text(payload, type, callbacks, seen);
    co_await handle_ws_text(payload, type, callbacks, seen);
  };
  auto done = boost::asio::co_spawn(io, twice(), boost::asio::use_future);
  io.run();
  done.get();
  std::size_t messages = 0;
  while (m_rx.try_recv()) ++messages;
  std::size_t confirmations = 0;
  while (c_rx.try_recv()) ++confirmations;
  const bool deduplicated = type == "event" && !seen.first_seen.empty();
  fuzz::require(messages <= (deduplicated ? 1u : 2u), "one message per delivery, none again");
  fuzz::require(confirmations <= 2, "one confirmation per press");

  (void)extract_message_content("text", payload, std::vector<LarkMention>{{"@_user_1", {}, ""}});
  (void)extract_message_content("file", payload, std::nullopt);
  std::vector<std::string> not_passed;
  (void)extract_message_content("post", payload, std::vector<LarkMention>{{"@_user_1", {}, "A"}},
                                &not_passed);
  fuzz::require(not_passed.size() <= 2, "a post names a picture and a video at most once");
  if (auto parsed = parse_lark_callback(payload)) {
    if (parsed->action.find(':') == std::string::npos &&
        parsed->action.find(',') == std::string::npos) {
      quroui::api_types::ActionButton button{"b", parsed->action, std::nullopt};
      auto back = parse_lark_callback(format_lark_callback(button));
      fuzz::require(back.has_value() && back->action == parsed->action,
                    "a button's callback text reads back as its action");
    }
  }
  (void)build_interactive_card(payload, std::nullopt);
  return 0;
}
