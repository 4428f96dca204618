// The two errors of the shell component. ShellError is what the opener
// routes fail with and becomes an ApiError at the HTTP edge; SttError is the
// error of every speech-to-text operation, answered by its own status and
// code (`stt_error_response`) or as an error frame of the live socket.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/http_response.h"
#include "quroui_common/error.h"

namespace quroui::shell {

class ShellError {
 public:
  enum class Kind {
    FileNotFound,       // 400 "file not found: {}"
    DirectoryNotFound,  // 400 "directory not found: {}"
    InvalidUrl,         // 400 "invalid URL: {}"
    InvalidPath,        // 400 "cannot resolve path '{}': Invalid argument (os error 22)"
    ToolNotInstalled,   // 400 "tool not installed: {}"
    CommandFailed,      // 500 "command failed: {}"
    Io,                 // 500 "IO error: {}"
  };
  ShellError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The message: the kind's prefix and the payload.
  std::string to_string() const;
  // Bad requests keep their message; the two internal kinds answer with
  // the fixed public text (their message is only logged).
  common::ApiError to_api_error() const;

 private:
  Kind kind_;
  std::string payload_;
};

template <class T>
using ShellResult = std::expected<T, ShellError>;

class SttError {
 public:
  enum class Kind {
    Disabled,               // 400 STT_DISABLED
    OpenAiNotConfigured,    // 400 STT_OPENAI_NOT_CONFIGURED
    DeepgramNotConfigured,  // 400 STT_DEEPGRAM_NOT_CONFIGURED
    RequestFailed,          // 502 STT_REQUEST_FAILED, "STT request failed: {}"
    Unknown,                // 500 STT_UNKNOWN, "STT unknown error: {}"
    StreamUnsupported,      // 400 STT_STREAM_UNSUPPORTED
    StreamProtocol,         // 400 STT_STREAM_PROTOCOL, "STT stream protocol error: {}"
  };
  explicit SttError(Kind kind, std::string payload = {})
      : kind_(kind), payload_(std::move(payload)) {}
  static SttError RequestFailed(std::string text) { return SttError(Kind::RequestFailed, text); }
  static SttError Protocol(std::string text) { return SttError(Kind::StreamProtocol, text); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The display text, payload in place.
  std::string message() const;
  std::uint16_t status() const;
  std::string_view code() const;

  friend bool operator==(const SttError&, const SttError&) = default;

 private:
  Kind kind_;
  std::string payload_;
};

template <class T>
using SttResult = std::expected<T, SttError>;

// The error's status with {"code","error","success":false} (keys in that
// order).
base::HttpResponse stt_error_response(const SttError& error);

}  // namespace quroui::shell
