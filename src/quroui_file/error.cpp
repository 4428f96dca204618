#include "quroui_file/error.h"

namespace quroui::file {

common::ApiError FileError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::BadRequest:
      return ApiError::BadRequest(message_);
    case Kind::Forbidden:
      return ApiError::Forbidden(message_);
    case Kind::PathOutsideSandbox:
      return ApiError::PathOutsideSandbox(message_, field_, operation_);
    case Kind::NotFound:
      return ApiError::NotFound(message_);
    case Kind::Conflict:
      return ApiError::Conflict(message_);
    case Kind::Internal:
      return ApiError::Internal(message_);
    case Kind::Refused:
      return ApiError::Custom(500, "INTERNAL_ERROR", message_);
    case Kind::WatchLimitReached:
      return ApiError::Custom(503, "WATCH_LIMIT_REACHED", message_);
  }
  return ApiError::Internal(message_);
}

}  // namespace quroui::file
