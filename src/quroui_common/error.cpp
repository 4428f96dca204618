#include "quroui_common/error.h"

#include <fmt/format.h>

namespace quroui::common {

base::Json workspace_path_details(std::string_view path, std::string_view operation) {
  base::Json details = base::Json::object();
  details["field"] = "workspace";
  details["operation"] = std::string(operation);
  details["workspace_path"] = std::string(path);
  return details;
}

ApiError ApiError::PathOutsideSandbox(std::string message, std::optional<std::string_view> field,
                                      std::optional<std::string_view> operation) {
  ApiError e(Kind::PathOutsideSandbox, std::move(message));
  if (field) e.field_ = std::string(*field);
  if (operation) e.operation_ = std::string(*operation);
  return e;
}

ApiError ApiError::Custom(std::uint16_t status, std::string code, std::string message,
                          std::optional<base::Json> details) {
  ApiError e(Kind::Custom, std::move(message));
  e.custom_status_ = status;
  e.custom_code_ = std::move(code);
  e.details_ = std::move(details);
  return e;
}

namespace {

// What an internal failure's cause says that the user can act on: SQLite's
// own texts for a database another program holds in a transaction
// (SQLITE_BUSY, SQLITE_LOCKED), and the data layer's when the holder was
// one of the server's own writes (the write turn that never came,
// connection.h); the system's and SQLite's (SQLITE_FULL) for
// a full disk; the data layer's for a database file deleted or replaced
// under the running server.
enum class ActionableCause {
  None,
  DatabaseBusy,
  DatabaseBusyOwnWork,
  DiskFull,
  DatabaseFileGone,
  DatabaseSidecarGone,
  DatabaseReadOnly
};

ActionableCause actionable_cause(std::string_view message) {
  if (message.find("database is locked by another write of this server") !=
      std::string_view::npos) {
    return ActionableCause::DatabaseBusyOwnWork;
  }
  if (message.find("database is locked") != std::string_view::npos ||
      message.find("database table is locked") != std::string_view::npos) {
    return ActionableCause::DatabaseBusy;
  }
  if (message.find("No space left on device") != std::string_view::npos ||
      message.find("database or disk is full") != std::string_view::npos) {
    return ActionableCause::DiskFull;
  }
  if (message.find("was deleted or replaced while the server was running") !=
      std::string_view::npos) {
    return message.find("the database's log file") != std::string_view::npos ||
                   message.find("the database's shared index file") != std::string_view::npos
               ? ActionableCause::DatabaseSidecarGone
               : ActionableCause::DatabaseFileGone;
  }
  // SQLite's own text for a write it may not make; a moved file (above)
  // says the same, so it is told first.
  if (message.find("attempt to write a readonly database") != std::string_view::npos) {
    return ActionableCause::DatabaseReadOnly;
  }
  return ActionableCause::None;
}

}  // namespace

std::uint16_t ApiError::status() const {
  if (kind_ == Kind::Internal) {
    switch (actionable_cause(message_)) {
      case ActionableCause::DatabaseBusy:
      case ActionableCause::DatabaseBusyOwnWork:
        return 503;
      case ActionableCause::DiskFull:
        return 507;
      case ActionableCause::DatabaseFileGone:
      case ActionableCause::DatabaseSidecarGone:
        return 500;
      case ActionableCause::DatabaseReadOnly:
        return 503;
      case ActionableCause::None:
        break;
    }
  }
  switch (kind_) {
    case Kind::NotFound:
      return 404;
    case Kind::BadRequest:
      return 400;
    case Kind::PayloadTooLarge:
      return 413;
    case Kind::UnsupportedMediaType:
      return 415;
    case Kind::Unauthorized:
      return 401;
    case Kind::Forbidden:
      return 403;
    case Kind::PathOutsideSandbox:
      return 403;
    case Kind::CsrfInvalid:
      return 403;
    case Kind::Conflict:
      return 409;
    case Kind::RateLimited:
      return 429;
    case Kind::Internal:
      return 500;
    case Kind::BadGateway:
      return 502;
    case Kind::GatewayTimeout:
      return 504;
    case Kind::Custom:
      return custom_status_;
    case Kind::UnprocessableEntity:
      return 422;
    case Kind::ConversationArchived:
      return 410;
    case Kind::WorkspacePathUnavailable:
      return 400;
    case Kind::WorkspacePathRuntimeUnavailable:
      return 400;
  }
  return 500;
}

std::string_view ApiError::code() const {
  if (kind_ == Kind::Internal) {
    switch (actionable_cause(message_)) {
      case ActionableCause::DatabaseBusy:
      case ActionableCause::DatabaseBusyOwnWork:
        return "DATABASE_BUSY";
      case ActionableCause::DiskFull:
        return "INSUFFICIENT_STORAGE";
      case ActionableCause::DatabaseFileGone:
      case ActionableCause::DatabaseSidecarGone:
        return "DATABASE_FILE_GONE";
      case ActionableCause::DatabaseReadOnly:
        return "DATABASE_READ_ONLY";
      case ActionableCause::None:
        break;
    }
  }
  switch (kind_) {
    case Kind::NotFound:
      return "NOT_FOUND";
    case Kind::BadRequest:
      return "BAD_REQUEST";
    case Kind::PayloadTooLarge:
      return "PAYLOAD_TOO_LARGE";
    case Kind::UnsupportedMediaType:
      return "UNSUPPORTED_MEDIA_TYPE";
    case Kind::Unauthorized:
      return "UNAUTHORIZED";
    case Kind::Forbidden:
      return "FORBIDDEN";
    case Kind::PathOutsideSandbox:
      return "PATH_OUTSIDE_SANDBOX";
    case Kind::CsrfInvalid:
      return "CSRF_INVALID";
    case Kind::Conflict:
      return "CONFLICT";
    case Kind::RateLimited:
      return "RATE_LIMITED";
    case Kind::Internal:
      return "INTERNAL_ERROR";
    case Kind::BadGateway:
      return "BAD_GATEWAY";
    case Kind::GatewayTimeout:
      return "GATEWAY_TIMEOUT";
    case Kind::Custom:
      return custom_code_;
    case Kind::UnprocessableEntity:
      return "UNPROCESSABLE_ENTITY";
    case Kind::ConversationArchived:
      return "CONVERSATION_ARCHIVED";
    case Kind::WorkspacePathUnavailable:
      return "WORKSPACE_PATH_UNAVAILABLE";
    case Kind::WorkspacePathRuntimeUnavailable:
      return "WORKSPACE_PATH_RUNTIME_UNAVAILABLE";
  }
  return "INTERNAL_ERROR";
}

std::string ApiError::public_message() const {
  if (kind_ == Kind::Internal) {
    switch (actionable_cause(message_)) {
      case ActionableCause::DatabaseBusy:
        return "The database is in use by another program (a write transaction holds it); "
               "try again once that program is done.";
      case ActionableCause::DatabaseBusyOwnWork:
        return "The database is busy with the server's own work (one of its writes held it "
               "longer than a request waits); try again in a moment.";
      case ActionableCause::DiskFull:
        return "No space left on the disk (the temporary folder's or the data directory's); "
               "free some space and try again.";
      case ActionableCause::DatabaseFileGone:
        return "The database file was deleted or replaced while the server was running, so "
               "nothing more can be saved. Stop the server, put the file back if you have a "
               "copy, and start it again: without the file a start begins with an empty "
               "database.";
      case ActionableCause::DatabaseSidecarGone:
        return "A file the database keeps beside it (its log or its shared index) was deleted "
               "or replaced while the server was running, so nothing more can be saved. Stop "
               "the server normally (do not kill it) and start it again: what was saved before "
               "is kept.";
      case ActionableCause::DatabaseReadOnly:
        return "The data directory is read-only (its disk or folder refuses writes), so this "
               "could not be saved. Make it writable again and retry: the next request opens "
               "the database afresh.";
      case ActionableCause::None:
        break;
    }
  }
  switch (kind_) {
    case Kind::PayloadTooLarge:
      return "Request body is too large.";
    case Kind::UnsupportedMediaType:
      return "Unsupported media type.";
    case Kind::Forbidden:
      return "Forbidden.";
    case Kind::PathOutsideSandbox:
      return "Path is outside the allowed sandbox.";
    case Kind::RateLimited:
      return "Rate limited";
    case Kind::Internal:
      return "Internal server error.";
    case Kind::BadGateway:
      return "Upstream service unavailable.";
    case Kind::GatewayTimeout:
      return "Request timed out.";
    case Kind::WorkspacePathUnavailable:
      return "Workspace path is unavailable.";
    case Kind::WorkspacePathRuntimeUnavailable:
      return "Workspace path is unavailable at runtime.";
    default:
      return message_;
  }
}

std::optional<base::Json> ApiError::error_details() const {
  switch (kind_) {
    case Kind::PathOutsideSandbox: {
      base::Json details = base::Json::object();
      if (field_) details["field"] = *field_;
      if (operation_) details["operation"] = *operation_;
      return details;
    }
    case Kind::Custom:
      return details_;
    case Kind::WorkspacePathUnavailable:
      return workspace_path_details(message_, "create");
    case Kind::WorkspacePathRuntimeUnavailable:
      return workspace_path_details(message_, "runtime");
    default:
      return std::nullopt;
  }
}

std::string ApiError::to_string() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::NotFound:
      prefix = "Not found: ";
      break;
    case Kind::BadRequest:
      prefix = "Bad request: ";
      break;
    case Kind::PayloadTooLarge:
      prefix = "Payload too large: ";
      break;
    case Kind::UnsupportedMediaType:
      prefix = "Unsupported media type: ";
      break;
    case Kind::Unauthorized:
      prefix = "Unauthorized: ";
      break;
    case Kind::Forbidden:
      prefix = "Forbidden: ";
      break;
    case Kind::PathOutsideSandbox:
      prefix = "Forbidden: ";
      break;
    case Kind::CsrfInvalid:
      prefix = "CSRF invalid: ";
      break;
    case Kind::Conflict:
      prefix = "Conflict: ";
      break;
    case Kind::RateLimited:
      return "Rate limited";
    case Kind::Internal:
      prefix = "Internal error: ";
      break;
    case Kind::BadGateway:
      prefix = "Bad gateway: ";
      break;
    case Kind::GatewayTimeout:
      prefix = "Request timeout: ";
      break;
    case Kind::Custom:
      return message_;
    case Kind::UnprocessableEntity:
      prefix = "Unprocessable entity: ";
      break;
    case Kind::ConversationArchived:
      prefix = "Conversation archived: ";
      break;
    case Kind::WorkspacePathUnavailable:
      prefix = "Workspace path is unavailable: ";
      break;
    case Kind::WorkspacePathRuntimeUnavailable:
      prefix = "Workspace path is unavailable during execution: ";
      break;
  }
  return fmt::format("{}{}", prefix, message_);
}

ErrorBody ApiError::body() const {
  return ErrorBody{false, public_message(), std::string(code()), error_details()};
}

base::HttpResponse ApiError::into_response() const {
  base::HttpResponse response = base::json_response(status(), base::write_json(body()));
  // The client sees the generic text; the log keeps the cause.
  if (kind_ == Kind::Internal) response.log_cause = to_string();
  return response;
}

ApiError body_rejection(BodyRejection why) {
  switch (why) {
    case BodyRejection::NotJsonContentType:
      return ApiError::UnsupportedMediaType("Unsupported media type.");
    case BodyRejection::TooLarge:
      return ApiError::PayloadTooLarge("Request body is too large.");
    case BodyRejection::Unreadable:
      break;
  }
  return ApiError::BadRequest("Invalid JSON request body.");
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string_view essence = trim_ascii(content_type.substr(0, content_type.find(';')));
  std::string lower;
  lower.reserve(essence.size());
  for (char c : essence) lower.push_back(ascii_lower(c));
  std::string_view mime = lower;
  auto slash = mime.find('/');
  if (slash == std::string_view::npos || mime.substr(0, slash) != "application") return false;
  std::string_view subtype = mime.substr(slash + 1);
  if (subtype.empty() || subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace quroui::common
