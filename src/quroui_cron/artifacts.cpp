#include "quroui_cron/artifacts.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/record.h"
#include "quroui_api_types/conversation.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/id.h"

namespace quroui::cron {

namespace {

CronError cron_artifact_error(std::string text) {
  return CronError::make(CronError::Kind::Scheduler, std::move(text));
}

template <base::JsonEnum E>
CronResult<E> cron_artifact_enum(std::string_view text) {
  if (auto value = base::from_wire_name<E>(text)) return *value;
  return std::unexpected(cron_artifact_error(fmt::format(
      "invalid artifact enum value '{}': {}", text, base::unknown_enum_variant<E>(text))));
}

}  // namespace

db::models::ConversationArtifactRow build_cron_trigger_artifact(std::string_view conversation_id,
                                                                const CronJob& job,
                                                                std::int64_t triggered_at_ms) {
  // Written key by key so the stored text keeps the documented key order.
  std::string payload;
  base::TextWriter out(payload);
  out.begin_object();
  out.key("cron_job_id");
  out.string(job.id);
  out.key("cron_job_name");
  out.string(job.name);
  out.key("triggered_at");
  out.integer(triggered_at_ms);
  out.end_object();
  return db::models::ConversationArtifactRow{
      .id = fmt::format("{}:cron_trigger:{}", conversation_id, common::generate_id()),
      .conversation_id = std::string(conversation_id),
      .cron_job_id = job.id,
      .kind = "cron_trigger",
      .status = "active",
      .payload = std::move(payload),
      .created_at = triggered_at_ms,
      .updated_at = triggered_at_ms,
  };
}

db::models::ConversationArtifactRow build_skill_suggest_artifact(
    std::string_view conversation_id, std::string_view job_id, std::string_view name,
    std::string_view description, std::string_view content, std::int64_t now_ms) {
  std::string payload;
  base::TextWriter out(payload);
  out.begin_object();
  out.key("cron_job_id");
  out.string(job_id);
  out.key("name");
  out.string(name);
  out.key("description");
  out.string(description);
  out.key("skillContent");
  out.string(content);
  out.end_object();
  return db::models::ConversationArtifactRow{
      .id = fmt::format("{}:skill_suggest:{}", conversation_id, job_id),
      .conversation_id = std::string(conversation_id),
      .cron_job_id = std::string(job_id),
      .kind = "skill_suggest",
      .status = "pending",
      .payload = std::move(payload),
      .created_at = now_ms,
      .updated_at = now_ms,
  };
}

CronResult<void> broadcast_artifact(const std::shared_ptr<realtime::EventBroadcaster>& broadcaster,
                                    const db::models::ConversationArtifactRow& row) {
  auto kind = cron_artifact_enum<api_types::ConversationArtifactKind>(row.kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto status = cron_artifact_enum<api_types::ConversationArtifactStatus>(row.status);
  if (!status) return std::unexpected(std::move(status.error()));
  auto payload = base::parse_json(row.payload);
  if (!payload) {
    return std::unexpected(cron_artifact_error(
        fmt::format("invalid artifact payload JSON: {}", payload.error().message)));
  }
  api_types::ConversationArtifactResponse artifact{
      .id = row.id,
      .conversation_id = row.conversation_id,
      .cron_job_id = row.cron_job_id,
      .kind = *kind,
      .status = *status,
      .payload = std::move(payload->value),
      .created_at = row.created_at,
      .updated_at = row.updated_at,
  };
  if (broadcaster) {
    broadcaster->broadcast(api_types::make_event("conversation.artifact", artifact));
  }
  return {};
}

}  // namespace quroui::cron
