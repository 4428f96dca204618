#include "quroui_mcp/error.h"

#include <fmt/format.h>

namespace quroui::mcp {

McpError McpError::Database(db::DbError error) {
  McpError e(Kind::Database, error.message());
  e.db_error_ = std::move(error);
  return e;
}

std::string McpError::to_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("MCP server not found: {}", text_);
    case Kind::NameConflict:
      return fmt::format("MCP server name conflict: {}", text_);
    case Kind::InvalidEdit:
      return fmt::format("Invalid MCP server edit: {}", text_);
    case Kind::InvalidTransport:
      return fmt::format("Invalid transport configuration: {}", text_);
    case Kind::AgentNotInstalled:
      return fmt::format("Agent CLI not installed: {}", text_);
    case Kind::AgentOperationFailed:
      return fmt::format("Agent operation failed: {}", text_);
    case Kind::ConnectionTestFailed:
      return fmt::format("Connection test failed: {}", text_);
    case Kind::OAuth:
      return fmt::format("OAuth error: {}", text_);
    case Kind::Database:
      return text_;
    case Kind::Json:
      return fmt::format("JSON error: {}", text_);
  }
  return text_;
}

common::ApiError McpError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::NotFound:
      return ApiError::NotFound(text_);
    case Kind::NameConflict:
      return ApiError::Conflict(text_);
    case Kind::InvalidEdit:
    case Kind::InvalidTransport:
    case Kind::AgentNotInstalled:
      return ApiError::BadRequest(text_);
    case Kind::ConnectionTestFailed:
      return ApiError::BadGateway(text_);
    case Kind::AgentOperationFailed:
    case Kind::Database:
      return ApiError::Internal(text_);
    // The log keeps these with their prefix, so that a line names what
    // failed.
    case Kind::OAuth:
    case Kind::Json:
      return ApiError::Internal(to_string());
  }
  return ApiError::Internal(to_string());
}

}  // namespace quroui::mcp
