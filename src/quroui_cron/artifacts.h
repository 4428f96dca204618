// The conversation artifacts jobs leave behind: a trigger note for every
// run and the agent's skill suggestion. These functions only build rows
// and announce them ("conversation.artifact"); storing a row is the
// caller's job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quroui_cron/error.h"
#include "quroui_cron/types.h"
#include "quroui_db/models/conversation_artifact.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::cron {

// Kind "cron_trigger", status "active", a fresh id per call (so two runs
// never overwrite each other's note), payload {"cron_job_id",
// "cron_job_name", "triggered_at"}; both stamps are the trigger time.
db::models::ConversationArtifactRow build_cron_trigger_artifact(std::string_view conversation_id,
                                                                const CronJob& job,
                                                                std::int64_t triggered_at_ms);

// Kind "skill_suggest", status "pending", id "{conversation}:skill_suggest:
// {job}" so a conversation holds at most one suggestion per job; payload
// {"cron_job_id", "name", "description", "skillContent"}.
db::models::ConversationArtifactRow build_skill_suggest_artifact(
    std::string_view conversation_id, std::string_view job_id, std::string_view name,
    std::string_view description, std::string_view content, std::int64_t now_ms);

// Sends the row as "conversation.artifact" (payload as a JSON value). A
// stored row whose kind, status or payload does not read is not sent:
// Scheduler "invalid artifact enum value '{text}': {reason}" or "invalid
// artifact payload JSON: {reason}".
CronResult<void> broadcast_artifact(const std::shared_ptr<realtime::EventBroadcaster>& broadcaster,
                                    const db::models::ConversationArtifactRow& row);

}  // namespace quroui::cron
