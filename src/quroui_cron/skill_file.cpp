#include "quroui_cron/skill_file.h"

#include <fmt/format.h>

#include "base/blocking.h"
#include "quroui_runtime/file_io.h"

namespace quroui::cron {

std::filesystem::path cron_skill_dir(const std::filesystem::path& data_dir,
                                     std::string_view job_id) {
  return data_dir / "cron" / "skills" / fmt::format("cron-{}", job_id);
}

base::Task<CronResult<void>> delete_skill_file(std::filesystem::path data_dir, std::string job_id) {
  auto job = [dir = cron_skill_dir(data_dir, job_id)]() -> CronResult<void> {
    auto removed = runtime::remove_tree(dir);
    if (!removed) {
      return std::unexpected(CronError::make(
          CronError::Kind::InvalidSkillContent,
          fmt::format("failed to remove {}: {}", dir.string(), removed.error().message)));
    }
    return {};
  };
  auto task = base::run_blocking_for(std::move(job));
  co_return co_await std::move(task);
}

}  // namespace quroui::cron
