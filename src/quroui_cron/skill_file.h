// The jobs' skill files on disk: "<data dir>/cron/skills/cron-<job id>/
// SKILL.md" (format: skill_format.h). File work runs on the blocking pool;
// every failure is InvalidSkillContent with its text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_cron/error.h"
#include "quroui_cron/skill_format.h"
#include "quroui_cron/types.h"

namespace quroui::cron {

// The file's text; none when it does not exist.
base::Task<CronResult<std::optional<std::string>>> read_skill_content(
    std::filesystem::path data_dir, std::string job_id);
// Validates, then writes through a temporary file renamed into place, so a
// reader sees the old or the new file, never part of one.
base::Task<CronResult<void>> write_raw_skill_file(std::filesystem::path data_dir,
                                                  std::string job_id, std::string text);
// The text as it is when it is a valid skill file, else a file generated
// around it (description: the job's, else "Saved cron skill for {name}").
base::Task<CronResult<void>> persist_skill_file(std::filesystem::path data_dir, CronJob job,
                                                std::string text);
// Removes the job's folder and all below it; a missing folder is success.
base::Task<CronResult<void>> delete_skill_file(std::filesystem::path data_dir, std::string job_id);
// Whether SKILL.md exists as a regular file (following links).
base::Task<CronResult<bool>> skill_file_exists(std::filesystem::path data_dir, std::string job_id);

}  // namespace quroui::cron
