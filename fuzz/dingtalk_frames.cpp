// What DingTalk sends on the Stream socket: frames, and inside them the
// robot-message and card-press payloads with their button callback data,
// read from outside (a hostile or broken platform, any chat user's press).
//
// Properties: handling never crashes; a reply is compact JSON of code 200
// echoing the frame's message id; a frame that does not read gets none;
// callback data that reads writes back as data that reads to the same
// action and category (when the action has no ":"); the reply cut stays
// within 4000 characters of valid UTF-8.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/queue.h"
#include "base/record.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_channel/plugins/dingtalk/api.h"

namespace {

using namespace quroui::channel::dingtalk;

std::size_t dt_fuzz_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Each input as a whole frame, and as the payload of either callback.
  const std::string frames[] = {
      std::string(text),
      nlohmann::json{{"type", "CALLBACK"},
                     {"headers", {{"topic", std::string(kBotMessageTopic)}, {"messageId", "m"}}},
                     {"data", std::string(text)}}
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      nlohmann::json{{"type", "CALLBACK"},
                     {"headers", {{"topic", std::string(kCardCallbackTopic)}, {"messageId", "m"}}},
                     {"data", std::string(text)}}
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
  };
  boost::asio::io_context io;
  for (const auto& frame : frames) {
    auto [m_tx, m_rx] = base::bounded_queue<quroui::api_types::UnifiedIncomingMessage>(4);
    auto [c_tx, c_rx] = base::bounded_queue<quroui::channel::ToolConfirmation>(4);
    quroui::channel::PluginCallbacks callbacks;
    callbacks.messages = std::move(m_tx);
    callbacks.confirmations = std::move(c_tx);
    quroui::channel::plugins::RecentMessageIds seen;
    auto handled = boost::asio::co_spawn(io, handle_stream_frame(frame, callbacks, seen),
                                         boost::asio::use_future);
    io.run();
    io.restart();
    const auto reply = handled.get();
    const auto read = base::read_json<StreamFrame>(frame);
    if (!read) fuzz::require(!reply, "an unreadable frame gets no reply");
    if (reply) {
      const auto ack = base::read_json<StreamAck>(*reply);
      fuzz::require(ack.has_value() && ack->code == 200, "a reply is an acknowledgement");
      fuzz::require(
          ack->headers.messageId == read->headers.value_or(StreamHeaders{}).messageId.value_or(""),
          "a reply echoes the message id");
    }
  }
  if (auto parsed = parse_dingtalk_callback(text);
      parsed && parsed->action.find(':') == std::string::npos) {
    const auto again =
        parse_dingtalk_callback(format_dingtalk_callback(parsed->action, parsed->params));
    fuzz::require(again.has_value(), "written callback data reads");
    fuzz::require(again->action == parsed->action, "the action survives a round trip");
  }
  if (base::is_valid_utf8(text)) {
    std::string big(text);
    while (!big.empty() && big.size() < 9000) big += text;
    const auto cut = truncate_dingtalk_text(big);
    fuzz::require(dt_fuzz_chars(cut) <= kDingtalkTextLimit, "the cut fits");
    fuzz::require(base::is_valid_utf8(cut), "the cut keeps whole characters");
  }
  return 0;
}
