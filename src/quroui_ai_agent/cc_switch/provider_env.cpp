#include "quroui_ai_agent/cc_switch/provider_env.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/file_io.h"

namespace quroui::ai_agent::cc_switch {
namespace {

constexpr std::string_view kTarget = "quroui_ai_agent::cc_switch";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// cc-switch may be writing its database while an agent starts; wait a
// little for its lock rather than dropping the provider at once.
constexpr int kBusyTimeoutMs = 1000;

std::expected<DbHandle, std::string> open_read_only(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return std::unexpected(std::move(error));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// The settings_config text of the Claude provider `provider_id`; nothing
// when the statement fails, there is no such row, or the column is NULL.
std::optional<std::string> query_settings_config(sqlite3* db, const std::string& provider_id) {
  constexpr std::string_view kSql =
      "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = 'claude' LIMIT 1";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kSql.data(), static_cast<int>(kSql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  StatementHandle statement(raw);
  if (sqlite3_bind_text(statement.get(), 1, provider_id.data(),
                        static_cast<int>(provider_id.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::nullopt;
  }
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
}

}  // namespace

ProviderEnv read_claude_provider_env() {
  const auto home = runtime::user_home_dir();
  if (!home) return {};
  return read_claude_provider_env_with_paths(CcSwitchPaths::from_home(*home));
}

ProviderEnv read_claude_provider_env_with_paths(const CcSwitchPaths& paths) {
  // No cc-switch at all is the usual case and not worth a line.
  auto text = runtime::read_text_file(paths.settings_path);
  if (!text || !base::is_valid_utf8(*text)) return {};

  auto provider = current_claude_provider_id(*text);
  if (!provider) {
    base::log::warn(kTarget, "cc-switch: failed to parse settings.json",
                    {{"error", provider.error()}});
    return {};
  }
  if (!*provider) return {};
  const std::string& provider_id = **provider;

  std::error_code ec;
  const auto db_status = std::filesystem::status(paths.db_path, ec);
  if (ec || db_status.type() == std::filesystem::file_type::not_found) {
    base::log::warn(kTarget,
                    "cc-switch: settings.json references provider but database file not found",
                    {{"provider_id", provider_id}});
    return {};
  }

  std::optional<std::string> settings_config;
  {
    auto db = open_read_only(paths.db_path);
    if (!db) {
      base::log::warn(kTarget, "cc-switch: failed to open database", {{"error", db.error()}});
      return {};
    }
    settings_config = query_settings_config(db->get(), provider_id);
  }
  if (!settings_config) {
    base::log::warn(kTarget, "cc-switch: provider not found in database",
                    {{"provider_id", provider_id}});
    return {};
  }

  auto parsed = provider_env_from_settings_config(*settings_config);
  if (!parsed) {
    base::log::warn(kTarget, "cc-switch: failed to parse provider settings_config",
                    {{"error", parsed.error()}, {"provider_id", provider_id}});
    return {};
  }
  ProviderEnv env = std::move(*parsed);
  if (env.empty()) {
    base::log::info(kTarget, "cc-switch: provider has no env vars configured (using native API)",
                    {{"provider_id", provider_id}});
    return env;
  }
  base::log::info(kTarget, "cc-switch: provider env vars loaded",
                  {{"provider_id", provider_id}, {"keys", env_key_list(env)}});
  return env;
}

std::string env_key_list(const ProviderEnv& env) {
  std::string out = "[";
  bool first = true;
  for (const auto& entry : env) {
    if (!first) out += ", ";
    first = false;
    base::append_json_string(out, entry.first);
  }
  out += ']';
  return out;
}

}  // namespace quroui::ai_agent::cc_switch
