// The two providers' live streams: Deepgram's live listen socket and
// OpenAI's realtime transcription socket, as UpstreamStreams of the live
// session (stt_stream.h). The pure parts are declared for their tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_shell/records.h"
#include "quroui_shell/stt_stream.h"
#include "base/ws_client.h"

namespace quroui::shell {

// --- Deepgram

// base (trimmed, default when blank, trailing '/' removed; http(s) becomes
// ws(s)) + "/v1/listen?encoding=linear16&sample_rate=N&channels=1&
// interim_results=true&model=M" + language (the session's, else the
// section's) or "language=multi&endpointing=100" + punctuate/smart_format.
std::string deepgram_ws_url(const DeepgramSpeechToTextConfig& section, std::uint32_t sample_rate,
                            const std::optional<std::string>& language,
                            std::string_view default_base);
base::Task<SttResult<std::unique_ptr<UpstreamStream>>> connect_deepgram(
    SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language,
    std::string default_base, base::WsClientLimits limits);

// --- OpenAI

// resolve_openai_base_url, http(s) made ws(s), + "/v1/realtime?intent=transcription".
std::string openai_ws_url(const std::optional<std::string>& base_url,
                          std::string_view default_base);
// The connect language (trimmed) else the section's, cut at the first '-'.
std::optional<std::string> resolve_realtime_language(const std::optional<std::string>& section,
                                                     const std::optional<std::string>& requested);
// The session.update text (keys in ascending order at every level).
std::string session_update_payload(std::string_view model, std::uint32_t sample_rate,
                                   const std::optional<std::string>& language,
                                   const std::optional<std::string>& prompt);

base::Task<SttResult<std::unique_ptr<UpstreamStream>>> connect_openai_realtime(
    SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language,
    std::string default_base, base::WsClientLimits limits);

}  // namespace quroui::shell
