#include "quroui_app/bootstrap/data_layer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>

#include "base/logging.h"
#include "quroui_db/legacy_import.h"
#include "quroui_extension/startup_materialize.h"

namespace pellixcore::bootstrap {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kEnvTarget = "pellixcore::bootstrap::environment";
constexpr std::string_view kSkillsTarget = "pellixcore::bootstrap::builtin_skills";
constexpr std::string_view kMaterializeTarget = "quroui_extension::startup_materialize";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

// Runs blocking file work (the lock wait, the tree write) off the I/O
// threads and resumes on the caller's executor.
template <class F>
base::Task<std::invoke_result_t<F&>> blocking(F f) {
  static boost::asio::thread_pool pool(1);
  using R = std::invoke_result_t<F&>;
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<R> result;
  co_await boost::asio::post(pool, boost::asio::use_awaitable);
  result.emplace(f());
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_return std::move(*result);
}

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
    auto done = co_await blocking(std::move(job));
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
                  {{"elapsed_ms", elapsed_ms(started)}});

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
                  {{"elapsed_ms", elapsed_ms(started)}});
  co_return std::move(*db);
}

}  // namespace pellixcore::bootstrap
