// The speech-to-text readers of outside input, kept free of I/O so that
// the fuzz targets build them alone: the stored setting, the upload form,
// the live socket's client frames and the providers' event messages.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "quroui_common/error.h"
#include "quroui_shell/error.h"
#include "quroui_shell/records.h"

namespace quroui::shell {

// The setting read from the two stored values (either may be absent):
// "tools.speechToText" when stored, else "speechToText"; the default
// (disabled) when neither is or the chosen one does not read, with the
// warning "ignoring malformed speechToText config: …" in the latter case.
// A malformed "tools.speechToText" is never replaced by the older key.
SpeechToTextConfig stt_config_from(const std::optional<base::Json>& current,
                                   const std::optional<base::Json>& legacy);

// Text cut at the first '-' ("en-US" gives "en").
std::string primary_language_subtag(std::string_view language);

// The form as read.
struct SttUpload {
  std::string file;
  std::string file_name;
  std::string mime_type;
  std::optional<std::string> language_hint;
};

// Reads the multipart body: parts "file"/"audio" (bytes; their own file
// name and Content-Type fill in what no text part gave), "fileName",
// "mimeType", "languageHint" (empty ignored). BadRequest "multipart error:
// …", "missing 'file' field", "missing 'fileName' field", "missing
// 'mimeType' field".
std::expected<SttUpload, common::ApiError> extract_stt_multipart(std::string_view content_type,
                                                                 std::string_view body,
                                                                 bool body_over_limit);

struct ClientFrame {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Closed;
  std::string data;
};

// A start frame as accepted: its rate (not checked) and hint.
struct AcceptedStart {
  std::uint32_t sample_rate = 0;
  std::optional<std::string> language_hint;
};

// The first frame checked: the start, nothing (Closed), or StreamProtocol.
SttResult<std::optional<AcceptedStart>> parse_start_frame(ClientFrame frame);
// Disabled, missing key, or whisper-1 (no streaming mode) refused.
SttResult<void> validate_config(const SpeechToTextConfig& config);
// `text` trimmed of Unicode white space; nothing when absent or blank.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text);
// The selected section's language, trimmed; nothing when blank or absent.
std::optional<std::string> config_language(const SpeechToTextConfig& config);

// The server frames, compact JSON with "type" first.
std::string ready_frame();
std::string done_frame();
std::string partial_frame(std::string_view text);
std::string final_frame(std::string_view text);
std::string error_frame(std::string_view code, std::string_view msg);
std::string error_frame(const SttError& error);

struct UpstreamEvent {
  enum class Kind { Partial, Final, Closed };
  Kind kind = Kind::Closed;
  std::string text;
};

// Letters, digits and "-._~" kept, every other byte %XX (upper case).
std::string encode_query_value(std::string_view value);

// One Deepgram text message: a Results transcript (Final when is_final is
// true), or nothing.
std::optional<UpstreamEvent> parse_deepgram_message(std::string_view text);

// What the realtime socket has told so far: the state behind next_event.
struct RealtimeTranscriptState {
  std::map<std::string, std::string> partials;
  std::set<std::string> pending_items;
  bool commit_requested = false;
  bool commit_acknowledged = false;
  bool close_sent = false;

  // One text message of the provider: an event, an error, or nothing.
  std::optional<SttResult<UpstreamEvent>> on_text(std::string_view text);
  // Whether this side should now send its Close.
  bool ready_to_close() const {
    return commit_requested && commit_acknowledged && pending_items.empty() && !close_sent;
  }
};

}  // namespace quroui::shell
