// McpError: the one error of MCP server management. Every operation of the
// catalogue (records, normalisation, service) returns it; it leaves the
// component as its display text (log lines) or, at the HTTP edge, as an
// ApiError.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quroui_common/error.h"
#include "quroui_db/error.h"

namespace quroui::mcp {

class McpError {
 public:
  // Each kind with its display text.
  enum class Kind {
    NotFound,              // "MCP server not found: {}"
    NameConflict,          // "MCP server name conflict: {}"
    InvalidEdit,           // "Invalid MCP server edit: {}"
    InvalidTransport,      // "Invalid transport configuration: {}"
    AgentNotInstalled,     // "Agent CLI not installed: {}"
    AgentOperationFailed,  // "Agent operation failed: {}"
    ConnectionTestFailed,  // "Connection test failed: {}"
    OAuth,                 // "OAuth error: {}"
    Database,              // the DbError's own text
    Json,                  // "JSON error: {}" with the reader's message
  };

  static McpError NotFound(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static McpError NameConflict(std::string text) { return {Kind::NameConflict, std::move(text)}; }
  static McpError InvalidEdit(std::string text) { return {Kind::InvalidEdit, std::move(text)}; }
  static McpError InvalidTransport(std::string text) {
    return {Kind::InvalidTransport, std::move(text)};
  }
  static McpError AgentNotInstalled(std::string text) {
    return {Kind::AgentNotInstalled, std::move(text)};
  }
  static McpError AgentOperationFailed(std::string text) {
    return {Kind::AgentOperationFailed, std::move(text)};
  }
  static McpError ConnectionTestFailed(std::string text) {
    return {Kind::ConnectionTestFailed, std::move(text)};
  }
  static McpError OAuth(std::string text) { return {Kind::OAuth, std::move(text)}; }
  // Any kind of repository failure, its own not-found and duplicate-name
  // answers included, kept unchanged.
  static McpError Database(db::DbError error);
  static McpError Json(std::string reader_message) {
    return {Kind::Json, std::move(reader_message)};
  }

  Kind kind() const { return kind_; }
  // The carried text without the display prefix; for Database the
  // DbError's display text.
  const std::string& text() const { return text_; }
  // The wrapped repository error of Database, else null.
  const db::DbError* db_error() const { return db_error_ ? &*db_error_ : nullptr; }

  // The display text: the kind's prefix around text(); Database is the
  // DbError's text alone.
  std::string to_string() const;
  // The error at the HTTP edge. NotFound (404), NameConflict (409) and the
  // three 400 kinds show their carried text to the client;
  // ConnectionTestFailed is 502 and the rest 500, with the fixed public
  // texts. Every kind of DbError is a 500 here: only the not-found and
  // name-conflict answers the operations raise themselves are 404 and 409.
  common::ApiError to_api_error() const;

 private:
  McpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<db::DbError> db_error_;
};

template <class T>
using McpResult = std::expected<T, McpError>;

}  // namespace quroui::mcp
