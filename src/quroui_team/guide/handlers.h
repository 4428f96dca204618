// The guide tool server's request handling: POST /tool from a solo
// conversation's `mcp-guide-stdio` bridge. Two tools of its own
// (quro_create_team, quro_list_models) and every `team_*` tool forwarded to
// the team the calling conversation belongs to.
//
// Who may call: a request names its conversation (`conversation_id`) and
// presents "Bearer " + that conversation's own credential
// (common::guide_conversation_token over the server's token). Anything else
// (no conversation, the guide token itself, another conversation's
// credential, another scheme) is 401 {"error":"unauthorized"}: holding one
// agent's credential never lets a caller speak for another conversation.
// The team a conversation creates belongs to the conversation's own user;
// a `user_id` in the body is not read.
//
// Creating a team from a conversation is one step per conversation at a
// time: the binding check and the creation hold that conversation's
// adoption lock, so two concurrent calls make one team and the second is
// told the conversation already belongs to one.
//
// Answers are JSON objects with their keys in ascending order; every 200
// answer carries `Connection: close`. Log target `quroui_team::guide`.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/http.h"
#include "base/json.h"
#include "base/task.h"
#include "quroui_team/guide/tool_request.h"

namespace quroui::team {

class TeamSessionService;

namespace mcp {
class TeamToolDispatcher;
}  // namespace mcp

namespace guide {

// quro_list_models without the team service: the built-in team listing
// with a "gemini" entry appended.
base::Json handle_quro_list_models();
// Appends {"type":"gemini","models":[...]} to `listing.agent_types` when
// that is a list (and, with `only_when_missing`, holds no "gemini" entry).
void append_gemini_models(base::Json& listing, bool only_when_missing);

// The team tools that need an active team run before they are forwarded.
bool is_run_scoped_team_tool(std::string_view tool);

// The answer of a forwarded run-scoped tool while the team has no run.
inline constexpr std::string_view kNoActiveTeamRunHandoff =
    "Team was created, but no TeamRun is active yet. Open the team chat and continue from "
    "there.";

// Where the team service is reached, shared by the server and its
// requests: empty until set, and held weakly (the guide never keeps the
// service alive). The tools forward team tools for a conversation's slot.
class GuideServiceSlot {
 public:
  GuideServiceSlot();
  void set(const std::weak_ptr<TeamSessionService>& service);
  // The service while it lives; null before `set` and after it is gone.
  std::shared_ptr<TeamSessionService> upgrade() const;
  const std::shared_ptr<mcp::TeamToolDispatcher>& tools() const { return tools_; }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<TeamSessionService> service_;  // guarded by mu_
  std::shared_ptr<mcp::TeamToolDispatcher> tools_;
};

// One adoption lock per conversation while someone holds or waits for it.
class ConversationAdoptionLocks {
 public:
  // The conversation's lock, made when nobody holds one.
  std::shared_ptr<base::AsyncMutex> of(const std::string& conversation_id);

 private:
  std::mutex mu_;
  // Entries whose lock is gone are dropped on the next lookup.
  std::map<std::string, std::weak_ptr<base::AsyncMutex>, std::less<>> locks_;  // guarded by mu_
};

// The state every request of one guide server shares.
struct GuideState {
  std::string token;
  std::shared_ptr<GuideServiceSlot> slot;
  std::shared_ptr<ConversationAdoptionLocks> adoption_locks;
};

// The handler of POST /tool.
base::Task<base::HttpResponse> handle_tool_request(GuideState state, base::http::Request& req);

// quro_create_team for an authorised request; the answer body.
base::Task<base::Json> exec_create_team(GuideState state, GuideToolRequest request);
// A `team_*` tool forwarded for the calling conversation; the answer body,
// {"result": text} or {"error": text}.
base::Task<base::Json> exec_team_tool(GuideState state, GuideToolRequest request);

}  // namespace guide
}  // namespace quroui::team
