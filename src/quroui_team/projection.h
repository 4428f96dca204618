// The message projection: every team message is also shown in the
// conversation of the slot that receives it, so that the user can follow the
// exchange. A message the user wrote becomes a right-hand bubble; one from a
// teammate a left-hand bubble marked as a teammate message with the sender's
// name. The projection stores and announces rows only through
// TeamProjectionMessageStore, which the application implements over the
// conversation service; it publishes "team.teammateMessage" itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_db/models/message.h"
#include "quroui_team/error.h"

namespace quroui::realtime {
// The event bus (quroui_realtime/broadcaster.h); only held and called here.
class EventBroadcaster;
}  // namespace quroui::realtime

namespace quroui::team {

// Where projected rows go: the conversation messages of the slots. The one
// implementation works over the conversation service; tests use a fake.
class TeamProjectionMessageStore {
 public:
  virtual ~TeamProjectionMessageStore() = default;

  // A new message id of the form conversation messages use. Never fails.
  virtual std::string mint_message_id() = 0;
  // The row of that conversation whose msg_id and type both match, or none.
  // A failed read is Database with the DbError.
  virtual base::Task<TeamResult<std::optional<db::models::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string message_id, std::string message_type) = 0;
  // Stores the row unchanged and then announces it as "message.stream", as
  // a streamed message would be. A failed store announces nothing. Two
  // inserts of one msg_id are not refused here: the projection looks the
  // key up first.
  virtual base::Task<TeamResult<void>> insert_projected_message(db::models::MessageRow row) = 0;
};

// The sender of a projected message: the user (no data) or a teammate.
struct ProjectionFromUser {
  friend bool operator==(const ProjectionFromUser&, const ProjectionFromUser&) = default;
};
struct ProjectionFromTeammate {
  std::string from_slot_id;
  std::string from_name;  // the sender's display name
  std::optional<std::string> sender_backend;
  std::optional<std::string> sender_conversation_id;  // the sender's own conversation

  friend bool operator==(const ProjectionFromTeammate&, const ProjectionFromTeammate&) = default;
};
using TeamProjectionSource = std::variant<ProjectionFromUser, ProjectionFromTeammate>;

// One message to be shown in one slot's conversation.
struct TeamProjectionRequest {
  std::string team_id;
  std::string slot_id;          // the receiving slot
  std::string conversation_id;  // its conversation, where the row is written
  std::string content;
  // Attached file paths. Carried for the callers; neither the row nor the
  // event shows them.
  std::vector<std::string> files;
  TeamProjectionSource source;
  // When set, the projected row's id and msg_id, and what a repeat is
  // recognised by: one mailbox message is shown at most once per
  // conversation (teammate_dedupe_key).
  std::optional<std::string> dedupe_key;
  bool user_source_visible = false;      // project when the sender is the user
  bool teammate_source_visible = false;  // project when the sender is a teammate
  bool hidden = false;                   // the row's hidden flag
  // For a message from the user: system notes are removed from the shown
  // text. A teammate's text is always shown as sent.
  bool strip_notes = false;

  // A message the user wrote: sender the user, no key, shown, not hidden,
  // notes stripped.
  static TeamProjectionRequest user_visible(std::string team_id, std::string slot_id,
                                            std::string conversation_id, std::string content,
                                            std::vector<std::string> files = {});

  friend bool operator==(const TeamProjectionRequest&, const TeamProjectionRequest&) = default;
};

enum class ProjectionOutcome { Inserted, AlreadyProjected, Skipped };
constexpr auto json_enum(base::Tag<ProjectionOutcome>) {
  using E = ProjectionOutcome;
  return base::enumeration<E>("ProjectionOutcome", {{E::Inserted, "inserted"},
                                                    {E::AlreadyProjected, "already_projected"},
                                                    {E::Skipped, "skipped"}});
}

// What a projection did. `message_id`: the new row's id (inserted), the
// found row's msg_id or, without one, its id (already projected), none
// (skipped).
struct ProjectedTeamMessage {
  ProjectionOutcome outcome = ProjectionOutcome::Skipped;
  std::optional<std::string> message_id;

  friend bool operator==(const ProjectedTeamMessage&, const ProjectedTeamMessage&) = default;
};

// The projection over one store and one broadcaster. Holds no state of its
// own and no lock, so it is cheap to build wherever a message is delivered.
// Only projections of one message that follow one another are sure to give
// one row: the repeat check and the insert are two store calls.
class TeamMessageProjection {
 public:
  TeamMessageProjection(std::shared_ptr<TeamProjectionMessageStore> store,
                        std::shared_ptr<realtime::EventBroadcaster> broadcaster)
      : store_(std::move(store)), broadcaster_(std::move(broadcaster)) {}

  // Shows the message unless its sender's visibility switch is off
  // (skipped, no store call). A keyed request already shown in that
  // conversation is already projected, storing and sending nothing.
  // Otherwise the row is inserted (the store announces "message.stream"),
  // and a teammate's message is then published as "team.teammateMessage".
  // Store failures come back unchanged; a failed insert sends nothing.
  base::Task<TeamResult<ProjectedTeamMessage>> project(TeamProjectionRequest request) const;

  // The conversation row of a request: id and msg_id `message_id`, type
  // "text", status "finish", the request's hidden flag. A teammate's
  // message is "left" with content {"content", "sender_backend",
  // "sender_conversation_id", "sender_name", "teammate_message": true}
  // (absent sender fields null); the user's is "right" with {"content"},
  // notes stripped when asked. Content is compact JSON, keys ascending.
  static db::models::MessageRow build_message_row(const TeamProjectionRequest& request,
                                                  std::string message_id, std::int64_t created_at);

 private:
  std::shared_ptr<TeamProjectionMessageStore> store_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
};

// The dedupe key of one mailbox message shown in one conversation:
// "team:{team_id}:mailbox:{message_id}:conversation:{conversation_id}".
std::string teammate_dedupe_key(std::string_view team_id, std::string_view mailbox_message_id,
                                std::string_view conversation_id);

// `text` without its system notes, for showing the user's own words back.
// A note starts with the exact marker "[SYSTEM NOTE:" and ends with the
// first "]" after it, both removed; a marker never closed stays as it is.
// When the text kept so far ends with a line feed, one line feed right
// after a removed note goes too, so a note on a line of its own leaves no
// blank line. The result is trimmed of Unicode white space.
std::string strip_system_notes(std::string_view text);

}  // namespace quroui::team
