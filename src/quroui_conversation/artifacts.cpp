#include "quroui_conversation/artifacts.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace quroui::conversation {

namespace {

// The job id of a legacy payload. Old writers used either spelling; a
// present snake_case key decides even when its value is not a string.
std::optional<std::string> legacy_cron_job_id(const base::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("cron_job_id");
  if (it == payload.end()) it = payload.find("cronJobId");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ConversationResult<api_types::ConversationArtifactResponse> legacy_cron_trigger_to_artifact(
    db::models::MessageRow row) {
  auto parsed = base::parse_json(row.content);
  if (!parsed) {
    return std::unexpected(ConversationError::internal(
        fmt::format("Invalid legacy cron trigger payload JSON: {}", parsed.error().message)));
  }
  api_types::ConversationArtifactResponse artifact;
  artifact.id = fmt::format("{}{}", kLegacyCronTriggerPrefix, row.id);
  artifact.conversation_id = std::move(row.conversation_id);
  artifact.cron_job_id = legacy_cron_job_id(parsed->value);
  artifact.kind = api_types::ConversationArtifactKind::CronTrigger;
  artifact.status = api_types::ConversationArtifactStatus::Active;
  artifact.payload = std::move(parsed->value);
  artifact.created_at = row.created_at;
  artifact.updated_at = row.created_at;
  return artifact;
}

void sort_artifacts(std::vector<api_types::ConversationArtifactResponse>& artifacts) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values and puts a prefix first.
  std::ranges::stable_sort(artifacts, [](const auto& a, const auto& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
}

}  // namespace quroui::conversation
