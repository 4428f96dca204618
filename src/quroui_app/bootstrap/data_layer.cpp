#include "quroui_app/bootstrap/data_layer.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_db/legacy_import.h"
#include "quroui_extension/startup_materialize.h"

namespace pellixcore::bootstrap {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kEnvTarget = "pellixcore::bootstrap::environment";
constexpr std::string_view kSkillsTarget = "pellixcore::bootstrap::builtin_skills";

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

// What a start refused over the database's migrations tells the person
// who started it, or nothing for any other failure. The development data
// folder is shared by every branch built in one checkout, so this is met
// after a switch of branch or an edit of a migration that already ran; the
// data directory itself is fine, only not for this build.
std::optional<std::string_view> migration_refusal(const quroui::db::DbError& error) {
  const quroui::db::MigrateError* migration = error.migration_error();
  if (migration == nullptr) return std::nullopt;
  switch (migration->kind()) {
    case quroui::db::MigrateError::Kind::VersionMissing:
      return "the database holds a migration that this build does not have (a newer build or "
             "another branch applied it); start with another data directory (--data-dir), or "
             "remove this one if it holds nothing to keep";
    case quroui::db::MigrateError::Kind::VersionMismatch:
      return "a migration the database applied differs from this build's (it was edited after it "
             "ran, or another branch has its own under the same number); start with another data "
             "directory (--data-dir), or remove this one if it holds nothing to keep";
    default:
      return std::nullopt;
  }
}

}  // namespace

base::Task<std::expected<void, std::string>> materialize_builtin_skills(fs::path data_dir) {
  if (const char* env = std::getenv("QUROUI_BUILTIN_SKILLS_PATH");
      env != nullptr && *env != '\0' && base::is_valid_utf8(env)) {
    co_return std::expected<void, std::string>{};
  }
  auto materialize = quroui::extension::materialize_if_needed(
      data_dir, quroui::extension::embedded_builtin_skills(), std::string(kBuiltinSkillsVersion));
  auto done = co_await std::move(materialize);
  if (!done)
    co_return std::unexpected("Failed to materialize builtin skills: " + done.error().message());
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
    if (auto refusal = migration_refusal(db.error().source)) {
      co_return std::unexpected(
          BootstrapError(BootstrapErrorKind::DataInitFailed, db.error().stage, *refusal)
              .with_field("migration",
                          std::to_string(db.error().source.migration_error()->version()))
              .with_field("dataDir", config.data_dir)
              .with_field("databasePath", db_path)
              .with_source(db.error().source.message()));
    }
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
