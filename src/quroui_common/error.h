// ApiError: the one error type every HTTP handler returns, and the error
// envelope it renders as. Each feature converts its own errors into it at the
// HTTP edge; `into_response` turns it into a status plus the JSON body
// {"success":false,"error":…,"code":…[,"details":…]}.
//
// Several variants answer with a fixed public message and keep the detailed
// message for the log text only (`to_string`), so that internal detail never
// reaches the client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/http_response.h"
#include "base/json.h"
#include "base/record.h"

namespace quroui::common {

// The body of every ApiError answer; keys in this order, `details` left out
// when absent.
struct ErrorBody {
  bool success = false;
  std::string error;
  std::string code;
  std::optional<base::Json> details;
};
constexpr auto json_record(base::Tag<ErrorBody>) {
  using R = ErrorBody;
  return base::record<R>("ErrorBody", base::field("success", &R::success),
                         base::field("error", &R::error), base::field("code", &R::code),
                         base::optional("details", &R::details));
}

// {"field":"workspace","operation":<operation>,"workspace_path":<path>}.
base::Json workspace_path_details(std::string_view path, std::string_view operation);

class ApiError {
 public:
  enum class Kind {
    NotFound,
    BadRequest,
    PayloadTooLarge,
    UnsupportedMediaType,
    Unauthorized,
    Forbidden,
    PathOutsideSandbox,
    CsrfInvalid,
    Conflict,
    RateLimited,
    Internal,
    BadGateway,
    GatewayTimeout,
    Custom,
    UnprocessableEntity,
    ConversationArchived,
    WorkspacePathUnavailable,
    WorkspacePathRuntimeUnavailable,
  };

  static ApiError NotFound(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static ApiError BadRequest(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static ApiError PayloadTooLarge(std::string message) {
    return {Kind::PayloadTooLarge, std::move(message)};
  }
  static ApiError UnsupportedMediaType(std::string message) {
    return {Kind::UnsupportedMediaType, std::move(message)};
  }
  static ApiError Unauthorized(std::string message) {
    return {Kind::Unauthorized, std::move(message)};
  }
  static ApiError Forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  // `field` and `operation` are fixed texts naming the refused request field
  // and operation; each goes into `details` only when given.
  static ApiError PathOutsideSandbox(std::string message,
                                     std::optional<std::string_view> field = std::nullopt,
                                     std::optional<std::string_view> operation = std::nullopt);
  static ApiError CsrfInvalid(std::string message) {
    return {Kind::CsrfInvalid, std::move(message)};
  }
  static ApiError Conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static ApiError RateLimited() { return {Kind::RateLimited, {}}; }
  static ApiError Internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static ApiError BadGateway(std::string message) { return {Kind::BadGateway, std::move(message)}; }
  static ApiError GatewayTimeout(std::string message) {
    return {Kind::GatewayTimeout, std::move(message)};
  }
  // An error with its own status and code; its message is both the public
  // message and the log text.
  static ApiError Custom(std::uint16_t status, std::string code, std::string message,
                         std::optional<base::Json> details = std::nullopt);
  static ApiError UnprocessableEntity(std::string message) {
    return {Kind::UnprocessableEntity, std::move(message)};
  }
  static ApiError ConversationArchived(std::string message) {
    return {Kind::ConversationArchived, std::move(message)};
  }
  static ApiError WorkspacePathUnavailable(std::string path) {
    return {Kind::WorkspacePathUnavailable, std::move(path)};
  }
  static ApiError WorkspacePathRuntimeUnavailable(std::string path) {
    return {Kind::WorkspacePathRuntimeUnavailable, std::move(path)};
  }

  Kind kind() const { return kind_; }
  // The variant's own message (for the two workspace variants: the path).
  const std::string& message() const { return message_; }

  std::uint16_t status() const;
  std::string_view code() const;
  // The `error` text of the body.
  std::string public_message() const;
  // The `details` of the body, when the variant has any.
  std::optional<base::Json> error_details() const;
  // The log text ("Not found: …", "Internal error: …", …).
  std::string to_string() const;

  ErrorBody body() const;
  // Status, content type "application/json" and the compact body.
  base::HttpResponse into_response() const;

  // For Custom only.
  const std::optional<base::Json>& custom_details() const { return details_; }
  // For PathOutsideSandbox only.
  const std::optional<std::string>& field() const { return field_; }
  const std::optional<std::string>& operation() const { return operation_; }

 private:
  ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint16_t custom_status_ = 0;
  std::string custom_code_;
  std::optional<base::Json> details_;
  std::optional<std::string> field_;
  std::optional<std::string> operation_;
};

// Why a JSON request body could not become the route's record.
enum class BodyRejection {
  NotJsonContentType,  // the request does not declare a JSON content type
  TooLarge,            // reading stopped at the body size limit
  Unreadable,          // not JSON, or JSON that does not fit the record
};

// The fixed answers: 415 "Unsupported media type.", 413 "Request body is too
// large.", 400 "Invalid JSON request body.". The reader's own text is never
// passed on.
ApiError body_rejection(BodyRejection why);

// True for "application/json" and any "application/<x>+json", parameters
// such as "; charset=utf-8" allowed, case-insensitive.
bool is_json_content_type(std::string_view content_type);

// A request body as the HTTP layer hands it over.
struct JsonBody {
  std::optional<std::string_view> content_type;
  std::string_view bytes;
  bool over_limit = false;
};

// Reads the body into record T, or the body rejection.
template <class T>
std::expected<T, ApiError> read_json_body(const JsonBody& body) {
  if (!body.content_type || !is_json_content_type(*body.content_type)) {
    return std::unexpected(body_rejection(BodyRejection::NotJsonContentType));
  }
  if (body.over_limit) return std::unexpected(body_rejection(BodyRejection::TooLarge));
  auto record = base::read_json<T>(body.bytes);
  if (!record) return std::unexpected(body_rejection(BodyRejection::Unreadable));
  return std::move(*record);
}

// Reads the body of `req` into record T, or the body rejection.
template <class T>
std::expected<T, ApiError> read_json_body(const base::http::Request& req) {
  return read_json_body<T>(
      JsonBody{req.headers.get("content-type"), req.body, req.body_over_limit});
}

// The plain-text answers of a route that takes its body without the body
// rejection above (the error normaliser turns them into the envelope of
// their status): 415 "Expected request with `Content-Type:
// application/json`", 400 "Failed to parse the request body as JSON: …"
// for text that is not JSON, 422 "Failed to deserialize the JSON body into
// the target type: …" for JSON that does not fit the record. A body over
// the size limit is still the 413 envelope.
template <class T>
std::expected<T, base::HttpResponse> read_json_body_plain(const base::http::Request& req) {
  const auto content_type = req.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(
        base::text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  if (req.body_over_limit) {
    return std::unexpected(body_rejection(BodyRejection::TooLarge).into_response());
  }
  auto parsed = base::parse_json(req.body);
  if (!parsed) {
    return std::unexpected(base::text_response(
        400, "Failed to parse the request body as JSON: " + parsed.error().message));
  }
  auto record = base::read_parsed<T>(*parsed);
  if (!record) {
    return std::unexpected(base::text_response(
        422,
        "Failed to deserialize the JSON body into the target type: " + record.error().message));
  }
  return std::move(*record);
}

}  // namespace quroui::common
