#include "quroui_shell/stt_upstreams.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/base64.h"

namespace quroui::shell {
namespace {

constexpr std::string_view kOpenAiTarget = "quroui_shell::stt_stream_openai";

std::string ws_scheme_of(std::string base) {
  if (base.starts_with("https://")) return "wss://" + base.substr(8);
  if (base.starts_with("http://")) return "ws://" + base.substr(7);
  return base;
}

// The connection failure as the provider's text names it.
SttError upstream_connect_error(std::string_view provider, const base::WsConnectFailure& failure) {
  if (failure.status) {
    const std::string status = failure.reason.empty()
                                   ? std::to_string(*failure.status)
                                   : fmt::format("{} {}", *failure.status, failure.reason);
    return SttError::RequestFailed(
        fmt::format("{} WS handshake returned {}: {}", provider, status, failure.body));
  }
  return SttError::RequestFailed(fmt::format("{} WS connect error: {}", provider, failure.message));
}

// The provider's socket with its Authorization header: `label` names the
// provider in the failure texts ("invalid <label> WS URL …", "invalid
// <key_label> API key for Authorization header: …").
base::Task<SttResult<std::unique_ptr<base::WsClient>>> open_provider_socket(std::string url,
                                                                        std::string authorization,
                                                                        std::string_view label,
                                                                        std::string_view key_label,
                                                                        base::WsClientLimits limits) {
  auto target = base::parse_ws_url(url);
  if (!target) {
    co_return std::unexpected(SttError::RequestFailed(
        fmt::format("invalid {} WS URL {}: {}", label, url, target.error())));
  }
  if (!base::valid_header_value(authorization)) {
    co_return std::unexpected(SttError::RequestFailed(fmt::format(
        "invalid {} API key for Authorization header: failed to parse header value", key_label)));
  }
  auto connector = base::build_ws_connector();
  if (!connector) co_return std::unexpected(SttError::RequestFailed(connector.error()));
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", std::move(authorization));
  auto connecting =
      base::WsClient::connect(std::move(*target), std::move(headers), std::move(*connector), limits);
  auto ws = co_await std::move(connecting);
  if (!ws) co_return std::unexpected(upstream_connect_error(label, ws.error()));
  co_return std::move(*ws);
}

UpstreamEvent closed_upstream_event() { return UpstreamEvent{UpstreamEvent::Kind::Closed, {}}; }

// What one frame of Deepgram's socket gives the session; nothing to skip it.
std::optional<SttResult<UpstreamEvent>> deepgram_frame_event(const base::WsFrame& frame) {
  switch (frame.kind) {
    case base::WsFrame::Kind::Ended:
    case base::WsFrame::Kind::Close:
      return closed_upstream_event();
    case base::WsFrame::Kind::Error:
      return std::unexpected(SttError::RequestFailed("Deepgram stream error: " + frame.data));
    case base::WsFrame::Kind::Binary:
      return std::nullopt;
    case base::WsFrame::Kind::Text:
      break;
  }
  auto event = parse_deepgram_message(frame.data);
  if (!event) return std::nullopt;
  return SttResult<UpstreamEvent>(std::move(*event));
}

// The same for the realtime socket, through its transcript state.
std::optional<SttResult<UpstreamEvent>> realtime_frame_event(RealtimeTranscriptState& state,
                                                             const base::WsFrame& frame) {
  switch (frame.kind) {
    case base::WsFrame::Kind::Ended:
    case base::WsFrame::Kind::Close:
      return closed_upstream_event();
    case base::WsFrame::Kind::Error:
      if (state.close_sent) {
        base::log::debug(kOpenAiTarget, "stt openai stream: error after close initiated",
                         {{"error", frame.data}});
        return closed_upstream_event();
      }
      return std::unexpected(
          SttError::RequestFailed("OpenAI realtime stream error: " + frame.data));
    case base::WsFrame::Kind::Binary:
      return std::nullopt;
    case base::WsFrame::Kind::Text:
      break;
  }
  return state.on_text(frame.data);
}

class DeepgramStream final : public UpstreamStream {
 public:
  explicit DeepgramStream(std::unique_ptr<base::WsClient> ws) : ws_(std::move(ws)) {}

  base::Task<SttResult<void>> send_audio(std::string chunk) override {
    auto sending = ws_->send_binary(std::move(chunk));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(
          SttError::RequestFailed("Deepgram audio send failed: " + sent.error()));
    co_return SttResult<void>{};
  }

  base::Task<SttResult<void>> finish() override {
    auto sending = ws_->send_text(R"({"type":"CloseStream"})");
    auto sent = co_await std::move(sending);
    if (!sent) {
      co_return std::unexpected(
          SttError::RequestFailed("Deepgram CloseStream send failed: " + sent.error()));
    }
    co_return SttResult<void>{};
  }

  base::Task<std::optional<SttResult<UpstreamEvent>>> next_event() override {
    std::optional<SttResult<UpstreamEvent>> result;
    while (!result) {
      auto reading = ws_->next_frame();
      base::WsFrame frame = co_await std::move(reading);
      result = deepgram_frame_event(frame);
    }
    co_return result;
  }

 private:
  std::unique_ptr<base::WsClient> ws_;
};

class OpenAIRealtimeStream final : public UpstreamStream {
 public:
  explicit OpenAIRealtimeStream(std::unique_ptr<base::WsClient> ws) : ws_(std::move(ws)) {}

  base::Task<SttResult<void>> send_audio(std::string chunk) override {
    std::string text = R"({"audio":")";
    common::base64_encode_append(
        text, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    text += R"(","type":"input_audio_buffer.append"})";
    auto sending = ws_->send_text(std::move(text));
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(
          SttError::RequestFailed("OpenAI audio send failed: " + sent.error()));
    co_return SttResult<void>{};
  }

  base::Task<SttResult<void>> finish() override {
    state_.commit_requested = true;
    auto sending = ws_->send_text(R"({"type":"input_audio_buffer.commit"})");
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return std::unexpected(
          SttError::RequestFailed("OpenAI commit send failed: " + sent.error()));
    co_return SttResult<void>{};
  }

  base::Task<std::optional<SttResult<UpstreamEvent>>> next_event() override {
    std::optional<SttResult<UpstreamEvent>> result;
    while (!result) {
      if (state_.ready_to_close()) {
        state_.close_sent = true;
        auto closing = ws_->send_close();
        auto closed = co_await std::move(closing);
        if (!closed) {
          base::log::debug(kOpenAiTarget, "stt openai stream: close handshake send failed",
                           {{"error", closed.error()}});
          result = closed_upstream_event();
          break;
        }
      }
      auto reading = ws_->next_frame();
      base::WsFrame frame = co_await std::move(reading);
      result = realtime_frame_event(state_, frame);
    }
    co_return result;
  }

 private:
  std::unique_ptr<base::WsClient> ws_;
  RealtimeTranscriptState state_;
};

}  // namespace

std::string deepgram_ws_url(const DeepgramSpeechToTextConfig& section, std::uint32_t sample_rate,
                            const std::optional<std::string>& language,
                            std::string_view default_base) {
  std::string url = ws_scheme_of(resolve_deepgram_base_url(section.base_url, default_base));
  url += fmt::format(
      "/v1/listen?encoding=linear16&sample_rate={}&channels=1&interim_results=true&model={}",
      sample_rate, encode_query_value(section.model));
  std::optional<std::string> chosen = language;
  if (!chosen || chosen->empty()) chosen = section.language;
  if (chosen && !chosen->empty()) {
    url += "&language=" + encode_query_value(*chosen);
  } else {
    url += "&language=multi&endpointing=100";
  }
  if (section.punctuate.value_or(false)) url += "&punctuate=true";
  if (section.smart_format.value_or(false)) url += "&smart_format=true";
  return url;
}

base::Task<SttResult<std::unique_ptr<UpstreamStream>>> connect_deepgram(
    SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language,
    std::string default_base, base::WsClientLimits limits) {
  if (!config.deepgram || config.deepgram->api_key.empty()) {
    co_return std::unexpected(SttError(SttError::Kind::DeepgramNotConfigured));
  }
  const auto& section = *config.deepgram;
  auto opening = open_provider_socket(deepgram_ws_url(section, sample_rate, language, default_base),
                                      "Token " + section.api_key, "Deepgram", "Deepgram", limits);
  auto ws = co_await std::move(opening);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  co_return std::make_unique<DeepgramStream>(std::move(*ws));
}

std::string openai_ws_url(const std::optional<std::string>& base_url,
                          std::string_view default_base) {
  return ws_scheme_of(resolve_openai_base_url(base_url, default_base)) +
         "/v1/realtime?intent=transcription";
}

std::optional<std::string> resolve_realtime_language(const std::optional<std::string>& section,
                                                     const std::optional<std::string>& requested) {
  std::string_view chosen;
  if (requested && !base::trim_unicode(*requested).empty()) {
    chosen = base::trim_unicode(*requested);
  } else if (section && !base::trim_unicode(*section).empty()) {
    chosen = base::trim_unicode(*section);
  } else {
    return std::nullopt;
  }
  return std::string(chosen.substr(0, chosen.find('-')));
}

std::string session_update_payload(std::string_view model, std::uint32_t sample_rate,
                                   const std::optional<std::string>& language,
                                   const std::optional<std::string>& prompt) {
  base::Json transcription = base::Json::object();
  transcription["model"] = std::string(model);
  if (language) transcription["language"] = *language;
  if (prompt) transcription["prompt"] = *prompt;
  base::Json payload = base::Json::object();
  payload["type"] = "session.update";
  payload["session"]["type"] = "transcription";
  payload["session"]["audio"]["input"]["format"]["type"] = "audio/pcm";
  payload["session"]["audio"]["input"]["format"]["rate"] = sample_rate;
  payload["session"]["audio"]["input"]["transcription"] = std::move(transcription);
  return base::dump_compact(payload);
}

base::Task<SttResult<std::unique_ptr<UpstreamStream>>> connect_openai_realtime(
    SpeechToTextConfig config, std::uint32_t sample_rate, std::optional<std::string> language,
    std::string default_base, base::WsClientLimits limits) {
  if (!config.openai || config.openai->api_key.empty()) {
    co_return std::unexpected(SttError(SttError::Kind::OpenAiNotConfigured));
  }
  const auto& section = *config.openai;
  auto opening =
      open_provider_socket(openai_ws_url(section.base_url, default_base),
                           "Bearer " + section.api_key, "OpenAI realtime", "OpenAI", limits);
  auto ws = co_await std::move(opening);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  if (sample_rate != 24000) {
    base::log::warn(kOpenAiTarget,
                    "stt openai stream: non-standard sample rate for audio/pcm input",
                    {{"sample_rate", static_cast<std::int64_t>(sample_rate)},
                     {"expected", static_cast<std::int64_t>(24000)}});
  }
  std::optional<std::string> prompt;
  if (section.prompt && !base::trim_unicode(*section.prompt).empty()) {
    prompt = std::string(base::trim_unicode(*section.prompt));
  }
  auto update = session_update_payload(
      section.model, sample_rate, resolve_realtime_language(section.language, language), prompt);
  auto sending = (*ws)->send_text(std::move(update));
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return std::unexpected(
        SttError::RequestFailed("OpenAI session.update send failed: " + sent.error()));
  }
  co_return std::make_unique<OpenAIRealtimeStream>(std::move(*ws));
}

base::Task<SttResult<std::unique_ptr<UpstreamStream>>> ProviderUpstreamFactory::connect(
    SpeechToTextConfig config, std::uint32_t sample_rate,
    std::optional<std::string> language) const {
  if (config.provider == SpeechToTextProvider::Deepgram) {
    auto connecting = connect_deepgram(std::move(config), sample_rate, std::move(language),
                                       endpoints_.deepgram_base, limits_);
    co_return co_await std::move(connecting);
  }
  auto connecting = connect_openai_realtime(std::move(config), sample_rate, std::move(language),
                                            endpoints_.openai_base, limits_);
  co_return co_await std::move(connecting);
}

}  // namespace quroui::shell
