#include "quroui_cron/skill_suggest.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "base/blocking.h"
#include "base/logging.h"
#include "quroui_common/timestamp.h"
#include "quroui_cron/artifacts.h"
#include "quroui_cron/executor.h"
#include "quroui_cron/skill_format.h"
#include "quroui_runtime/file_io.h"

namespace quroui::cron {

namespace {

constexpr std::string_view kSkillSuggestTarget = "quroui_cron::skill_suggest";

CronError suggest_file_error(std::string text) {
  return CronError::make(CronError::Kind::InvalidSkillContent, std::move(text));
}

bool suggest_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// What the folder's SKILL.md is: a regular file (following links), nothing
// usable, or an error other than "not found".
enum class SavedSkillProbe { Regular, Absent };

}  // namespace

SkillSuggestDetector::SkillSuggestDetector(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster,
    std::shared_ptr<db::IConversationRepository> conversation_repo, std::filesystem::path data_dir,
    std::vector<std::chrono::milliseconds> attempt_waits)
    : broadcaster_(std::move(broadcaster)),
      conversation_repo_(std::move(conversation_repo)),
      data_dir_(std::move(data_dir)),
      attempt_waits_(std::move(attempt_waits)) {}

std::optional<std::string> SkillSuggestDetector::last_hash(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = last_hash_.find(job_id);
  if (it == last_hash_.end()) return std::nullopt;
  return it->second;
}

void SkillSuggestDetector::set_last_hash(const std::string& job_id, std::string hash) {
  std::lock_guard lock(mu_);
  last_hash_[job_id] = std::move(hash);
}

void SkillSuggestDetector::clear_last_hash(const std::string& job_id) {
  std::lock_guard lock(mu_);
  last_hash_.erase(job_id);
}

base::Task<void> SkillSuggestDetector::schedule_check(std::string conversation_id,
                                                      std::string job_id, std::string workspace) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor,
                        shared_from_this()->check_with_retry(
                            std::move(conversation_id), std::move(job_id), std::move(workspace)),
                        boost::asio::detached);
}

base::Task<void> SkillSuggestDetector::check_with_retry(std::string conversation_id,
                                                        std::string job_id, std::string workspace) {
  // Keeps the detector alive for the whole check.
  auto self = shared_from_this();
  for (const auto wait : attempt_waits_) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto attempt = co_await check_and_emit(conversation_id, job_id, workspace);
    if (!attempt) {
      base::log::warn(kSkillSuggestTarget, "Failed checking SKILL_SUGGEST.md",
                      {{"conversation_id", conversation_id},
                       {"job_id", job_id},
                       {"error", attempt.error().message()}});
      continue;
    }
    if (*attempt == Attempt::Done) co_return;
  }
}

base::Task<CronResult<SkillSuggestDetector::Attempt>> SkillSuggestDetector::check_and_emit(
    std::string conversation_id, std::string job_id, std::string workspace) {
  if (suggest_blank(workspace)) co_return Attempt::NotYet;
  auto dir = cron_skill_dir(data_dir_, job_id);
  if (!dir) co_return std::unexpected(suggest_file_error(std::move(dir.error())));

  auto probe_job = [saved = *dir / "SKILL.md"]() -> CronResult<SavedSkillProbe> {
    std::error_code ec;
    const auto status = std::filesystem::status(saved, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(suggest_file_error(ec.message()));
    }
    return status.type() == std::filesystem::file_type::regular ? SavedSkillProbe::Regular
                                                                : SavedSkillProbe::Absent;
  };
  auto probing = base::run_blocking_for(std::move(probe_job));
  auto probe = co_await std::move(probing);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (*probe == SavedSkillProbe::Regular) {
    clear_last_hash(job_id);
    co_return Attempt::Done;
  }

  auto read_job =
      [file = std::filesystem::path(workspace) /
              std::string(kSkillSuggestFileName)]() -> CronResult<std::optional<std::string>> {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return std::optional<std::string>();
    auto text = runtime::read_text_file(file);
    if (!text) return std::unexpected(suggest_file_error(text.error().message));
    return std::optional<std::string>(std::move(*text));
  };
  auto reading = base::run_blocking_for(std::move(read_job));
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text || suggest_blank(**text)) co_return Attempt::NotYet;
  auto parsed = validate_skill_content(**text);
  if (!parsed) co_return Attempt::NotYet;
  std::string hash = content_hash(**text);
  if (last_hash(job_id) == hash) co_return Attempt::Done;
  // Remembered before storing: content whose storing fails is not offered
  // again either.
  set_last_hash(job_id, std::move(hash));
  co_await persist_and_broadcast(std::move(conversation_id), std::move(job_id),
                                 std::move(parsed->name), std::move(parsed->description),
                                 std::move(**text));
  co_return Attempt::Done;
}

base::Task<void> SkillSuggestDetector::persist_and_broadcast(std::string conversation_id,
                                                             std::string job_id, std::string name,
                                                             std::string description,
                                                             std::string content) {
  auto row = build_skill_suggest_artifact(conversation_id, job_id, name, description, content,
                                          common::now_ms());
  auto stored = co_await conversation_repo_->upsert_artifact(std::move(row));
  if (!stored) {
    base::log::warn(kSkillSuggestTarget, "Failed persisting cron skill suggestion artifact",
                    {{"conversation_id", conversation_id},
                     {"job_id", job_id},
                     {"error", stored.error().message()}});
    co_return;
  }
  if (auto sent = broadcast_artifact(broadcaster_, *stored); !sent) {
    base::log::warn(kSkillSuggestTarget, "Failed broadcasting cron skill suggestion artifact",
                    {{"conversation_id", conversation_id},
                     {"job_id", job_id},
                     {"error", sent.error().message()}});
    co_return;
  }
  base::log::debug(kSkillSuggestTarget, "Broadcasted cron skill suggestion artifact",
                   {{"conversation_id", conversation_id}, {"job_id", job_id}});
}

}  // namespace quroui::cron
