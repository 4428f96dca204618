#include "quroui_team/projection.h"

#include <utility>

#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_api_types/team_event.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/message_clock.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::team {
namespace {

constexpr std::string_view kProjectionTarget = "quroui_team::message_projection";
constexpr std::string_view kProjectedRowType = "text";
constexpr std::string_view kSystemNoteMarker = "[SYSTEM NOTE:";
// The event the UI learns of a user's projected message by: the store's.
constexpr std::string_view kMessageStreamEvent = "message.stream";

base::Json projection_json_or_null(const std::optional<std::string>& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

void log_projection(std::string_view message, const TeamProjectionRequest& request,
                    std::string_view event_name, ProjectionOutcome outcome) {
  base::log::info(kProjectionTarget, message,
                  {{"team_id", request.team_id},
                   {"slot_id", request.slot_id},
                   {"conversation_id", request.conversation_id},
                   {"event_name", event_name},
                   {"outcome", base::wire_name(outcome)}});
}

// The "team.teammateMessage" data; a JSON value, so its keys leave in
// ascending order like every team event payload.
base::Json teammate_message_payload(const TeamProjectionRequest& request,
                                    const ProjectionFromTeammate& from,
                                    const std::string& message_id) {
  return base::Json{
      {"team_id", request.team_id},
      {"slot_id", request.slot_id},
      {"conversation_id", request.conversation_id},
      {"msg_id", message_id},
      {"content", request.content},
      {"from_slot_id", from.from_slot_id},
      {"from_name", from.from_name},
      {"teammate_message", true},
      {"sender_backend", projection_json_or_null(from.sender_backend)},
      {"sender_conversation_id", projection_json_or_null(from.sender_conversation_id)}};
}

}  // namespace

TeamProjectionRequest TeamProjectionRequest::user_visible(std::string team_id, std::string slot_id,
                                                          std::string conversation_id,
                                                          std::string content,
                                                          std::vector<std::string> files) {
  return TeamProjectionRequest{.team_id = std::move(team_id),
                               .slot_id = std::move(slot_id),
                               .conversation_id = std::move(conversation_id),
                               .content = std::move(content),
                               .files = std::move(files),
                               .source = ProjectionFromUser{},
                               .dedupe_key = std::nullopt,
                               .user_source_visible = true,
                               .teammate_source_visible = false,
                               .hidden = false,
                               .strip_notes = true};
}

base::Task<TeamResult<ProjectedTeamMessage>> TeamMessageProjection::project(
    TeamProjectionRequest request) const {
  const auto* teammate = std::get_if<ProjectionFromTeammate>(&request.source);
  const bool visible = teammate ? request.teammate_source_visible : request.user_source_visible;
  if (!visible) {
    log_projection("Team message projection skipped by visibility policy", request, "",
                   ProjectionOutcome::Skipped);
    co_return ProjectedTeamMessage{.outcome = ProjectionOutcome::Skipped,
                                   .message_id = std::nullopt};
  }

  std::string message_id = request.dedupe_key ? *request.dedupe_key : store_->mint_message_id();
  if (request.dedupe_key) {
    auto found = co_await store_->find_projected_message(request.conversation_id, message_id,
                                                         std::string(kProjectedRowType));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) {
      log_projection("Team message projection deduped", request,
                     api_types::kTeamTeammateMessageEvent, ProjectionOutcome::AlreadyProjected);
      std::string shown_id = (*found)->msg_id ? *(*found)->msg_id : (*found)->id;
      co_return ProjectedTeamMessage{.outcome = ProjectionOutcome::AlreadyProjected,
                                     .message_id = std::move(shown_id)};
    }
  }

  auto inserted = co_await store_->insert_projected_message(
      build_message_row(request, message_id, common::message_now_ms()));
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));

  if (teammate) {
    broadcaster_->broadcast(
        api_types::make_event(api_types::kTeamTeammateMessageEvent,
                              teammate_message_payload(request, *teammate, message_id)));
  }
  log_projection("Team message projected", request,
                 teammate ? api_types::kTeamTeammateMessageEvent : kMessageStreamEvent,
                 ProjectionOutcome::Inserted);
  co_return ProjectedTeamMessage{.outcome = ProjectionOutcome::Inserted,
                                 .message_id = std::move(message_id)};
}

db::models::MessageRow TeamMessageProjection::build_message_row(
    const TeamProjectionRequest& request, std::string message_id, std::int64_t created_at) {
  const auto* teammate = std::get_if<ProjectionFromTeammate>(&request.source);
  base::Json content;
  if (teammate) {
    content = base::Json{
        {"content", request.content},
        {"sender_backend", projection_json_or_null(teammate->sender_backend)},
        {"sender_conversation_id", projection_json_or_null(teammate->sender_conversation_id)},
        {"sender_name", teammate->from_name},
        {"teammate_message", true}};
  } else {
    content = base::Json{
        {"content", request.strip_notes ? strip_system_notes(request.content) : request.content}};
  }
  return db::models::MessageRow{.id = message_id,
                                .conversation_id = request.conversation_id,
                                .msg_id = message_id,
                                .type = std::string(kProjectedRowType),
                                .content = base::dump_compact(content),
                                .position = teammate ? "left" : "right",
                                .status = "finish",
                                .hidden = request.hidden,
                                .created_at = created_at};
}

std::string teammate_dedupe_key(std::string_view team_id, std::string_view mailbox_message_id,
                                std::string_view conversation_id) {
  std::string key = "team:";
  key.append(team_id).append(":mailbox:").append(mailbox_message_id).append(":conversation:");
  key.append(conversation_id);
  return key;
}

std::string strip_system_notes(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const auto marker = rest.find(kSystemNoteMarker);
    if (marker == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, marker));
    const auto close = rest.find(']', marker);
    if (close == std::string_view::npos) {
      out.append(rest.substr(marker));
      break;
    }
    rest.remove_prefix(close + 1);
    // A note on a line of its own would otherwise leave an empty line.
    if (!out.empty() && out.back() == '\n' && rest.starts_with('\n')) rest.remove_prefix(1);
  }
  return std::string(base::trim_unicode(out));
}

}  // namespace quroui::team
