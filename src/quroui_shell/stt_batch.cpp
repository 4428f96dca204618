#include "quroui_shell/stt_batch.h"

#include <fmt/format.h>

#include "base/multipart.h"
#include "base/utf8.h"
#include "quroui_shell/stt_config.h"

namespace quroui::shell {
namespace {

std::string_view trim_ascii_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool mime_token_char(char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool valid_mime_essence(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != slash && !mime_token_char(text[i])) return false;
  }
  return true;
}

// application/x-www-form-urlencoded, as query strings are written.
std::string form_urlencode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string_view string_or_empty(const base::Json& value, std::string_view key) {
  const auto* s = base::string_member(value, key);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

// The failure of one provider request as the 502 carries it.
struct UpstreamAnswer {
  int status = 0;
  std::string body;
};

base::Task<SttResult<UpstreamAnswer>> send_stt_request(const base::http::Client& client,
                                                       base::http::ClientRequest request,
                                                       std::string_view provider) {
  auto response = co_await client.send(std::move(request));
  if (!response) {
    co_return std::unexpected(SttError::RequestFailed(
        fmt::format("{} request error: {}", provider, response.error().message)));
  }
  auto body = co_await response->text();
  const int status = response->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(SttError::RequestFailed(
        fmt::format("{} API returned {}: {}", provider, base::http::status_display(status),
                    body ? base::utf8_lossy(*body) : std::string("<unreadable>"))));
  }
  if (!body) {
    co_return std::unexpected(SttError::RequestFailed(
        fmt::format("{} request error: {}", provider, body.error().message)));
  }
  co_return UpstreamAnswer{status, std::move(*body)};
}

base::Task<SttResult<SpeechToTextResult>> transcribe_openai(const base::http::Client& client,
                                                            OpenAISpeechToTextConfig section,
                                                            SttUpload upload,
                                                            std::string fallback_base) {
  const std::string url =
      resolve_openai_base_url(section.base_url, fallback_base) + "/v1/audio/transcriptions";
  std::optional<std::string> language;
  if (section.language && !section.language->empty()) {
    language = primary_language_subtag(*section.language);
  } else if (upload.language_hint) {
    language = primary_language_subtag(*upload.language_hint);
  }
  const std::string_view mime =
      trim_ascii_blanks(std::string_view(upload.mime_type).substr(0, upload.mime_type.find(';')));
  if (!valid_mime_essence(mime)) {
    co_return std::unexpected(
        SttError(SttError::Kind::Unknown, fmt::format("invalid MIME type: {}", mime)));
  }
  std::vector<base::http::FormPart> form;
  form.push_back(base::http::FormPart{.name = "file",
                                      .bytes = std::move(upload.file),
                                      .file_name = upload.file_name,
                                      .content_type = std::string(mime)});
  form.push_back(base::http::FormPart{.name = "model", .bytes = section.model});
  if (language) form.push_back(base::http::FormPart{.name = "language", .bytes = *language});
  if (section.prompt && !section.prompt->empty()) {
    form.push_back(base::http::FormPart{.name = "prompt", .bytes = *section.prompt});
  }
  if (section.temperature) {
    form.push_back(base::http::FormPart{.name = "temperature",
                                        .bytes = fmt::format("{}", *section.temperature)});
  }
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Authorization", "Bearer " + section.api_key);
  request.form = std::move(form);
  auto answer = co_await send_stt_request(client, std::move(request), "OpenAI");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = base::parse_json(answer->body);
  if (!parsed) {
    co_return std::unexpected(SttError::RequestFailed(
        fmt::format("failed to parse OpenAI response: {}", parsed.error().message)));
  }
  SpeechToTextResult result;
  result.text = std::string(string_or_empty(parsed->value, "text"));
  result.model = section.model;
  result.provider = SpeechToTextProvider::OpenAi;
  result.language = std::move(language);
  co_return result;
}

base::Task<SttResult<SpeechToTextResult>> transcribe_deepgram(const base::http::Client& client,
                                                              DeepgramSpeechToTextConfig section,
                                                              SttUpload upload,
                                                              std::string fallback_base) {
  std::string url = resolve_deepgram_base_url(section.base_url, fallback_base) + "/v1/listen";
  std::optional<std::string> language;
  if (upload.language_hint && !upload.language_hint->empty()) {
    language = upload.language_hint;
  } else if (section.language && !section.language->empty()) {
    language = section.language;
  }
  url += "?model=" + form_urlencode(section.model);
  if (language) url += "&language=" + form_urlencode(*language);
  if (!language && section.detect_language.value_or(false)) url += "&detect_language=true";
  if (section.punctuate.value_or(false)) url += "&punctuate=true";
  if (section.smart_format.value_or(false)) url += "&smart_format=true";
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Token " + section.api_key);
  request.headers.emplace_back("Content-Type", upload.mime_type);
  request.body = std::move(upload.file);
  auto answer = co_await send_stt_request(client, std::move(request), "Deepgram");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = base::parse_json(answer->body);
  if (!parsed) {
    co_return std::unexpected(SttError::RequestFailed(
        fmt::format("failed to parse Deepgram response: {}", parsed.error().message)));
  }
  const base::Json& root = parsed->value;
  SpeechToTextResult result;
  result.provider = SpeechToTextProvider::Deepgram;
  const base::Json* channel = nullptr;
  if (root.is_object() && root.contains("results") && root["results"].is_object()) {
    const auto& results = root["results"];
    if (results.contains("channels") && results["channels"].is_array() &&
        !results["channels"].empty()) {
      channel = &results["channels"][0];
    }
  }
  if (channel != nullptr && channel->is_object()) {
    if (channel->contains("alternatives") && (*channel)["alternatives"].is_array() &&
        !(*channel)["alternatives"].empty()) {
      result.text = std::string(string_or_empty((*channel)["alternatives"][0], "transcript"));
    }
    if (const auto* detected = base::string_member(*channel, "detected_language")) {
      result.language = *detected;
    }
  }
  if (!result.language) result.language = language;
  result.model = deepgram_model_name(root).value_or(section.model);
  co_return result;
}

}  // namespace

std::string resolve_openai_base_url(const std::optional<std::string>& base_url,
                                    std::string_view fallback) {
  std::string_view base = base_url ? base::trim_unicode(*base_url) : std::string_view();
  if (base.empty()) base = fallback;
  for (;;) {
    if (base.ends_with('/')) {
      base.remove_suffix(1);
    } else if (base.ends_with("/v1")) {
      base.remove_suffix(3);
    } else {
      break;
    }
  }
  return std::string(base);
}

std::string resolve_deepgram_base_url(const std::optional<std::string>& base_url,
                                      std::string_view fallback) {
  std::string_view base = base_url ? base::trim_unicode(*base_url) : std::string_view();
  if (base.empty()) base = fallback;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::optional<std::string> deepgram_model_name(const base::Json& response) {
  if (!response.is_object() || !response.contains("metadata")) return std::nullopt;
  const auto& metadata = response["metadata"];
  if (!metadata.is_object() || !metadata.contains("model_info")) return std::nullopt;
  const auto& info = metadata["model_info"];
  if (!info.is_object() || info.empty()) return std::nullopt;
  // The value's keys are in ascending byte order already.
  if (const auto* name = base::string_member(info.begin().value(), "name")) return *name;
  return std::nullopt;
}

base::Task<SttResult<SpeechToTextResult>> SttService::transcribe(SpeechToTextConfig config,
                                                                 SttUpload upload) const {
  if (!config.enabled) co_return std::unexpected(SttError(SttError::Kind::Disabled));
  if (config.provider == SpeechToTextProvider::OpenAi) {
    if (!config.openai || config.openai->api_key.empty()) {
      co_return std::unexpected(SttError(SttError::Kind::OpenAiNotConfigured));
    }
    co_return co_await transcribe_openai(*client_, std::move(*config.openai), std::move(upload),
                                         endpoints_.openai_base);
  }
  if (!config.deepgram || config.deepgram->api_key.empty()) {
    co_return std::unexpected(SttError(SttError::Kind::DeepgramNotConfigured));
  }
  co_return co_await transcribe_deepgram(*client_, std::move(*config.deepgram), std::move(upload),
                                         endpoints_.deepgram_base);
}

}  // namespace quroui::shell
