// The payload records of the agent stream events: what goes into the `data`
// part of each event, field by field, with the JSON names and presence rules
// every consumer (the stream relay, stream persistence, the UI) relies on.
//
// Payloads are only built by their producers (the ACP translation, the engine
// sinks, the turn sender) and written; nothing reads them back from JSON.
// Writing as text keeps the declared field order (stream persistence stores
// that form); `base::to_value` gives a value whose keys are in ascending order.
//
// Presence: a field declared `optional(...)` is left out when it has no value;
// one declared with `base::kNullIfAbsent` is always written, as null when it
// has no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "quroui_common/types.h"

namespace quroui::ai_agent::events {

// --- enumerations ------------------------------------------------------------

// The flavour of a tip shown in the conversation.
enum class TipType { Error, Info, Success, Warning };
constexpr auto json_enum(base::Tag<TipType>) {
  using E = TipType;
  return base::enumeration<E>(
      "TipType",
      {{E::Error, "error"}, {E::Info, "info"}, {E::Success, "success"}, {E::Warning, "warning"}});
}

// The state of an engine tool call (tool_call and tool_group events). Not the
// same enumeration as AcpToolCallStatus; the two are never converted.
enum class ToolCallStatus { Running, Completed, Error };
constexpr auto json_enum(base::Tag<ToolCallStatus>) {
  using E = ToolCallStatus;
  return base::enumeration<E>(
      "ToolCallStatus",
      {{E::Running, "running"}, {E::Completed, "completed"}, {E::Error, "error"}});
}
// The enumerator name ("Running", "Completed", "Error"), for diagnostics.
std::string_view debug_name(ToolCallStatus value);

// The state of a tool call as an ACP agent reports it; same values, in the
// same order, as the protocol's tool-call status.
enum class AcpToolCallStatus { Pending, InProgress, Completed, Failed };
constexpr auto json_enum(base::Tag<AcpToolCallStatus>) {
  using E = AcpToolCallStatus;
  return base::enumeration<E>("AcpToolCallStatus", {{E::Pending, "pending"},
                                                    {E::InProgress, "in_progress"},
                                                    {E::Completed, "completed"},
                                                    {E::Failed, "failed"}});
}

// The coarse kind of an ACP tool call; the protocol's finer kinds fold into
// these three (see translate.h).
enum class AcpToolCallKind { Read, Edit, Execute };
constexpr auto json_enum(base::Tag<AcpToolCallKind>) {
  using E = AcpToolCallKind;
  return base::enumeration<E>("AcpToolCallKind",
                              {{E::Read, "read"}, {E::Edit, "edit"}, {E::Execute, "execute"}});
}

// Whether an acp_tool_call event announces a call or updates one.
enum class AcpToolCallSessionUpdateKind { ToolCall, ToolCallUpdate };
constexpr auto json_enum(base::Tag<AcpToolCallSessionUpdateKind>) {
  using E = AcpToolCallSessionUpdateKind;
  return base::enumeration<E>(
      "AcpToolCallSessionUpdateKind",
      {{E::ToolCall, "tool_call"}, {E::ToolCallUpdate, "tool_call_update"}});
}

// The type of a text block inside tool-call content (text only).
enum class AcpToolCallTextBlockType { Text };
constexpr auto json_enum(base::Tag<AcpToolCallTextBlockType>) {
  using E = AcpToolCallTextBlockType;
  return base::enumeration<E>("AcpToolCallTextBlockType", {{E::Text, "text"}});
}

// The kind of a permission option; same values, in the same order, as the
// protocol's permission-option kind.
enum class AcpPermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
constexpr auto json_enum(base::Tag<AcpPermissionOptionKind>) {
  using E = AcpPermissionOptionKind;
  return base::enumeration<E>("AcpPermissionOptionKind", {{E::AllowOnce, "allow_once"},
                                                          {E::AllowAlways, "allow_always"},
                                                          {E::RejectOnce, "reject_once"},
                                                          {E::RejectAlways, "reject_always"}});
}

// --- engine payloads -----------------------------------------------------------

// Payload of tips: a notice shown in the conversation.
struct TipsEventData {
  std::string content;
  TipType type = TipType::Info;
  std::optional<std::string> code;
  std::optional<base::Json> params;

  friend bool operator==(const TipsEventData&, const TipsEventData&) = default;
};
constexpr auto json_record(base::Tag<TipsEventData>) {
  using R = TipsEventData;
  return base::record<R>("TipsEventData", base::field("content", &R::content),
                         base::field("type", &R::type), base::optional("code", &R::code),
                         base::optional("params", &R::params));
}

// Payload of tool_call: one engine tool call. Also stored as JSON text by
// stream persistence, in this field order.
struct ToolCallEventData {
  std::string call_id;
  std::string name;
  base::Json args;
  ToolCallStatus status = ToolCallStatus::Running;
  std::optional<base::Json> input;
  std::optional<std::string> output;
  std::optional<std::string> description;

  friend bool operator==(const ToolCallEventData&, const ToolCallEventData&) = default;
};
constexpr auto json_record(base::Tag<ToolCallEventData>) {
  using R = ToolCallEventData;
  return base::record<R>("ToolCallEventData", base::field("call_id", &R::call_id),
                         base::field("name", &R::name), base::field("args", &R::args),
                         base::field("status", &R::status), base::optional("input", &R::input),
                         base::optional("output", &R::output),
                         base::optional("description", &R::description));
}

// One element of the tool_group array. Unlike ToolCallEventData, a missing
// description is written as null.
struct ToolGroupEntry {
  std::string call_id;
  std::string name;
  ToolCallStatus status = ToolCallStatus::Running;
  std::optional<std::string> description;

  friend bool operator==(const ToolGroupEntry&, const ToolGroupEntry&) = default;
};
constexpr auto json_record(base::Tag<ToolGroupEntry>) {
  using R = ToolGroupEntry;
  return base::record<R>("ToolGroupEntry", base::field("call_id", &R::call_id),
                         base::field("name", &R::name), base::field("status", &R::status),
                         base::optional("description", &R::description, base::kNullIfAbsent));
}

// Payload of plan: the agent's plan, each entry as the protocol writes it.
struct PlanEventData {
  std::optional<std::string> session_id;
  std::vector<base::Json> entries;

  friend bool operator==(const PlanEventData&, const PlanEventData&) = default;
};
constexpr auto json_record(base::Tag<PlanEventData>) {
  using R = PlanEventData;
  return base::record<R>("PlanEventData",
                         base::optional("session_id", &R::session_id, base::kNullIfAbsent),
                         base::field("entries", &R::entries));
}

// Payload of thinking: a fragment of the agent's reasoning. Unknown fields are
// written as null.
struct ThinkingEventData {
  std::string content;
  std::optional<std::string> subject;
  std::optional<std::uint64_t> duration;
  std::optional<std::string> status;

  friend bool operator==(const ThinkingEventData&, const ThinkingEventData&) = default;
};
constexpr auto json_record(base::Tag<ThinkingEventData>) {
  using R = ThinkingEventData;
  return base::record<R>("ThinkingEventData", base::field("content", &R::content),
                         base::optional("subject", &R::subject, base::kNullIfAbsent),
                         base::optional("duration", &R::duration, base::kNullIfAbsent),
                         base::optional("status", &R::status, base::kNullIfAbsent));
}

// Payload of agent_status.
struct AgentStatusEventData {
  std::string backend;
  std::string status;
  std::optional<std::string> agent_name;
  std::optional<std::string> session_id;

  friend bool operator==(const AgentStatusEventData&, const AgentStatusEventData&) = default;
};
constexpr auto json_record(base::Tag<AgentStatusEventData>) {
  using R = AgentStatusEventData;
  return base::record<R>("AgentStatusEventData", base::field("backend", &R::backend),
                         base::field("status", &R::status),
                         base::optional("agent_name", &R::agent_name, base::kNullIfAbsent),
                         base::optional("session_id", &R::session_id, base::kNullIfAbsent));
}

// Payload of cron_trigger: a scheduled job started this turn.
struct CronTriggerEventData {
  std::string cron_job_id;
  std::string cron_job_name;
  std::int64_t triggered_at = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const CronTriggerEventData&, const CronTriggerEventData&) = default;
};
constexpr auto json_record(base::Tag<CronTriggerEventData>) {
  using R = CronTriggerEventData;
  return base::record<R>("CronTriggerEventData", base::field("cron_job_id", &R::cron_job_id),
                         base::field("cron_job_name", &R::cron_job_name),
                         base::field("triggered_at", &R::triggered_at));
}

// Payload of skill_suggest.
struct SkillSuggestEventData {
  std::optional<std::string> cron_job_id;
  std::string name;
  std::string description;
  std::optional<std::string> skill_content;

  friend bool operator==(const SkillSuggestEventData&, const SkillSuggestEventData&) = default;
};
constexpr auto json_record(base::Tag<SkillSuggestEventData>) {
  using R = SkillSuggestEventData;
  return base::record<R>("SkillSuggestEventData",
                         base::optional("cron_job_id", &R::cron_job_id, base::kNullIfAbsent),
                         base::field("name", &R::name), base::field("description", &R::description),
                         base::optional("skill_content", &R::skill_content, base::kNullIfAbsent));
}

// --- ACP tool calls ------------------------------------------------------------

// A text block inside tool-call content.
struct AcpToolCallTextBlock {
  AcpToolCallTextBlockType type = AcpToolCallTextBlockType::Text;
  std::string text;

  friend bool operator==(const AcpToolCallTextBlock&, const AcpToolCallTextBlock&) = default;
};
constexpr auto json_record(base::Tag<AcpToolCallTextBlock>) {
  using R = AcpToolCallTextBlock;
  return base::record<R>("AcpToolCallTextBlock", base::field("type", &R::type),
                         base::field("text", &R::text));
}

// The text form of a content item: {"type":"content","content":{...}}.
struct AcpToolCallTextContent {
  AcpToolCallTextBlock content;

  friend bool operator==(const AcpToolCallTextContent&, const AcpToolCallTextContent&) = default;
};
constexpr auto json_record(base::Tag<AcpToolCallTextContent>) {
  using R = AcpToolCallTextContent;
  return base::record<R>("Content", base::field("content", &R::content));
}

// The file-diff form of a content item; `old_text` is absent for a new file.
struct AcpToolCallDiff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;

  friend bool operator==(const AcpToolCallDiff&, const AcpToolCallDiff&) = default;
};
constexpr auto json_record(base::Tag<AcpToolCallDiff>) {
  using R = AcpToolCallDiff;
  return base::record<R>("Diff", base::field("path", &R::path),
                         base::optional("old_text", &R::old_text),
                         base::field("new_text", &R::new_text));
}

// One item of a tool call's content, told apart by its "type" key.
struct AcpToolCallContentItem : std::variant<AcpToolCallTextContent, AcpToolCallDiff> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<AcpToolCallContentItem>) {
  return base::tagged_union<AcpToolCallContentItem>(
      "AcpToolCallContentItem", "type", base::alternative<AcpToolCallTextContent>("content"),
      base::alternative<AcpToolCallDiff>("diff"));
}

// A file a tool call touches (the protocol's line number is not carried).
struct AcpToolCallLocationItem {
  std::string path;

  friend bool operator==(const AcpToolCallLocationItem&, const AcpToolCallLocationItem&) = default;
};
constexpr auto json_record(base::Tag<AcpToolCallLocationItem>) {
  using R = AcpToolCallLocationItem;
  return base::record<R>("AcpToolCallLocationItem", base::field("path", &R::path));
}

// What an ACP tool call update and the tool call of a permission request
// both carry. Their records name the raw members differently.
struct AcpToolCallFields {
  std::string tool_call_id;
  std::optional<AcpToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<AcpToolCallKind> kind;
  std::optional<base::Json> raw_input;
  std::optional<base::Json> raw_output;
  std::optional<std::vector<AcpToolCallContentItem>> content;
  std::optional<std::vector<AcpToolCallLocationItem>> locations;

  friend bool operator==(const AcpToolCallFields&, const AcpToolCallFields&) = default;
};

// The announcement or update of an ACP tool call. The mixed camelCase and
// snake_case keys are what the UI reads.
struct AcpToolCallUpdateData : AcpToolCallFields {
  AcpToolCallSessionUpdateKind session_update = AcpToolCallSessionUpdateKind::ToolCall;

  friend bool operator==(const AcpToolCallUpdateData&, const AcpToolCallUpdateData&) = default;
};
constexpr auto json_record(base::Tag<AcpToolCallUpdateData>) {
  using R = AcpToolCallUpdateData;
  return base::record<R>(
      "AcpToolCallUpdateData", base::field("sessionUpdate", &R::session_update),
      base::field("tool_call_id", &R::tool_call_id), base::optional("status", &R::status),
      base::optional("title", &R::title), base::optional("kind", &R::kind),
      base::optional("rawInput", &R::raw_input), base::optional("rawOutput", &R::raw_output),
      base::optional("content", &R::content), base::optional("locations", &R::locations));
}

// Payload of acp_tool_call.
struct AcpToolCallEventData {
  std::string session_id;  // the ACP session id
  AcpToolCallUpdateData update;
  std::optional<base::Json> meta;  // the agent's `_meta` object

  friend bool operator==(const AcpToolCallEventData&, const AcpToolCallEventData&) = default;
};
constexpr auto json_record(base::Tag<AcpToolCallEventData>) {
  using R = AcpToolCallEventData;
  return base::record<R>("AcpToolCallEventData", base::field("session_id", &R::session_id),
                         base::field("update", &R::update), base::optional("_meta", &R::meta));
}

// --- ACP permission requests ---------------------------------------------------

// The tool call a permission request is about. Its raw keys are snake_case
// (`raw_input`), unlike AcpToolCallUpdateData's `rawInput`.
struct AcpPermissionToolCall : AcpToolCallFields {
  std::optional<base::Json> meta;

  friend bool operator==(const AcpPermissionToolCall&, const AcpPermissionToolCall&) = default;
};
constexpr auto json_record(base::Tag<AcpPermissionToolCall>) {
  using R = AcpPermissionToolCall;
  return base::record<R>(
      "AcpPermissionToolCall", base::field("tool_call_id", &R::tool_call_id),
      base::optional("status", &R::status), base::optional("title", &R::title),
      base::optional("kind", &R::kind), base::optional("raw_input", &R::raw_input),
      base::optional("raw_output", &R::raw_output), base::optional("content", &R::content),
      base::optional("locations", &R::locations), base::optional("_meta", &R::meta));
}

// One answer the agent offers for a permission request.
struct AcpPermissionOptionData {
  std::string option_id;
  std::string name;
  AcpPermissionOptionKind kind = AcpPermissionOptionKind::AllowOnce;
  std::optional<base::Json> meta;

  friend bool operator==(const AcpPermissionOptionData&, const AcpPermissionOptionData&) = default;
};
constexpr auto json_record(base::Tag<AcpPermissionOptionData>) {
  using R = AcpPermissionOptionData;
  return base::record<R>("AcpPermissionOptionData", base::field("option_id", &R::option_id),
                         base::field("name", &R::name), base::field("kind", &R::kind),
                         base::optional("_meta", &R::meta));
}

// A permission request of an ACP agent, as the permission router receives it.
struct AcpPermissionRequestData {
  std::string session_id;  // the ACP session id
  AcpPermissionToolCall tool_call;
  std::vector<AcpPermissionOptionData> options;
  std::optional<base::Json> meta;

  // The question put to the user while the request waits: id and call id are
  // the tool call id; the description is the raw input's "description" text
  // when it has one, else the raw input as compact JSON, else empty; the
  // command type follows the tool call's kind; each option answers with its
  // option id as a JSON string. `action` is never set.
  common::Confirmation to_confirmation() const;

  friend bool operator==(const AcpPermissionRequestData&,
                         const AcpPermissionRequestData&) = default;
};
constexpr auto json_record(base::Tag<AcpPermissionRequestData>) {
  using R = AcpPermissionRequestData;
  return base::record<R>("AcpPermissionRequestData", base::field("session_id", &R::session_id),
                         base::field("tool_call", &R::tool_call),
                         base::field("options", &R::options), base::optional("_meta", &R::meta));
}

// Payload of acp_permission: either the request itself or the confirmation
// the user is asked. Written as the form it holds, with no tag of its own.
struct AcpPermissionEventData : std::variant<AcpPermissionRequestData, common::Confirmation> {
  using variant::variant;
};

}  // namespace quroui::ai_agent::events

namespace base {

// The untagged form of AcpPermissionEventData (write only: payloads are never
// read back).
template <>
struct Codec<quroui::ai_agent::events::AcpPermissionEventData> {
  using Data = quroui::ai_agent::events::AcpPermissionEventData;
  template <class W>
  static void write(const Data& data, W& w) {
    std::visit([&](const auto& form) { Codec<std::decay_t<decltype(form)>>::write(form, w); },
               static_cast<const Data::variant&>(data));
  }
  static std::string expecting() { return "untagged enum AcpPermissionEventData"; }
};

}  // namespace base
