#include "quroui_shell/error.h"

#include <fmt/format.h>

#include "base/json.h"
#include "quroui_common/os_error.h"

namespace quroui::shell {

std::string ShellError::to_string() const {
  switch (kind_) {
    case Kind::FileNotFound:
      return "file not found: " + payload_;
    case Kind::DirectoryNotFound:
      return "directory not found: " + payload_;
    case Kind::InvalidUrl:
      return "invalid URL: " + payload_;
    case Kind::InvalidPath:
      return fmt::format("cannot resolve path '{}': {}", payload_,
                         common::os_error_text(std::make_error_code(std::errc::invalid_argument)));
    case Kind::ToolNotInstalled:
      return "tool not installed: " + payload_;
    case Kind::CommandFailed:
      return "command failed: " + payload_;
    case Kind::Io:
      return "IO error: " + payload_;
  }
  return payload_;
}

common::ApiError ShellError::to_api_error() const {
  switch (kind_) {
    case Kind::CommandFailed:
    case Kind::Io:
      return common::ApiError::Internal(to_string());
    default:
      return common::ApiError::BadRequest(to_string());
  }
}

std::string SttError::message() const {
  switch (kind_) {
    case Kind::Disabled:
      return "STT is not enabled";
    case Kind::OpenAiNotConfigured:
      return "OpenAI STT is not configured: missing API key";
    case Kind::DeepgramNotConfigured:
      return "Deepgram STT is not configured: missing API key";
    case Kind::RequestFailed:
      return "STT request failed: " + payload_;
    case Kind::Unknown:
      return "STT unknown error: " + payload_;
    case Kind::StreamUnsupported:
      return "STT streaming is not supported for this model or endpoint";
    case Kind::StreamProtocol:
      return "STT stream protocol error: " + payload_;
  }
  return payload_;
}

std::uint16_t SttError::status() const {
  switch (kind_) {
    case Kind::RequestFailed:
      return 502;
    case Kind::Unknown:
      return 500;
    default:
      return 400;
  }
}

std::string_view SttError::code() const {
  switch (kind_) {
    case Kind::Disabled:
      return "STT_DISABLED";
    case Kind::OpenAiNotConfigured:
      return "STT_OPENAI_NOT_CONFIGURED";
    case Kind::DeepgramNotConfigured:
      return "STT_DEEPGRAM_NOT_CONFIGURED";
    case Kind::RequestFailed:
      return "STT_REQUEST_FAILED";
    case Kind::Unknown:
      return "STT_UNKNOWN";
    case Kind::StreamUnsupported:
      return "STT_STREAM_UNSUPPORTED";
    case Kind::StreamProtocol:
      return "STT_STREAM_PROTOCOL";
  }
  return "STT_UNKNOWN";
}

base::HttpResponse stt_error_response(const SttError& error) {
  base::Json body = base::Json::object();
  body["code"] = std::string(error.code());
  body["error"] = error.message();
  body["success"] = false;
  return base::json_response(error.status(), base::dump_compact(body));
}

}  // namespace quroui::shell
