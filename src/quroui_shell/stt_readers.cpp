#include "quroui_shell/stt_readers.h"

#include <fmt/format.h>

#include <variant>

#include "base/logging.h"
#include "base/multipart.h"
#include "base/record.h"
#include "base/utf8.h"

namespace quroui::shell {
namespace {

constexpr std::string_view kSttConfigTarget = "quroui_shell::stt";
constexpr std::string_view kDeepgramReaderTarget = "quroui_shell::stt_stream_deepgram";
constexpr std::string_view kRealtimeReaderTarget = "quroui_shell::stt_stream_openai";

std::string reader_text_at(const base::Json& value, std::string_view key,
                           std::string_view fallback) {
  const auto* s = base::string_member(value, key);
  return s != nullptr ? *s : std::string(fallback);
}

}  // namespace

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = base::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SpeechToTextConfig stt_config_from(const std::optional<base::Json>& current,
                                   const std::optional<base::Json>& legacy) {
  const base::Json* value = current ? &*current : (legacy ? &*legacy : nullptr);
  if (value == nullptr) return {};
  auto config = base::read_value<SpeechToTextConfig>(*value);
  if (!config) {
    base::log::warn(kSttConfigTarget,
                    "ignoring malformed speechToText config: " + config.error().message);
    return {};
  }
  return std::move(*config);
}

std::string primary_language_subtag(std::string_view language) {
  return std::string(language.substr(0, language.find('-')));
}

std::expected<SttUpload, common::ApiError> extract_stt_multipart(std::string_view content_type,
                                                                 std::string_view body,
                                                                 bool body_over_limit) {
  auto fail = [](std::string message) {
    return std::unexpected(common::ApiError::BadRequest(std::move(message)));
  };
  auto boundary = base::multipart_boundary(content_type);
  if (!boundary)
    return fail("multipart error: invalid `boundary` for `multipart/form-data` request");
  if (body_over_limit) return fail("multipart error: the request body is over the size limit");
  base::MultipartReader reader(body, *boundary);
  std::optional<std::string> file, file_name, mime_type, hint;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail("multipart error: " + next.error());
    if (!*next) break;
    const auto& part = **next;
    if (!part.name) continue;
    const std::string& name = *part.name;
    if (name == "file" || name == "audio") {
      file = std::string(part.bytes);
      if (!file_name && part.filename && !part.filename->empty()) file_name = *part.filename;
      if (!mime_type) {
        if (auto type = part.header("content-type")) mime_type = std::string(*type);
      }
    } else if (name == "fileName") {
      file_name = std::string(part.bytes);
    } else if (name == "mimeType") {
      mime_type = std::string(part.bytes);
    } else if (name == "languageHint") {
      if (!part.bytes.empty()) hint = std::string(part.bytes);
    }
  }
  if (!file) return fail("missing 'file' field");
  if (!file_name) return fail("missing 'fileName' field");
  if (!mime_type) return fail("missing 'mimeType' field");
  return SttUpload{std::move(*file), std::move(*file_name), std::move(*mime_type), std::move(hint)};
}

SttResult<std::optional<AcceptedStart>> parse_start_frame(ClientFrame frame) {
  switch (frame.kind) {
    case ClientFrame::Kind::Binary:
      return std::unexpected(SttError::Protocol("expected start frame, got binary audio"));
    case ClientFrame::Kind::Closed:
      return std::optional<AcceptedStart>{};
    case ClientFrame::Kind::Text:
      break;
  }
  auto message = base::read_json<SttStreamClientMessage>(frame.data);
  if (!message) {
    return std::unexpected(
        SttError::Protocol(fmt::format("invalid control frame: {}", message.error().message)));
  }
  if (std::holds_alternative<SttStopMessage>(*message)) {
    return std::unexpected(SttError::Protocol("expected start frame, got stop"));
  }
  auto& start = std::get<SttStartMessage>(*message);
  if (start.format != "pcm16") {
    return std::unexpected(
        SttError::Protocol(fmt::format("unsupported audio format: {}", start.format)));
  }
  if (start.channels != 1) {
    return std::unexpected(SttError::Protocol(
        fmt::format("unsupported channel count: {} (expected 1)", start.channels)));
  }
  return std::optional<AcceptedStart>(
      AcceptedStart{start.sample_rate, std::move(start.language_hint)});
}

SttResult<void> validate_config(const SpeechToTextConfig& config) {
  if (!config.enabled) return std::unexpected(SttError(SttError::Kind::Disabled));
  if (config.provider == SpeechToTextProvider::Deepgram) {
    if (!config.deepgram || config.deepgram->api_key.empty()) {
      return std::unexpected(SttError(SttError::Kind::DeepgramNotConfigured));
    }
    return {};
  }
  if (!config.openai || config.openai->api_key.empty()) {
    return std::unexpected(SttError(SttError::Kind::OpenAiNotConfigured));
  }
  if (config.openai->model == "whisper-1") {
    return std::unexpected(SttError(SttError::Kind::StreamUnsupported));
  }
  return {};
}

std::optional<std::string> config_language(const SpeechToTextConfig& config) {
  if (config.provider == SpeechToTextProvider::Deepgram) {
    return config.deepgram ? trimmed_nonempty(config.deepgram->language) : std::nullopt;
  }
  return config.openai ? trimmed_nonempty(config.openai->language) : std::nullopt;
}

std::string ready_frame() { return R"({"type":"ready"})"; }
std::string done_frame() { return R"({"type":"done"})"; }

std::string partial_frame(std::string_view text) {
  std::string out = R"({"type":"partial","text":)";
  base::append_json_string(out, text);
  return out + "}";
}

std::string final_frame(std::string_view text) {
  std::string out = R"({"type":"final","text":)";
  base::append_json_string(out, text);
  return out + "}";
}

std::string error_frame(std::string_view code, std::string_view msg) {
  std::string out = R"({"type":"error","code":)";
  base::append_json_string(out, code);
  out += R"(,"msg":)";
  base::append_json_string(out, msg);
  return out + "}";
}

std::string error_frame(const SttError& error) {
  return error_frame(error.code(), error.message());
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<UpstreamEvent> parse_deepgram_message(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) {
    base::log::debug(kDeepgramReaderTarget, "stt deepgram stream: ignoring unparseable text frame",
                     {{"error", parsed.error().message}});
    return std::nullopt;
  }
  const base::Json& message = parsed->value;
  const auto* type = base::string_member(message, "type");
  if (type == nullptr || (*type != "Results" && *type != "Metadata" && *type != "UtteranceEnd" &&
                          *type != "SpeechStarted")) {
    base::log::debug(kDeepgramReaderTarget, "stt deepgram stream: ignoring unknown frame type",
                     {{"frame_type", type != nullptr ? *type : std::string("none")}});
    return std::nullopt;
  }
  if (*type != "Results") return std::nullopt;
  std::string transcript;
  if (message.contains("channel") && message["channel"].is_object()) {
    const auto& channel = message["channel"];
    if (channel.contains("alternatives") && channel["alternatives"].is_array() &&
        !channel["alternatives"].empty()) {
      transcript = reader_text_at(channel["alternatives"][0], "transcript", "");
    }
  }
  if (base::trim_unicode(transcript).empty()) return std::nullopt;
  const bool final = message.contains("is_final") && message["is_final"].is_boolean() &&
                     message["is_final"].get<bool>();
  return UpstreamEvent{final ? UpstreamEvent::Kind::Final : UpstreamEvent::Kind::Partial,
                       std::move(transcript)};
}

std::optional<SttResult<UpstreamEvent>> RealtimeTranscriptState::on_text(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) {
    base::log::debug(kRealtimeReaderTarget, "stt openai stream: ignoring unparseable text frame",
                     {{"error", parsed.error().message}});
    return std::nullopt;
  }
  const base::Json& event = parsed->value;
  const auto* type = base::string_member(event, "type");
  const std::string item = reader_text_at(event, "item_id", "");
  const base::Json no_error = base::Json::object();
  const base::Json& error =
      event.is_object() && event.contains("error") ? event["error"] : no_error;
  if (type != nullptr && *type == "input_audio_buffer.committed") {
    pending_items.insert(item);
    if (commit_requested) commit_acknowledged = true;
    return std::nullopt;
  }
  if (type != nullptr && *type == "conversation.item.input_audio_transcription.delta") {
    pending_items.insert(item);
    const std::string delta = reader_text_at(event, "delta", "");
    if (delta.empty()) return std::nullopt;
    auto& so_far = partials[item];
    so_far += delta;
    return SttResult<UpstreamEvent>(UpstreamEvent{UpstreamEvent::Kind::Partial, so_far});
  }
  if (type != nullptr && *type == "conversation.item.input_audio_transcription.completed") {
    pending_items.erase(item);
    partials.erase(item);
    std::string transcript = reader_text_at(event, "transcript", "");
    if (base::trim_unicode(transcript).empty()) return std::nullopt;
    return SttResult<UpstreamEvent>(
        UpstreamEvent{UpstreamEvent::Kind::Final, std::move(transcript)});
  }
  if (type != nullptr && *type == "conversation.item.input_audio_transcription.failed") {
    pending_items.erase(item);
    partials.erase(item);
    return SttResult<UpstreamEvent>(std::unexpected(SttError::RequestFailed(
        "OpenAI transcription failed: " + reader_text_at(error, "message", "unknown error"))));
  }
  if (type != nullptr && *type == "error") {
    const std::string code = reader_text_at(error, "code", "");
    if (code == "input_audio_buffer_commit_empty") {
      if (commit_requested) commit_acknowledged = true;
      return std::nullopt;
    }
    return SttResult<UpstreamEvent>(std::unexpected(
        SttError::RequestFailed(fmt::format("OpenAI realtime error ({}): {}", code,
                                            reader_text_at(error, "message", "unknown error")))));
  }
  base::log::debug(kRealtimeReaderTarget, "stt openai stream: ignoring lifecycle/unknown frame",
                   {{"frame_type", type != nullptr ? *type : std::string("none")}});
  return std::nullopt;
}

}  // namespace quroui::shell
