// OfficeError: the one error of the office component. Its text is the
// kind's prefix with the payload; at the HTTP edge it becomes an ApiError
// (the preview start answers with its own codes instead, see
// watch_manager.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quroui_common/error.h"

namespace quroui::office {

class OfficeError {
 public:
  enum class Kind {
    QuistemorNotFound,  // "quistemor not found"                (400)
    InstallFailed,      // "quistemor install failed: {}"       (500, payload not shown)
    StartFailed,        // "preview start failed: {}"           (500)
    PortTimeout,        // "port readiness timeout for {}"      (500, payload: the document)
    Io,                 // "IO error: {}"                       (500)
    Snapshot,           // "snapshot error: {}"                 (500)
    Json,               // "JSON error: {}"                     (500)
    Conversion,         // "conversion error: {}"               (500)
    ToolNotFound,       // "external tool not found: {}"        (400 "{} is not installed")
  };
  OfficeError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string to_string() const;
  common::ApiError to_api_error() const;
  // The code a failed preview start answers with in its `error` member.
  std::string_view start_code() const;
  // The reason a failed start's status event carries: the text, except
  // that the install failure keeps its detail for the logs.
  std::string public_message() const;

 private:
  Kind kind_;
  std::string payload_;
};

template <class T>
using OfficeResult = std::expected<T, OfficeError>;

}  // namespace quroui::office
