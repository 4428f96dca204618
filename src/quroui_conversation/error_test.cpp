#include "quroui_conversation/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace quroui::conversation {
namespace {

using ai_agent::AcpError;
using ai_agent::AgentError;

// One row per variant: the display text and log code, then what an HTTP
// client receives and what stays in the ApiError's own message.
TEST(ConversationError, TextsCodesAndHttpAnswers) {
  struct Case {
    ConversationError error;
    const char* display;
    const char* error_code;
    unsigned status;
    const char* http_code;
    const char* received;     // the envelope's "error"
    const char* api_message;  // the message built here (the log text's detail)
    const char* details;      // compact JSON, or nullptr for none
  };
  const std::vector<Case> cases = {
      {ConversationError::not_found("c1"), "Conversation not found: c1", "NOT_FOUND", 404,
       "NOT_FOUND", "Conversation c1 not found", "Conversation c1 not found", nullptr},
      {ConversationError::message_not_found("m1"), "Message not found: m1", "NOT_FOUND", 404,
       "NOT_FOUND", "Message m1 not found", "Message m1 not found", nullptr},
      {ConversationError::artifact_not_found("a1"), "Artifact not found: a1", "NOT_FOUND", 404,
       "NOT_FOUND", "Artifact a1 not found", "Artifact a1 not found", nullptr},
      {ConversationError::active_agent_not_found("c1"),
       "Active agent not found for conversation: c1", "NOT_FOUND", 404, "NOT_FOUND",
       "No active agent for this conversation", "No active agent for this conversation", nullptr},
      // The id of an archived conversation is never shown, only the reason.
      {ConversationError::archived("c1", "archived with its team"),
       "Conversation is archived: archived with its team", "CONVERSATION_ARCHIVED", 410,
       "CONVERSATION_ARCHIVED", "archived with its team", "archived with its team", nullptr},
      {ConversationError::bad_request("name is empty"), "Bad request: name is empty", "BAD_REQUEST",
       400, "BAD_REQUEST", "name is empty", "name is empty", nullptr},
      {ConversationError::busy("a turn is running"), "Conversation is busy: a turn is running",
       "CONFLICT", 409, "CONFLICT", "a turn is running", "a turn is running", nullptr},
      {ConversationError::forbidden("owned by u2"), "Forbidden: owned by u2", "FORBIDDEN", 403,
       "FORBIDDEN", "Forbidden.", "owned by u2", nullptr},
      {ConversationError::not_found_reason("Conversation row x"), "Not found: Conversation row x",
       "NOT_FOUND", 404, "NOT_FOUND", "Conversation row x", "Conversation row x", nullptr},
      {ConversationError::unauthorized("token expired"), "Unauthorized: token expired",
       "UNAUTHORIZED", 401, "UNAUTHORIZED", "token expired", "token expired", nullptr},
      {ConversationError::rate_limited(), "Rate limited", "RATE_LIMITED", 429, "RATE_LIMITED",
       "Rate limited", "", nullptr},
      {ConversationError::bad_gateway("agent gone"), "Bad gateway: agent gone", "BAD_GATEWAY", 502,
       "BAD_GATEWAY", "Upstream service unavailable.", "agent gone", nullptr},
      {ConversationError::timeout("no answer in 30s"), "Request timeout: no answer in 30s",
       "TIMEOUT", 504, "GATEWAY_TIMEOUT", "Request timed out.", "no answer in 30s", nullptr},
      {ConversationError::config_confirmation_timeout("c1", "model", "opus", "sonnet"),
       "ACP config option confirmation timed out", "confirmation_timeout", 504,
       "confirmation_timeout",
       "ACP runtime did not confirm the requested config option before timeout",
       "ACP runtime did not confirm the requested config option before timeout",
       R"({"conversation_id":"c1","last_observed":"sonnet","option_id":"model","requested":"opus"})"},
      {ConversationError::config_confirmation_timeout("c1", "model", "opus", std::nullopt),
       "ACP config option confirmation timed out", "confirmation_timeout", 504,
       "confirmation_timeout",
       "ACP runtime did not confirm the requested config option before timeout",
       "ACP runtime did not confirm the requested config option before timeout",
       R"({"conversation_id":"c1","last_observed":null,"option_id":"model","requested":"opus"})"},
      {ConversationError::config_update_in_progress("c1", "mode", "plan"),
       "ACP config update is already in progress", "config_update_in_progress", 409,
       "config_update_in_progress", "ACP config update is already in progress",
       "ACP config update is already in progress",
       R"({"conversation_id":"c1","option_id":"mode","requested":"plan"})"},
      {ConversationError::unprocessable("bad cron"), "Unprocessable entity: bad cron",
       "UNPROCESSABLE_ENTITY", 422, "UNPROCESSABLE_ENTITY", "bad cron", "bad cron", nullptr},
      {ConversationError::internal("disk full"), "Internal error: disk full", "INTERNAL_ERROR", 500,
       "INTERNAL_ERROR", "Internal server error.", "disk full", nullptr},
      {ConversationError::workspace_path_unavailable("/w/gone"),
       "Workspace path is unavailable: /w/gone", "WORKSPACE_PATH_UNAVAILABLE", 400,
       "WORKSPACE_PATH_UNAVAILABLE", "Workspace path is unavailable.", "/w/gone",
       R"({"field":"workspace","operation":"create","workspace_path":"/w/gone"})"},
      {ConversationError::workspace_path_runtime_unavailable("/w/gone"),
       "Workspace path is unavailable during execution: /w/gone",
       "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", 400, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE",
       "Workspace path is unavailable at runtime.", "/w/gone",
       R"({"field":"workspace","operation":"runtime","workspace_path":"/w/gone"})"},
      {ConversationError::acp(AcpError::disconnected(1, std::nullopt, "")), "ACP error",
       "INTERNAL_ERROR", 502, "BAD_GATEWAY", "Upstream service unavailable.",
       "Agent protocol error", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.error_code(), c.error_code);
    const common::ApiError api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.code(), c.http_code);
    EXPECT_EQ(api.public_message(), c.received);
    EXPECT_EQ(api.message(), c.api_message);
    const auto details = api.error_details();
    if (c.details == nullptr) {
      EXPECT_FALSE(details.has_value());
    } else {
      ASSERT_TRUE(details.has_value());
      EXPECT_EQ(base::dump_compact(*details), c.details);
    }
    // Only the protocol failure has an underlying error.
    EXPECT_EQ(c.error.source().has_value(), c.error.kind() == ConversationError::Kind::Acp);
  }
}

TEST(ConversationError, FromDatabaseError) {
  struct Case {
    db::DbError error;
    ConversationError expected;
  };
  const std::vector<Case> cases = {
      {db::DbError::Query(db::SqlError::database(2067, "UNIQUE constraint failed: c.id")),
       ConversationError::internal("Database error: UNIQUE constraint failed: c.id (code 2067)")},
      {db::DbError::Query(db::SqlError::pool_timed_out()),
       ConversationError::internal(
           "Database error: pool timed out while waiting for an open connection")},
      {db::DbError::Migration(db::MigrateError::version_mismatch(3)),
       ConversationError::internal(
           "Migration error: migration 3 was previously applied but has been modified")},
      {db::DbError::NotFound("Conversation c9"),
       ConversationError::not_found_reason("Conversation c9")},
      {db::DbError::Conflict("Conversation c9 already exists"),
       ConversationError::busy("Conversation c9 already exists")},
      {db::DbError::Init("no such file"),
       ConversationError::internal("Database init error: no such file")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConversationError::from_db(c.error), c.expected) << c.error.message();
  }

  // A store "not found" reaches the client in the store's own words; a
  // store conflict reads as a busy conversation.
  const auto missing =
      ConversationError::from_db(db::DbError::NotFound("Message m7")).to_api_error();
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.code(), "NOT_FOUND");
  EXPECT_EQ(missing.public_message(), "Message m7");
  const auto conflict = ConversationError::from_db(db::DbError::Conflict("row r1"));
  EXPECT_EQ(conflict.to_string(), "Conversation is busy: row r1");
  EXPECT_EQ(conflict.to_api_error().status(), 409);
  EXPECT_EQ(conflict.to_api_error().public_message(), "row r1");
}

TEST(ConversationError, AgentErrorInsideATurn) {
  struct Case {
    ConversationError error;
    AgentError expected;
  };
  const std::vector<Case> cases = {
      {ConversationError::not_found("c1"), AgentError::not_found("Conversation c1 not found")},
      {ConversationError::message_not_found("m1"), AgentError::not_found("Message m1 not found")},
      {ConversationError::artifact_not_found("a1"), AgentError::not_found("Artifact a1 not found")},
      {ConversationError::active_agent_not_found("c1"),
       AgentError::not_found("No active agent for this conversation")},
      {ConversationError::archived("c1", "archived"),
       AgentError::conversation_archived("archived")},
      {ConversationError::bad_request("r"), AgentError::bad_request("r")},
      {ConversationError::busy("r"), AgentError::conflict("r")},
      {ConversationError::forbidden("r"), AgentError::forbidden("r")},
      {ConversationError::not_found_reason("r"), AgentError::not_found("r")},
      {ConversationError::unauthorized("r"), AgentError::unauthorized("r")},
      {ConversationError::rate_limited(), AgentError::rate_limited()},
      {ConversationError::bad_gateway("r"), AgentError::bad_gateway("r")},
      {ConversationError::timeout("r"), AgentError::timeout("r")},
      {ConversationError::config_confirmation_timeout("c1", "model", "opus", std::nullopt),
       AgentError::timeout("ACP config option confirmation timed out")},
      {ConversationError::config_update_in_progress("c1", "model", "opus"),
       AgentError::conflict("ACP config update is already in progress")},
      {ConversationError::unprocessable("r"), AgentError::bad_request("r")},
      {ConversationError::internal("r"), AgentError::internal("r")},
      {ConversationError::workspace_path_unavailable("/w"),
       AgentError::bad_request("Workspace path is unavailable: /w")},
      {ConversationError::workspace_path_runtime_unavailable("/w"),
       AgentError::workspace_path_runtime_unavailable("/w")},
      {ConversationError::acp(AcpError::method_not_found("session/set_mode")),
       AgentError::bad_gateway("Method not supported: session/set_mode")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_agent_error(), c.expected) << c.error.to_string();
  }
}

}  // namespace
}  // namespace quroui::conversation
