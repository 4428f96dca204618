// Picks up the skill an agent suggests after a run in a new conversation:
// SKILL_SUGGEST.md in the agent's working directory, looked for a few
// times after the turn ended. A valid file whose content was not offered
// before for the job becomes a "skill_suggest" artifact ("pending") of the
// conversation, announced as "conversation.artifact". Once the job has a
// saved SKILL.md nothing is suggested and the job's remembered hash is
// forgotten.
//
// The last-hash map (job id -> content_hash of the content last offered)
// lives in memory only and is shared by every copy of the handle; its
// mutex is held for one lookup, insert or removal, never across a wait, a
// file access or a storage call. Nothing here reports an error to its
// caller: failures of a check are logged and the next attempt follows.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/task.h"
#include "quroui_cron/error.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::cron {

class SkillSuggestDetector : public std::enable_shared_from_this<SkillSuggestDetector> {
 public:
  // What one attempt found.
  enum class Attempt { Done, NotYet };

  SkillSuggestDetector(std::shared_ptr<realtime::EventBroadcaster> broadcaster,
                       std::shared_ptr<db::IConversationRepository> conversation_repo,
                       std::filesystem::path data_dir,
                       std::vector<std::chrono::milliseconds> attempt_waits);

  // Starts the attempts, detached on the caller's executor, and returns.
  base::Task<void> schedule_check(std::string conversation_id, std::string job_id,
                                  std::string workspace);
  // One wait and attempt after another until one is Done; errors are
  // logged ("Failed checking SKILL_SUGGEST.md") and the next follows.
  base::Task<void> check_with_retry(std::string conversation_id, std::string job_id,
                                    std::string workspace);
  // One attempt: Done when the job has a saved skill, when the content was
  // offered already, or once a new suggestion was stored (or failed to
  // be); NotYet for no workspace, no file, a blank or invalid file.
  base::Task<CronResult<Attempt>> check_and_emit(std::string conversation_id, std::string job_id,
                                                 std::string workspace);

  std::optional<std::string> last_hash(const std::string& job_id) const;
  void set_last_hash(const std::string& job_id, std::string hash);
  void clear_last_hash(const std::string& job_id);

 private:
  base::Task<void> persist_and_broadcast(std::string conversation_id, std::string job_id,
                                         std::string name, std::string description,
                                         std::string content);

  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<db::IConversationRepository> conversation_repo_;
  std::filesystem::path data_dir_;
  std::vector<std::chrono::milliseconds> attempt_waits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> last_hash_;
};

}  // namespace quroui::cron
