// The error of every assistant operation, with its conversions: from the
// data layer's DbError, into the HTTP answer (ApiError) and into the
// extension error that the skill routes' rule dispatcher reports.
#pragma once

#include <string>
#include <utility>

#include "quroui_common/error.h"
#include "quroui_db/error.h"
#include "quroui_extension/error.h"

namespace quroui::assistant {

class AssistantError {
 public:
  enum class Kind { NotFound, BadRequest, Forbidden, Conflict, Internal };

  static AssistantError NotFound(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AssistantError BadRequest(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AssistantError Forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AssistantError Conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AssistantError Internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  // Not found and conflict keep their texts; every other kind becomes
  // Internal with the DbError's display text.
  static AssistantError from_db(const db::DbError& error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Not found: …", "Bad request: …", "Forbidden: …", "Conflict: …",
  // "Internal error: …".
  std::string display() const;

  // The HTTP answer: the bare message, except forbidden and internal errors,
  // whose client sees only the fixed public text.
  common::ApiError to_api_error() const;
  // NotFound → ExtensionNotFound, BadRequest → InvalidRequest, Internal →
  // Internal; Forbidden and Conflict → Internal carrying display().
  extension::ExtensionError to_extension_error() const;

 private:
  AssistantError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace quroui::assistant
