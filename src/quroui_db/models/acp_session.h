// Row of `acp_session`: the ACP session of a conversation. `session_config`
// is a JSON object whose "runtime" member holds the persisted runtime state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

struct AcpSessionRow {
  std::string conversation_id;
  std::string agent_backend;
  std::string agent_source;
  std::string agent_id;
  std::optional<std::string> session_id;
  std::string session_status;
  std::string session_config;
  std::optional<std::int64_t> last_active_at;
  std::optional<std::int64_t> suspended_at;

  friend bool operator==(const AcpSessionRow&, const AcpSessionRow&) = default;
};
constexpr auto sql_row(base::Tag<AcpSessionRow>) {
  using R = AcpSessionRow;
  return row<R>(
      column("conversation_id", &R::conversation_id), column("agent_backend", &R::agent_backend),
      column("agent_source", &R::agent_source), column("agent_id", &R::agent_id),
      column("session_id", &R::session_id), column("session_status", &R::session_status),
      column("session_config", &R::session_config), column("last_active_at", &R::last_active_at),
      column("suspended_at", &R::suspended_at));
}

}  // namespace quroui::db::models
