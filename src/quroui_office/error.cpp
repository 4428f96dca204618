#include "quroui_office/error.h"

namespace quroui::office {

std::string OfficeError::to_string() const {
  switch (kind_) {
    case Kind::QuistemorNotFound:
      return "quistemor not found";
    case Kind::InstallFailed:
      return "quistemor install failed: " + payload_;
    case Kind::StartFailed:
      return "preview start failed: " + payload_;
    case Kind::PortTimeout:
      return "port readiness timeout for " + payload_;
    case Kind::Io:
      return "IO error: " + payload_;
    case Kind::Snapshot:
      return "snapshot error: " + payload_;
    case Kind::Json:
      return "JSON error: " + payload_;
    case Kind::Conversion:
      return "conversion error: " + payload_;
    case Kind::ToolNotFound:
      return "external tool not found: " + payload_;
  }
  return payload_;
}

common::ApiError OfficeError::to_api_error() const {
  switch (kind_) {
    case Kind::QuistemorNotFound:
      return common::ApiError::BadRequest(to_string());
    case Kind::ToolNotFound:
      return common::ApiError::BadRequest(payload_ + " is not installed");
    case Kind::InstallFailed:
      return common::ApiError::Internal("quistemor install failed");
    case Kind::PortTimeout:
      return common::ApiError::Internal("preview service readiness timeout for " + payload_);
    default:
      return common::ApiError::Internal(to_string());
  }
}

std::string_view OfficeError::start_code() const {
  switch (kind_) {
    case Kind::QuistemorNotFound:
      return "QUISTEMOR_NOT_FOUND";
    case Kind::InstallFailed:
      return "QUISTEMOR_INSTALL_FAILED";
    case Kind::PortTimeout:
      return "QUISTEMOR_PORT_TIMEOUT";
    default:
      return "QUISTEMOR_START_FAILED";
  }
}

std::string OfficeError::public_message() const {
  if (kind_ == Kind::InstallFailed) return "quistemor install failed";
  return to_string();
}

}  // namespace quroui::office
