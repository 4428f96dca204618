#include "quroui_db/repository/acp_session_repository.h"

#include <fmt/format.h>

#include "base/json.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/acp_session_sql.h"
#include "quroui_db/repository/query_support.h"

namespace quroui::db {

using models::AcpSessionRow;
using repository_detail::lift;

namespace {

constexpr std::string_view kSelectRow = "SELECT * FROM acp_session WHERE conversation_id = ?";
constexpr std::string_view kSelectConfig =
    "SELECT session_config FROM acp_session WHERE conversation_id = ?";

// Applies one id field to "runtime": null removes the member, a value sets
// it as a JSON string.
void apply_id(base::Json& runtime, std::string_view member, const base::Patch<std::string>& field) {
  if (field.is_null()) {
    runtime.erase(std::string(member));
  } else if (field.has_value()) {
    runtime[std::string(member)] = field.value();
  }
}

// Applies one JSON field to "runtime": null removes the member, a value
// sets it to the parsed document.
std::expected<void, DbError> apply_document(base::Json& runtime, std::string_view member,
                                            const base::Patch<std::string>& field) {
  if (field.is_null()) {
    runtime.erase(std::string(member));
  } else if (field.has_value()) {
    auto parsed = base::parse_json(field.value());
    if (!parsed) {
      return std::unexpected(
          DbError::Init(fmt::format("invalid {} JSON: {}", member, parsed.error().message)));
    }
    runtime[std::string(member)] = std::move(parsed->value);
  }
  return {};
}

// The stored configuration with the update applied, as compact text whose
// objects have their keys in ascending order.
std::expected<std::string, DbError> merged_config(std::string_view stored,
                                                  const PersistedSessionStateUpdate& update) {
  auto parsed = base::parse_json(stored);
  // Unreadable text is replaced by a fresh object.
  base::Json config = parsed ? std::move(parsed->value) : base::Json::object();
  if (!config.is_object())
    return std::unexpected(DbError::Init("session_config is not a JSON object"));
  if (!config.contains("runtime")) config["runtime"] = base::Json::object();
  base::Json& runtime = config["runtime"];
  if (!runtime.is_object()) {
    return std::unexpected(DbError::Init("session_config.runtime is not a JSON object"));
  }
  apply_id(runtime, "current_mode_id", update.current_mode_id);
  apply_id(runtime, "current_model_id", update.current_model_id);
  if (auto r = apply_document(runtime, "config_selections", update.config_selections); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = apply_document(runtime, "context_usage", update.context_usage); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return base::dump_compact(config);
}

}  // namespace

std::expected<PersistedSessionState, DbError> runtime_state_of(std::string_view session_config) {
  auto parsed = base::parse_json(session_config);
  if (!parsed) {
    return std::unexpected(
        DbError::Init(fmt::format("invalid session_config JSON: {}", parsed.error().message)));
  }
  PersistedSessionState state;
  const base::Json& config = parsed->value;
  if (!config.is_object()) return state;
  auto runtime = config.find("runtime");
  if (runtime == config.end() || !runtime->is_object()) return state;
  auto text = [&](std::string_view member) -> std::optional<std::string> {
    auto it = runtime->find(member);
    if (it == runtime->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto document = [&](std::string_view member) -> std::optional<std::string> {
    auto it = runtime->find(member);
    if (it == runtime->end()) return std::nullopt;
    return base::dump_compact(*it);
  };
  state.current_mode_id = text("current_mode_id");
  state.current_model_id = text("current_model_id");
  state.config_selections = document("config_selections");
  state.context_usage = document("context_usage");
  return state;
}

std::expected<bool, DbError> acp_session_sql::remove(Connection& c,
                                                     const std::string& conversation_id) {
  auto changed = c.execute("DELETE FROM acp_session WHERE conversation_id = ?", conversation_id);
  if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
  return *changed > 0;
}

std::expected<AcpSessionRow, DbError> acp_session_sql::create(Connection& c,
                                                              const AcpSessionRowInput& input,
                                                              std::int64_t now) {
  auto done = c.execute(
      "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, "
      "session_id, session_status, session_config, last_active_at) "
      "VALUES (?, ?, ?, ?, NULL, 'idle', '{}', ?)",
      input.conversation_id, input.agent_backend, input.agent_source, input.agent_id, now);
  if (!done) {
    if (done.error().is_unique_violation()) {
      return std::unexpected(DbError::Conflict(fmt::format(
          "acp_session row for conversation '{}' already exists", input.conversation_id)));
    }
    return std::unexpected(DbError::Query(std::move(done.error())));
  }
  auto row = c.fetch_optional<AcpSessionRow>(kSelectRow, input.conversation_id);
  if (!row) return std::unexpected(DbError::Query(std::move(row.error())));
  if (!*row) {
    return std::unexpected(DbError::Init(
        fmt::format("create did not produce acp_session row for '{}'", input.conversation_id)));
  }
  return std::move(**row);
}

bool acp_session_sql::changes_nothing(const PersistedSessionStateUpdate& update) {
  return update.current_mode_id.is_absent() && update.current_model_id.is_absent() &&
         update.config_selections.is_absent() && update.context_usage.is_absent();
}

std::expected<bool, DbError> acp_session_sql::save_runtime_state(
    Connection& c, const std::string& conversation_id, const PersistedSessionStateUpdate& update,
    std::int64_t now) {
  if (changes_nothing(update)) return true;
  auto stored = c.fetch_optional<std::string>(kSelectConfig, conversation_id);
  if (!stored) return std::unexpected(DbError::Query(std::move(stored.error())));
  if (!*stored) return false;
  auto config = merged_config(**stored, update);
  if (!config) return std::unexpected(std::move(config.error()));
  auto changed = c.execute(
      "UPDATE acp_session SET session_config = ?, last_active_at = ? WHERE conversation_id = ?",
      *config, now, conversation_id);
  if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
  return *changed > 0;
}

auto SqliteAcpSessionRepository::get(std::string conversation_id)
    -> Result<std::optional<AcpSessionRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_optional<AcpSessionRow>(kSelectRow, conversation_id));
  });
}

auto SqliteAcpSessionRepository::create(AcpSessionRowInput input) -> Result<AcpSessionRow> {
  const std::int64_t now = common::now_ms();
  co_return co_await db_.write_transaction(
      [&](Connection& c) { return acp_session_sql::create(c, input, now); });
}

auto SqliteAcpSessionRepository::update_session_id(std::string conversation_id,
                                                   std::string session_id) -> Result<bool> {
  const std::int64_t now = common::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto changed = c.execute(
        "UPDATE acp_session SET session_id = ?, last_active_at = ? WHERE conversation_id = ?",
        session_id, now, conversation_id);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    return *changed > 0;
  });
}

auto SqliteAcpSessionRepository::remove(std::string conversation_id) -> Result<bool> {
  co_return co_await db_.run(
      [&](Connection& c) { return acp_session_sql::remove(c, conversation_id); });
}

auto SqliteAcpSessionRepository::load_runtime_state(std::string conversation_id)
    -> Result<std::optional<PersistedSessionState>> {
  co_return co_await db_.run(
      [&](Connection& c) -> std::expected<std::optional<PersistedSessionState>, DbError> {
        auto stored = c.fetch_optional<std::string>(kSelectConfig, conversation_id);
        if (!stored) return std::unexpected(DbError::Query(std::move(stored.error())));
        if (!*stored) return std::optional<PersistedSessionState>();
        return runtime_state_of(**stored);
      });
}

auto SqliteAcpSessionRepository::save_runtime_state(std::string conversation_id,
                                                    PersistedSessionStateUpdate update)
    -> Result<bool> {
  if (acp_session_sql::changes_nothing(update)) co_return true;
  const std::int64_t now = common::now_ms();
  // Read, merge and write under the write lock: a concurrent save of the
  // same conversation waits instead of overwriting this one's members.
  co_return co_await db_.write_transaction([&](Connection& c) {
    return acp_session_sql::save_runtime_state(c, conversation_id, update, now);
  });
}

}  // namespace quroui::db
