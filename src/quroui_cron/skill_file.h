// The jobs' skill folders: "<data dir>/cron/skills/cron-<job id>", holding
// SKILL.md. File work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_cron/error.h"

namespace quroui::cron {

std::filesystem::path cron_skill_dir(const std::filesystem::path& data_dir,
                                     std::string_view job_id);

// Removes the job's folder and all below it; a missing folder is success.
// Failures are InvalidSkillContent with the file system's text.
base::Task<CronResult<void>> delete_skill_file(std::filesystem::path data_dir, std::string job_id);

}  // namespace quroui::cron
