// The error of every assistant operation, with its conversions: from the
// data layer's DbError, into the HTTP answer (ApiError) and into the
// extension error that the skill routes' rule dispatcher reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quroui_common/error.h"
#include "quroui_db/error.h"
#include "quroui_extension/error.h"

namespace quroui::assistant {

class AssistantError {
 public:
  enum class Kind { NotFound, BadRequest, Forbidden, PathOutsideSandbox, Conflict, Internal };

  static AssistantError NotFound(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AssistantError BadRequest(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AssistantError Forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  // A file the request names that the file service's sandbox refuses;
  // answered as the sandbox answers, with the request's `field` and the
  // `operation` (fixed texts).
  static AssistantError PathOutsideSandbox(std::string m, std::string_view field,
                                           std::string_view operation) {
    AssistantError e(Kind::PathOutsideSandbox, std::move(m));
    e.field_ = field;
    e.operation_ = operation;
    return e;
  }
  static AssistantError Conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AssistantError Internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  // Not found and conflict keep their texts; every other kind becomes
  // Internal with the DbError's display text.
  static AssistantError from_db(const db::DbError& error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Not found: …", "Bad request: …", "Forbidden: …" (a path outside the
  // sandbox too), "Conflict: …", "Internal error: …".
  std::string display() const;

  // The HTTP answer: the bare message, except forbidden, outside-sandbox and
  // internal errors, whose client sees only the fixed public text (the
  // sandbox's 403 PATH_OUTSIDE_SANDBOX with its details).
  common::ApiError to_api_error() const;
  // NotFound → ExtensionNotFound, BadRequest → InvalidRequest, Internal →
  // Internal; the others → Internal carrying display().
  extension::ExtensionError to_extension_error() const;

 private:
  AssistantError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string_view> field_;
  std::optional<std::string_view> operation_;
};

}  // namespace quroui::assistant
