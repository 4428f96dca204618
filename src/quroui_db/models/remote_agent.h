// Row of `remote_agents`: an agent reached over the network. `auth_token`
// and `device_private_key` hold only the stored-secret form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// The values of a remote agent as its writer gives them; absent optionals
// are NULL.
struct RemoteAgentFields {
  std::string name;
  std::string protocol;
  std::string url;
  std::string auth_type;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_key;
  std::optional<std::string> device_private_key;
  std::optional<std::string> device_token;

  friend bool operator==(const RemoteAgentFields&, const RemoteAgentFields&) = default;
};
constexpr auto sql_row(base::Tag<RemoteAgentFields>) {
  using R = RemoteAgentFields;
  return row<R>(column("name", &R::name), column("protocol", &R::protocol), column("url", &R::url),
                column("auth_type", &R::auth_type), column("auth_token", &R::auth_token),
                column("allow_insecure", &R::allow_insecure), column("avatar", &R::avatar),
                column("description", &R::description), column("device_id", &R::device_id),
                column("device_public_key", &R::device_public_key),
                column("device_private_key", &R::device_private_key),
                column("device_token", &R::device_token));
}

// A stored remote agent: its values, its id and its last known connection.
struct RemoteAgentRow : TimestampedRow<RemoteAgentFields> {
  std::string id;
  std::string status;
  std::optional<std::int64_t> last_connected_at;

  friend bool operator==(const RemoteAgentRow&, const RemoteAgentRow&) = default;
};
constexpr auto sql_row(base::Tag<RemoteAgentRow>) {
  using R = RemoteAgentRow;
  return row_extending<R, TimestampedRow<RemoteAgentFields>>(
      column("id", &R::id), column("status", &R::status),
      column("last_connected_at", &R::last_connected_at));
}

}  // namespace quroui::db::models
