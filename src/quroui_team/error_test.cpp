#include "quroui_team/error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace quroui::team {
namespace {

// Each kind: its display text and what the client gets of it (status, code,
// the envelope's `error`, its `details`). A database failure is answered by
// the repository error's own kind: not found and conflict show their text,
// the rest stay behind the fixed public text.
TEST(TeamError, DisplayTextAndHttpAnswerOfEveryKind) {
  struct Case {
    TeamError error;
    std::string display;
    unsigned status;
    std::string code;
    std::string public_text;
    const char* details = nullptr;
  };
  const Case cases[] = {
      {TeamError::TeamNotFound("t1"), "Team not found: t1", 404, "NOT_FOUND", "t1"},
      {TeamError::AgentNotFound("s9"), "Agent not found: s9", 404, "NOT_FOUND", "s9"},
      {TeamError::TaskNotFound("k1"), "Task not found: k1", 404, "NOT_FOUND", "k1"},
      {TeamError::InvalidRequest("at least one agent is required"),
       "Invalid request: at least one agent is required", 400, "BAD_REQUEST",
       "at least one agent is required"},
      {TeamError::SlotBusy("s1"), "Team slot is busy: s1", 409, "CONFLICT",
       "Team slot is busy: s1"},
      {TeamError::LeaderOnly("only the lead may spawn"),
       "Leader-only action: only the lead may spawn", 403, "FORBIDDEN", "Forbidden."},
      {TeamError::Forbidden("team t1 is not owned by current user"),
       "Forbidden: team t1 is not owned by current user", 403, "FORBIDDEN", "Forbidden."},
      {TeamError::SessionNotFound("t1"), "Session not found: t1", 404, "NOT_FOUND", "t1"},
      {TeamError::BlockedTaskNotFound("missing"), "Blocked task not found: missing", 400,
       "BAD_REQUEST", "missing"},
      {TeamError::BackendNotAllowed("nanobot"), "Backend not allowed: nanobot", 400, "BAD_REQUEST",
       "nanobot"},
      {TeamError::AgentNameTaken("X"), "Agent name already taken: X", 400, "BAD_REQUEST",
       "Agent name already taken: X"},
      {TeamError::WorkspacePathUnavailable("/gone"), "Workspace path is unavailable: /gone", 400,
       "WORKSPACE_PATH_UNAVAILABLE", "Workspace path is unavailable.",
       R"({"field":"workspace","operation":"create","workspace_path":"/gone"})"},
      {TeamError::WorkspacePathRuntimeUnavailable("/gone"),
       "Workspace path is unavailable during execution: /gone", 400,
       "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", "Workspace path is unavailable at runtime.",
       R"({"field":"workspace","operation":"runtime","workspace_path":"/gone"})"},
      {TeamError::Database(db::DbError::NotFound("team t1")), "Record not found: team t1", 404,
       "NOT_FOUND", "team t1"},
      {TeamError::Database(db::DbError::Conflict("team t1")), "Duplicate record: team t1", 409,
       "CONFLICT", "team t1"},
      {TeamError::Database(db::DbError::Query(db::SqlError::pool_timed_out())),
       "Database query failed: pool timed out while waiting for an open connection", 500,
       "INTERNAL_ERROR", "Internal server error."},
      {TeamError::Database(db::DbError::Init("disk full")),
       "Database initialization failed: disk full", 500, "INTERNAL_ERROR",
       "Internal server error."},
      {TeamError::Json(base::ReadError{"missing field `name`", "/0"}),
       "JSON error: missing field `name`", 500, "INTERNAL_ERROR", "Internal server error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    const common::ApiError api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.code(), c.code);
    EXPECT_EQ(api.public_message(), c.public_text);
    if (c.details == nullptr) {
      EXPECT_FALSE(api.error_details().has_value());
    } else {
      ASSERT_TRUE(api.error_details().has_value());
      EXPECT_EQ(*api.error_details(), base::Json::parse(c.details));
    }
  }
}

// The texts that must not reach a client stay in the ApiError's message,
// where the log finds them.
TEST(TeamError, HiddenTextsStayInTheLoggedMessage) {
  EXPECT_EQ(TeamError::Forbidden("team t1 is not owned by current user").to_api_error().message(),
            "team t1 is not owned by current user");
  EXPECT_EQ(TeamError::Json("EOF while parsing").to_api_error().message(),
            "JSON error: EOF while parsing");
  const auto db = TeamError::Database(db::DbError::Init("disk full")).to_api_error();
  EXPECT_EQ(db.message(), "Database init error: disk full");
}

}  // namespace
}  // namespace quroui::team
