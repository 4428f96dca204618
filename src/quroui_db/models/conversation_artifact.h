// Row of `conversation_artifacts`: a scheduled-job trigger or skill
// suggestion shown in a conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

struct ConversationArtifactRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> cron_job_id;
  std::string kind;
  std::string status;
  std::string payload;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const ConversationArtifactRow&, const ConversationArtifactRow&) = default;
};
constexpr auto sql_row(base::Tag<ConversationArtifactRow>) {
  using R = ConversationArtifactRow;
  return row<R>(column("id", &R::id), column("conversation_id", &R::conversation_id),
                column("cron_job_id", &R::cron_job_id), column("kind", &R::kind),
                column("status", &R::status), column("payload", &R::payload),
                column("created_at", &R::created_at), column("updated_at", &R::updated_at));
}

}  // namespace quroui::db::models
