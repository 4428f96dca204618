// Storage of scheduled jobs (`cron_jobs`). Whole rows and change records are
// stored as given: ids, schedules, counters, run times and statuses are the
// scheduled-jobs service's; the repository only stamps `updated_at` on
// updates (and counts runs, record_run). Each operation is one statement
// (claims of several jobs may share one transaction, claim_run).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/cron_job.h"
#include "quroui_db/shared_writes.h"

namespace quroui::db {

// Changes of ICronRepository::update, written in field order. A plain
// optional leaves its column as it is when absent; a base::Patch field (a
// nullable column) is absent (unchanged), null (set NULL) or a value.
// `id`, `created_by` and `created_at` are fixed at insert.
// Counters are absolute values; the repository never increments.
struct UpdateCronJobParams {
  std::optional<bool> enabled;
  std::optional<std::string> name;
  std::optional<std::string> schedule_kind;
  std::optional<std::string> schedule_value;
  base::Patch<std::string> schedule_tz;
  base::Patch<std::string> schedule_description;
  std::optional<std::string> payload_message;
  std::optional<std::string> execution_mode;
  base::Patch<std::string> agent_config;
  std::optional<std::string> conversation_id;
  base::Patch<std::string> conversation_title;
  std::optional<std::string> agent_type;
  base::Patch<std::string> skill_content;
  base::Patch<std::string> description;
  base::Patch<std::int64_t> next_run_at;
  base::Patch<std::int64_t> last_run_at;
  base::Patch<std::string> last_status;
  base::Patch<std::string> last_error;
  std::optional<std::int64_t> run_count;
  std::optional<std::int64_t> retry_count;
  std::optional<std::int64_t> max_retries;
};

// The recording of one finished run (ICronRepository::record_run).
struct CronRunRecord {
  std::int64_t run_at = 0;
  // "ok" or "error".
  std::string status;
  // NULL when absent.
  std::optional<std::string> error;
  // Stored only while the row's conversation_id is blank (after trimming
  // white space) and this one is not.
  std::string conversation_id;
};

class ICronRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~ICronRepository() = default;

  // Inserts every column from the record (none left to its default).
  virtual Result<void> insert(models::CronJobRow job) = 0;
  // No field present: succeeds without touching the database. Otherwise
  // NotFound "cron job '{id}'" when no row has the id.
  virtual Result<void> update(std::string id, UpdateCronJobParams params) = 0;
  // One statement: run_count + 1 (of the stored count, so two runs that
  // end together are both counted), retry_count 0, last_run_at,
  // last_status, last_error, updated_at, and conversation_id as the record
  // says. Answers the conversation_id stored afterwards; NotFound "cron job
  // '{id}'" when no row has the id.
  virtual Result<std::string> record_run(std::string id, CronRunRecord record) = 0;
  // Claims the timed run due at `due` before it starts: moves next_run_at
  // from `due` to `next` (NULL when absent) in one conditional statement,
  // for an enabled row only. Of several processes on one database whose
  // timers fire for the same due time, exactly one gets true. The claim is
  // committed when this answers.
  virtual Result<bool> claim_run(std::string id, std::int64_t due,
                                 std::optional<std::int64_t> next) = 0;
  // NotFound "cron job '{id}'" when no row has the id.
  virtual Result<void> remove(std::string id) = 0;
  virtual Result<std::optional<models::CronJobRow>> get_by_id(std::string id) = 0;
  // Lists come oldest first (`created_at` ascending).
  virtual Result<std::vector<models::CronJobRow>> list_all() = 0;
  virtual Result<std::vector<models::CronJobRow>> list_enabled() = 0;
  virtual Result<std::vector<models::CronJobRow>> list_by_conversation(
      std::string conversation_id) = 0;
  // Removes the conversation's jobs (the table has no foreign key to
  // conversations); the number removed.
  virtual Result<std::uint64_t> delete_by_conversation(std::string conversation_id) = 0;
};

// Claims that arrive while another claim is being written wait, and go
// together in the next write transaction, which the first of them writes:
// jobs due at one moment commit their claims in a few writes instead of
// one each. A claim still answers only once its write has committed; a
// failed write fails every claim in it.
class SqliteCronRepository final : public ICronRepository {
 public:
  explicit SqliteCronRepository(Database db);
  ~SqliteCronRepository() override;

  Result<void> insert(models::CronJobRow job) override;
  Result<void> update(std::string id, UpdateCronJobParams params) override;
  Result<std::string> record_run(std::string id, CronRunRecord record) override;
  Result<bool> claim_run(std::string id, std::int64_t due,
                         std::optional<std::int64_t> next) override;
  Result<void> remove(std::string id) override;
  Result<std::optional<models::CronJobRow>> get_by_id(std::string id) override;
  Result<std::vector<models::CronJobRow>> list_all() override;
  Result<std::vector<models::CronJobRow>> list_enabled() override;
  Result<std::vector<models::CronJobRow>> list_by_conversation(
      std::string conversation_id) override;
  Result<std::uint64_t> delete_by_conversation(std::string conversation_id) override;

  // One claim of a due time, as its batch writes it.
  struct Claim {
    std::string id;
    std::int64_t due = 0;
    std::optional<std::int64_t> next;
  };

 private:
  using ClaimLine = SharedWrites<Claim, std::expected<bool, DbError>>;
  Database db_;
  std::shared_ptr<ClaimLine> claims_;
};

}  // namespace quroui::db
