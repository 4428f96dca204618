// The data layer of the serve start-up: built-in skills on disk, stale data
// directory entries removed, the legacy database copied in once, and the
// database opened, migrated and seeded.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/task.h"
#include "quroui_app/bootstrap/error.h"
#include "quroui_app/config.h"
#include "quroui_db/database.h"

namespace pellixcore::bootstrap {

inline constexpr std::string_view kBuiltinSkillsVersion = "pellix-skills-0.1.31";

// Writes the built-in skills under "<data_dir>/builtin-skills" unless the
// version marker already matches (or QUROUI_BUILTIN_SKILLS_PATH points
// elsewhere), then removes the stale entries of earlier layouts. The error
// is "Failed to materialize builtin skills: …".
base::Task<std::expected<void, std::string>> materialize_builtin_skills(
    std::filesystem::path data_dir);

base::Task<std::expected<quroui::db::Database, BootstrapError>> init_data_layer(
    const quroui::app::AppConfig& config);

}  // namespace pellixcore::bootstrap
