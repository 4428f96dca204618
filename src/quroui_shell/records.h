// The JSON records of the shell opener and of speech-to-text: the bodies of
// the /api/shell/* routes, the settings the UI stores as the client
// preference "tools.speechToText", the answer of POST /api/stt and the text
// frames of the live transcription socket /api/stt/stream.
//
// Reading follows the record toolkit (base/record.h): unknown keys are
// ignored, a repeated key is "duplicate field `x`", a missing required one
// "missing field `x`", null in an optional member means absent. Keys are
// snake_case except in the start frame, whose keys are camelCase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/record.h"

namespace quroui::shell {

// The program that opens a folder, or whose presence is asked for.
enum class ShellTool { Vscode, Terminal, Explorer };
constexpr auto json_enum(base::Tag<ShellTool>) {
  return base::enumeration<ShellTool>("ShellTool", {{ShellTool::Vscode, "vscode"},
                                                    {ShellTool::Terminal, "terminal"},
                                                    {ShellTool::Explorer, "explorer"}});
}

struct OpenFileRequest {
  std::string file_path;
};
constexpr auto json_record(base::Tag<OpenFileRequest>) {
  using R = OpenFileRequest;
  return base::record<R>("OpenFileRequest", base::field("file_path", &R::file_path));
}

struct ShowItemInFolderRequest {
  std::string file_path;
};
constexpr auto json_record(base::Tag<ShowItemInFolderRequest>) {
  using R = ShowItemInFolderRequest;
  return base::record<R>("ShowItemInFolderRequest", base::field("file_path", &R::file_path));
}

struct OpenExternalRequest {
  std::string url;
};
constexpr auto json_record(base::Tag<OpenExternalRequest>) {
  using R = OpenExternalRequest;
  return base::record<R>("OpenExternalRequest", base::field("url", &R::url));
}

struct OpenFolderWithRequest {
  std::string folder_path;
  ShellTool tool = ShellTool::Vscode;
};
constexpr auto json_record(base::Tag<OpenFolderWithRequest>) {
  using R = OpenFolderWithRequest;
  return base::record<R>("OpenFolderWithRequest", base::field("folder_path", &R::folder_path),
                         base::field("tool", &R::tool));
}

struct CheckToolInstalledRequest {
  ShellTool tool = ShellTool::Vscode;
};
constexpr auto json_record(base::Tag<CheckToolInstalledRequest>) {
  using R = CheckToolInstalledRequest;
  return base::record<R>("CheckToolInstalledRequest", base::field("tool", &R::tool));
}

struct CheckToolInstalledResponse {
  bool installed = false;
};
constexpr auto json_record(base::Tag<CheckToolInstalledResponse>) {
  using R = CheckToolInstalledResponse;
  return base::record<R>("CheckToolInstalledResponse", base::field("installed", &R::installed));
}

// ---------------------------------------------------------------- settings

enum class SpeechToTextProvider { OpenAi, Deepgram };
constexpr auto json_enum(base::Tag<SpeechToTextProvider>) {
  return base::enumeration<SpeechToTextProvider>(
      "SpeechToTextProvider",
      {{SpeechToTextProvider::OpenAi, "openai"}, {SpeechToTextProvider::Deepgram, "deepgram"}});
}

struct OpenAISpeechToTextConfig {
  std::string api_key;
  std::optional<std::string> base_url;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<double> temperature;
};
constexpr auto json_record(base::Tag<OpenAISpeechToTextConfig>) {
  using R = OpenAISpeechToTextConfig;
  return base::record<R>("OpenAISpeechToTextConfig", base::field("api_key", &R::api_key),
                         base::optional("base_url", &R::base_url), base::field("model", &R::model),
                         base::optional("language", &R::language),
                         base::optional("prompt", &R::prompt),
                         base::optional("temperature", &R::temperature));
}

struct DeepgramSpeechToTextConfig {
  std::string api_key;
  std::optional<std::string> base_url;
  std::string model;
  std::optional<std::string> language;
  std::optional<bool> detect_language;
  std::optional<bool> punctuate;
  std::optional<bool> smart_format;
};
constexpr auto json_record(base::Tag<DeepgramSpeechToTextConfig>) {
  using R = DeepgramSpeechToTextConfig;
  return base::record<R>("DeepgramSpeechToTextConfig", base::field("api_key", &R::api_key),
                         base::optional("base_url", &R::base_url), base::field("model", &R::model),
                         base::optional("language", &R::language),
                         base::optional("detect_language", &R::detect_language),
                         base::optional("punctuate", &R::punctuate),
                         base::optional("smart_format", &R::smart_format));
}

// The default (no readable setting): disabled, openai, no sections.
struct SpeechToTextConfig {
  bool enabled = false;
  SpeechToTextProvider provider = SpeechToTextProvider::OpenAi;
  std::optional<bool> auto_send;
  std::optional<OpenAISpeechToTextConfig> openai;
  std::optional<DeepgramSpeechToTextConfig> deepgram;
};
constexpr auto json_record(base::Tag<SpeechToTextConfig>) {
  using R = SpeechToTextConfig;
  return base::record<R>(
      "SpeechToTextConfig", base::field("enabled", &R::enabled),
      base::field("provider", &R::provider), base::optional("auto_send", &R::auto_send),
      base::optional("openai", &R::openai), base::optional("deepgram", &R::deepgram));
}

// The answer of POST /api/stt.
struct SpeechToTextResult {
  std::string text;
  std::string model;
  SpeechToTextProvider provider = SpeechToTextProvider::OpenAi;
  std::optional<std::string> language;
};
constexpr auto json_record(base::Tag<SpeechToTextResult>) {
  using R = SpeechToTextResult;
  return base::record<R>("SpeechToTextResult", base::field("text", &R::text),
                         base::field("model", &R::model), base::field("provider", &R::provider),
                         base::optional("language", &R::language));
}

// ------------------------------------------------------ live stream frames

struct SttStartMessage {
  std::string format;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::optional<std::string> language_hint;
};
constexpr auto json_record(base::Tag<SttStartMessage>) {
  using R = SttStartMessage;
  return base::record<R>("SttStartMessage", base::field("format", &R::format),
                         base::field("sampleRate", &R::sample_rate),
                         base::field("channels", &R::channels),
                         base::optional("languageHint", &R::language_hint));
}

struct SttStopMessage {};
constexpr auto json_record(base::Tag<SttStopMessage>) {
  return base::record<SttStopMessage>("SttStopMessage");
}

// A client text frame: the member "type" ("start" or "stop") picks the
// variant and may stand anywhere in the object.
struct SttStreamClientMessage : std::variant<SttStartMessage, SttStopMessage> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<SttStreamClientMessage>) {
  return base::tagged_union<SttStreamClientMessage>("SttStreamClientMessage", "type",
                                                    base::alternative<SttStartMessage>("start"),
                                                    base::alternative<SttStopMessage>("stop"));
}

}  // namespace quroui::shell
