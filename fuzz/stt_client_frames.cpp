// What a client sends on the live transcription socket, and the setting a
// UI stores: the first byte picks the reader (0: a text frame as the start
// frame, 1: a text frame mid-session, 2: a binary frame, else the stored
// setting as JSON).
//
// Properties: a refused start frame is a StreamProtocol error whose message
// carries its prefix; an accepted one came from a "start" text frame whose
// partial frame of UTF-8 text is valid JSON; a setting either reads or gives the
// disabled default.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_shell/stt_readers.h"

using quroui::shell::ClientFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(fuzz::as_text(data + 1, size - 1));
  switch (data[0]) {
    case 0:
    case 1:
    case 2: {
      ClientFrame frame{data[0] == 2 ? ClientFrame::Kind::Binary : ClientFrame::Kind::Text, text};
      auto start = quroui::shell::parse_start_frame(frame);
      if (!start) {
        fuzz::require(start.error().kind() == quroui::shell::SttError::Kind::StreamProtocol,
                      "a refused start is a protocol error");
        fuzz::require(start.error().message().starts_with("STT stream protocol error: "),
                      "the message carries its prefix");
        const auto error = quroui::shell::error_frame(start.error());
        fuzz::require(base::parse_json(error).has_value(), "the error frame is JSON");
        return 0;
      }
      fuzz::require(start->has_value() && frame.kind == ClientFrame::Kind::Text,
                    "only a text frame starts a stream");
      if (base::is_valid_utf8(text)) {
        fuzz::require(base::parse_json(quroui::shell::partial_frame(text)).has_value(),
                      "a partial frame of UTF-8 text is JSON");
      }
      return 0;
    }
    default: {
      auto parsed = base::parse_json(text);
      if (!parsed) return 0;
      const auto config = quroui::shell::stt_config_from(parsed->value, std::nullopt);
      if (!config.enabled) return 0;
      fuzz::require(parsed->value.is_object(), "an enabled setting came from an object");
      (void)quroui::shell::validate_config(config);
      (void)quroui::shell::config_language(config);
      return 0;
    }
  }
}
