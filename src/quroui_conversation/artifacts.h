// The artifacts of a conversation as the API lists them: the stored rows
// and, from older databases, scheduled-job runs recorded as cron_trigger
// messages.
#pragma once

#include <vector>

#include "quroui_api_types/conversation.h"
#include "quroui_conversation/error.h"
#include "quroui_db/models/message.h"

namespace quroui::conversation {

// The id prefix of an artifact made from a cron_trigger message.
inline constexpr std::string_view kLegacyCronTriggerPrefix = "legacy-cron-trigger:";

// A cron_trigger message as an artifact: id "legacy-cron-trigger:<message
// id>", kind cron_trigger, status active, the parsed content as payload,
// its cron_job_id from "cron_job_id" (or, when that key is absent,
// "cronJobId") when that is a string, both times the message's. Internal
// "Invalid legacy cron trigger payload JSON: …" when the content is not
// JSON.
ConversationResult<api_types::ConversationArtifactResponse> legacy_cron_trigger_to_artifact(
    db::models::MessageRow row);

// Stable sort by created_at, then id byte by byte (a prefix first).
void sort_artifacts(std::vector<api_types::ConversationArtifactResponse>& artifacts);

}  // namespace quroui::conversation
