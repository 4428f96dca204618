#include "quroui_app/bootstrap/data_layer.h"

#include <chrono>
#include <cstdlib>

#include "base/blocking.h"
#include "base/logging.h"
#include "quroui_db/legacy_import.h"
#include "quroui_extension/startup_materialize.h"

namespace pellixcore::bootstrap {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kEnvTarget = "pellixcore::bootstrap::environment";
constexpr std::string_view kSkillsTarget = "pellixcore::bootstrap::builtin_skills";
constexpr std::string_view kMaterializeTarget = "quroui_extension::startup_materialize";

std::expected<void, std::string> materialize_locked(const fs::path& data_dir,
                                                    const fs::path& target) {
  auto lock = quroui::extension::MaterializeLockGuard::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  if (quroui::extension::version_file_matches(target, kBuiltinSkillsVersion)) {
    base::log::info(kMaterializeTarget,
                    "builtin skills up to date after materialize lock; skipping rewrite",
                    {{"target", target.string()}, {"version", kBuiltinSkillsVersion}});
    return {};
  }
  auto written = quroui::extension::materialize_embedded_builtin_skills_unlocked(
      data_dir, kBuiltinSkillsVersion);
  if (written) return {};
  std::error_code ec;
  if (fs::is_directory(target, ec) && fs::is_regular_file(target / ".version", ec)) {
    base::log::warn(kMaterializeTarget,
                    "failed to refresh builtin skills; continuing with existing tree",
                    {{"target", target.string()},
                     {"version", kBuiltinSkillsVersion},
                     {"error", written.error()}});
    return {};
  }
  return std::unexpected(written.error());
}

void remove_stale_entries(const fs::path& data_dir) {
  for (const char* name : {"builtin-skills-view", "tmp", "agent-skills"}) {
    const fs::path entry = data_dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(entry, ec))) continue;
    fs::remove_all(entry, ec);
    if (ec) {
      base::log::warn(kSkillsTarget, "failed to clean up stale data dir entry",
                      {{"path", entry.string()}, {"error", ec.message()}});
    }
  }
}

}  // namespace

base::Task<std::expected<void, std::string>> materialize_builtin_skills(fs::path data_dir) {
  if (const char* env = std::getenv("QUROUI_BUILTIN_SKILLS_PATH"); env != nullptr && *env != '\0') {
    co_return std::expected<void, std::string>{};
  }
  const fs::path target = data_dir / "builtin-skills";
  if (quroui::extension::version_file_matches(target, kBuiltinSkillsVersion)) {
    base::log::info(kMaterializeTarget, "builtin skills up to date; skipping materialize",
                    {{"target", target.string()}, {"version", kBuiltinSkillsVersion}});
  } else {
    base::log::info(kMaterializeTarget, "materializing embedded builtin skills",
                    {{"target", target.string()}, {"version", kBuiltinSkillsVersion}});
    auto job = [data_dir, target] { return materialize_locked(data_dir, target); };
    auto done = co_await base::run_blocking_for(std::move(job));
    if (!done) {
      co_return std::unexpected("Failed to materialize builtin skills: " + done.error());
    }
  }
  remove_stale_entries(data_dir);
  co_return std::expected<void, std::string>{};
}

base::Task<std::expected<quroui::db::Database, BootstrapError>> init_data_layer(
    const quroui::app::AppConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  auto skills = co_await materialize_builtin_skills(config.data_dir);
  if (!skills) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::DataInitFailed,
                                             "data.builtin_skills",
                                             "failed to initialize application data")
                                  .with_field("dataDir", config.data_dir)
                                  .with_source(skills.error()));
  }
  base::log::info(kEnvTarget, "startup: builtin skills materialized",
                  {{"elapsed_ms", base::log::elapsed_ms(started)}});

  const std::string db_path = config.database_path();
  if (auto copied = quroui::db::maybe_copy_legacy_database(db_path); !copied) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::DataInitFailed, "data.legacy_db",
                                             "failed to initialize application data")
                                  .with_field("databasePath", db_path)
                                  .with_source(copied.error().message()));
  }
  base::log::info(kEnvTarget, "Initializing database at " + db_path);
  auto db = co_await quroui::db::init_database_staged(db_path);
  if (!db) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::DataInitFailed, db.error().stage,
                                             "failed to initialize application data")
                                  .with_field("databasePath", db_path)
                                  .with_source(db.error().source.message()));
  }
  base::log::info(kEnvTarget, "startup: database initialized",
                  {{"elapsed_ms", base::log::elapsed_ms(started)}});
  co_return std::move(*db);
}

}  // namespace pellixcore::bootstrap
