// Bodies and answers of the conversation routes: create, clone and update a
// conversation, send a message, cancel a turn and change an artifact's
// status; and the conversation, message, search-hit, artifact, runtime and
// MCP-status records every conversation, scheduled-job and team answer shows.
// The query-string records of the same routes are in conversation_query.h.
//
// Request bodies: a field marked "defaulted" may also be left out at the end
// of the array form; a plain optional field may not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_common/enums.h"
#include "quroui_common/types.h"

namespace quroui::api_types {

// ---------------------------------------------------------------------------
// Request bodies.

// Per-conversation replacements of a preset assistant's defaults. An absent
// list keeps the assistant's default; an empty list selects nothing.
struct AssistantConversationOverridesRequest {
  std::optional<std::string> model;
  std::optional<std::string> permission;
  std::optional<std::vector<std::string>> skill_ids;
  std::optional<std::vector<std::string>> disabled_builtin_skill_ids;
  std::optional<std::vector<std::string>> mcp_ids;
};
constexpr auto json_record(base::Tag<AssistantConversationOverridesRequest>) {
  using R = AssistantConversationOverridesRequest;
  return base::record<R>(
      "AssistantConversationOverridesRequest", base::with_default("model", &R::model),
      base::with_default("permission", &R::permission),
      base::with_default("skill_ids", &R::skill_ids),
      base::with_default("disabled_builtin_skill_ids", &R::disabled_builtin_skill_ids),
      base::with_default("mcp_ids", &R::mcp_ids));
}

// The preset assistant a new conversation starts from.
struct AssistantConversationRequest {
  std::string id;
  std::optional<std::string> locale;
  std::optional<AssistantConversationOverridesRequest> conversation_overrides;
};
constexpr auto json_record(base::Tag<AssistantConversationRequest>) {
  using R = AssistantConversationRequest;
  return base::record<R>("AssistantConversationRequest", base::field("id", &R::id),
                         base::with_default("locale", &R::locale),
                         base::with_default("conversation_overrides", &R::conversation_overrides));
}

// POST /api/conversations. `extra` is required but may be null; the keys
// agents read from it are those of agent_build_extra.h and team.h. Other
// subsystems build this value in code too (required fields set).
struct CreateConversationRequest {
  common::AgentType type = common::AgentType::Acp;
  std::optional<std::string> name;
  std::optional<common::ProviderWithModel> model;
  std::optional<AssistantConversationRequest> assistant;
  std::optional<common::ConversationSource> source;
  std::optional<std::string> channel_chat_id;
  base::Json extra;
};
constexpr auto json_record(base::Tag<CreateConversationRequest>) {
  using R = CreateConversationRequest;
  return base::record<R>(
      "CreateConversationRequest", base::field("type", &R::type), base::optional("name", &R::name),
      base::optional("model", &R::model), base::optional("assistant", &R::assistant),
      base::optional("source", &R::source), base::optional("channel_chat_id", &R::channel_chat_id),
      base::field("extra", &R::extra));
}

// POST /api/conversations/clone: the creation request of the new conversation.
struct CloneConversationRequest {
  CreateConversationRequest conversation;
};
constexpr auto json_record(base::Tag<CloneConversationRequest>) {
  using R = CloneConversationRequest;
  return base::record<R>("CloneConversationRequest", base::field("conversation", &R::conversation));
}

// PATCH /api/conversations/{id}. An absent (or null) field leaves that value
// unchanged, so `extra` cannot be set to null through this record.
struct UpdateConversationRequest {
  std::optional<std::string> name;
  std::optional<bool> pinned;
  std::optional<common::ProviderWithModel> model;
  std::optional<base::Json> extra;
};
constexpr auto json_record(base::Tag<UpdateConversationRequest>) {
  using R = UpdateConversationRequest;
  return base::record<R>("UpdateConversationRequest", base::optional("name", &R::name),
                         base::optional("pinned", &R::pinned), base::optional("model", &R::model),
                         base::optional("extra", &R::extra));
}

// POST /api/conversations/{id}/messages: one user message.
struct SendMessageRequest {
  std::string content;
  std::vector<std::string> files;
  std::vector<std::string> inject_skills;
  bool hidden = false;
};
constexpr auto json_record(base::Tag<SendMessageRequest>) {
  using R = SendMessageRequest;
  return base::record<R>("SendMessageRequest", base::field("content", &R::content),
                         base::with_default("files", &R::files),
                         base::with_default("inject_skills", &R::inject_skills),
                         base::with_default("hidden", &R::hidden));
}

// POST /api/conversations/{id}/cancel.
struct CancelConversationRequest {
  std::string turn_id;
};
constexpr auto json_record(base::Tag<CancelConversationRequest>) {
  using R = CancelConversationRequest;
  return base::record<R>("CancelConversationRequest", base::field("turn_id", &R::turn_id));
}

// ---------------------------------------------------------------------------
// Enumerations.

enum class ConversationArtifactKind { CronTrigger, SkillSuggest };
constexpr auto json_enum(base::Tag<ConversationArtifactKind>) {
  using E = ConversationArtifactKind;
  return base::enumeration<E>("ConversationArtifactKind", {{E::CronTrigger, "cron_trigger"},
                                                           {E::SkillSuggest, "skill_suggest"}});
}

enum class ConversationArtifactStatus { Active, Pending, Dismissed, Saved };
constexpr auto json_enum(base::Tag<ConversationArtifactStatus>) {
  using E = ConversationArtifactStatus;
  return base::enumeration<E>("ConversationArtifactStatus", {{E::Active, "active"},
                                                             {E::Pending, "pending"},
                                                             {E::Dismissed, "dismissed"},
                                                             {E::Saved, "saved"}});
}

enum class ConversationRuntimeStateKind {
  Idle,
  Starting,
  Running,
  Cancelling,
  WaitingConfirmation
};
constexpr auto json_enum(base::Tag<ConversationRuntimeStateKind>) {
  using E = ConversationRuntimeStateKind;
  return base::enumeration<E>("ConversationRuntimeStateKind",
                              {{E::Idle, "idle"},
                               {E::Starting, "starting"},
                               {E::Running, "running"},
                               {E::Cancelling, "cancelling"},
                               {E::WaitingConfirmation, "waiting_confirmation"}});
}

enum class ConversationMcpStatusKind { Loaded, Failed, Unsupported };
constexpr auto json_enum(base::Tag<ConversationMcpStatusKind>) {
  using E = ConversationMcpStatusKind;
  return base::enumeration<E>(
      "ConversationMcpStatusKind",
      {{E::Loaded, "loaded"}, {E::Failed, "failed"}, {E::Unsupported, "unsupported"}});
}

// PATCH /api/conversations/{id}/artifacts/{artifactId}: the new status.
struct UpdateConversationArtifactRequest {
  ConversationArtifactStatus status = ConversationArtifactStatus::Active;
};
constexpr auto json_record(base::Tag<UpdateConversationArtifactRequest>) {
  using R = UpdateConversationArtifactRequest;
  return base::record<R>("UpdateConversationArtifactRequest", base::field("status", &R::status));
}

// ---------------------------------------------------------------------------
// Answers. Written straight into a body they keep the declared key order;
// turned into a JSON value (stored in `extra`, event payloads) their keys are
// sorted.

// The live state of a conversation's agent and turn (also under `runtime` of
// the `turn.completed` event).
struct ConversationRuntimeSummary {
  ConversationRuntimeStateKind state = ConversationRuntimeStateKind::Idle;
  bool can_send_message = false;
  bool has_task = false;
  std::optional<common::ConversationStatus> task_status;
  bool is_processing = false;
  std::uint64_t pending_confirmations = 0;
  std::optional<std::string> turn_id;

  friend bool operator==(const ConversationRuntimeSummary&,
                         const ConversationRuntimeSummary&) = default;
};
constexpr auto json_record(base::Tag<ConversationRuntimeSummary>) {
  using R = ConversationRuntimeSummary;
  return base::record<R>("ConversationRuntimeSummary", base::field("state", &R::state),
                         base::field("can_send_message", &R::can_send_message),
                         base::field("has_task", &R::has_task),
                         base::optional("task_status", &R::task_status, base::kNullIfAbsent),
                         base::field("is_processing", &R::is_processing),
                         base::field("pending_confirmations", &R::pending_confirmations),
                         base::optional("turn_id", &R::turn_id, base::kNullIfAbsent));
}

// One conversation as the API shows it. `extra` is written unchanged, null
// included.
struct ConversationResponse {
  std::string id;
  std::string name;
  common::AgentType type = common::AgentType::Acp;
  std::optional<common::ProviderWithModel> model;
  common::ConversationStatus status = common::ConversationStatus::Pending;
  std::optional<ConversationRuntimeSummary> runtime;
  std::optional<common::ConversationSource> source;
  bool pinned = false;
  std::optional<std::int64_t> pinned_at;
  std::optional<std::string> channel_chat_id;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  base::Json extra;
};
constexpr auto json_record(base::Tag<ConversationResponse>) {
  using R = ConversationResponse;
  return base::record<R>(
      "ConversationResponse", base::field("id", &R::id), base::field("name", &R::name),
      base::field("type", &R::type), base::optional("model", &R::model),
      base::field("status", &R::status), base::optional("runtime", &R::runtime),
      base::optional("source", &R::source), base::field("pinned", &R::pinned),
      base::optional("pinned_at", &R::pinned_at),
      base::optional("channel_chat_id", &R::channel_chat_id),
      base::field("created_at", &R::created_at), base::field("modified_at", &R::modified_at),
      base::field("extra", &R::extra));
}

// One stored message; its key set never changes (absent values are null).
struct MessageResponse {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;
  common::MessageType type = common::MessageType::Text;
  base::Json content;
  std::optional<common::MessagePosition> position;
  std::optional<common::MessageStatus> status;
  bool hidden = false;
  std::int64_t created_at = 0;
};
constexpr auto json_record(base::Tag<MessageResponse>) {
  using R = MessageResponse;
  return base::record<R>("MessageResponse", base::field("id", &R::id),
                         base::field("conversation_id", &R::conversation_id),
                         base::optional("msg_id", &R::msg_id, base::kNullIfAbsent),
                         base::field("type", &R::type), base::field("content", &R::content),
                         base::optional("position", &R::position, base::kNullIfAbsent),
                         base::optional("status", &R::status, base::kNullIfAbsent),
                         base::field("hidden", &R::hidden),
                         base::field("created_at", &R::created_at));
}

// One hit of the message search. `message_type` is the stored text of the
// message's type.
struct MessageSearchItem {
  std::string message_id;
  std::string message_type;
  std::int64_t message_created_at = 0;
  std::string preview_text;
  ConversationResponse conversation;
};
constexpr auto json_record(base::Tag<MessageSearchItem>) {
  using R = MessageSearchItem;
  return base::record<R>("MessageSearchItem", base::field("message_id", &R::message_id),
                         base::field("message_type", &R::message_type),
                         base::field("message_created_at", &R::message_created_at),
                         base::field("preview_text", &R::preview_text),
                         base::field("conversation", &R::conversation));
}

// One artifact attached to a conversation (also the payload of the
// `conversation.artifact` event).
struct ConversationArtifactResponse {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> cron_job_id;
  ConversationArtifactKind kind = ConversationArtifactKind::CronTrigger;
  ConversationArtifactStatus status = ConversationArtifactStatus::Active;
  base::Json payload;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
constexpr auto json_record(base::Tag<ConversationArtifactResponse>) {
  using R = ConversationArtifactResponse;
  return base::record<R>("ConversationArtifactResponse", base::field("id", &R::id),
                         base::field("conversation_id", &R::conversation_id),
                         base::optional("cron_job_id", &R::cron_job_id, base::kNullIfAbsent),
                         base::field("kind", &R::kind), base::field("status", &R::status),
                         base::field("payload", &R::payload),
                         base::field("created_at", &R::created_at),
                         base::field("updated_at", &R::updated_at));
}

// The outcome of attaching one MCP server to a new conversation; creation
// stores the list under `mcp_statuses` in the conversation's `extra`.
struct ConversationMcpStatus {
  std::string id;
  std::string name;
  ConversationMcpStatusKind status = ConversationMcpStatusKind::Loaded;
  std::optional<std::string> reason;

  friend bool operator==(const ConversationMcpStatus&, const ConversationMcpStatus&) = default;
};
constexpr auto json_record(base::Tag<ConversationMcpStatus>) {
  using R = ConversationMcpStatus;
  return base::record<R>("ConversationMcpStatus", base::field("id", &R::id),
                         base::field("name", &R::name), base::field("status", &R::status),
                         base::optional("reason", &R::reason));
}

// The answer to a sent message.
struct SendMessageResponse {
  std::string msg_id;
  std::string turn_id;
  ConversationRuntimeSummary runtime;
};
constexpr auto json_record(base::Tag<SendMessageResponse>) {
  using R = SendMessageResponse;
  return base::record<R>("SendMessageResponse", base::field("msg_id", &R::msg_id),
                         base::field("turn_id", &R::turn_id), base::field("runtime", &R::runtime));
}

// The answer to a cancel request.
struct CancelConversationResponse {
  ConversationRuntimeSummary runtime;
};
constexpr auto json_record(base::Tag<CancelConversationResponse>) {
  using R = CancelConversationResponse;
  return base::record<R>("CancelConversationResponse", base::field("runtime", &R::runtime));
}

// GET /api/conversations/{id}/approvals/check.
struct ApprovalCheckResponse {
  bool approved = false;
};
constexpr auto json_record(base::Tag<ApprovalCheckResponse>) {
  using R = ApprovalCheckResponse;
  return base::record<R>("ApprovalCheckResponse", base::field("approved", &R::approved));
}

// GET /api/conversations/active-count.
struct ActiveConversationCountResponse {
  std::uint64_t count = 0;
};
constexpr auto json_record(base::Tag<ActiveConversationCountResponse>) {
  using R = ActiveConversationCountResponse;
  return base::record<R>("ActiveConversationCountResponse", base::field("count", &R::count));
}

}  // namespace quroui::api_types
