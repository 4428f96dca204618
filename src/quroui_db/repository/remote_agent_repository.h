// Storage of remote agents (`remote_agents`): agents reached over the
// network, with their protocol, authentication, device identity and last
// known connection status.
//
// `auth_token`, `device_public_key`, `device_private_key` and `device_token`
// are opaque here: stored exactly as given and returned exactly as stored.
// The remote-agent service encrypts the secrets before it writes them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/remote_agent.h"

namespace quroui::db {

// The values of a new remote agent; absent optionals are stored as NULL.
using CreateRemoteAgentParams = models::RemoteAgentFields;

// Changes of update. Plain optionals keep the stored value when absent; the
// base::Patch fields also take null (set NULL). The device identity,
// `status` and `last_connected_at` cannot be changed here.
struct UpdateRemoteAgentParams {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<std::string> url;
  std::optional<std::string> auth_type;
  base::Patch<std::string> auth_token;
  base::Patch<std::string> avatar;
  base::Patch<std::string> description;
  std::optional<bool> allow_insecure;
};

class IRemoteAgentRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IRemoteAgentRepository() = default;

  // Oldest first.
  virtual Result<std::vector<models::RemoteAgentRow>> list() = 0;
  virtual Result<std::optional<models::RemoteAgentRow>> find_by_id(std::string id) = 0;
  // A new row with id "ra_<uuid v7>", status "unknown", no last connection
  // and both times now; returns what was written.
  virtual Result<models::RemoteAgentRow> create(CreateRemoteAgentParams params) = 0;
  // Reads, merges and writes back in one write transaction (so overlapping
  // updates of one agent cannot undo each other); returns the merged row.
  // NotFound "Remote agent '{id}' not found".
  virtual Result<models::RemoteAgentRow> update(std::string id, UpdateRemoteAgentParams params) = 0;
  // NotFound "Remote agent '{id}' not found".
  virtual Result<void> remove(std::string id) = 0;
  // Sets the status and moves `updated_at`; `last_connected_at` only when a
  // time is given. NotFound "Remote agent '{id}' not found".
  virtual Result<void> update_status(std::string id, std::string status,
                                     std::optional<std::int64_t> last_connected_at) = 0;
};

class SqliteRemoteAgentRepository final : public IRemoteAgentRepository {
 public:
  explicit SqliteRemoteAgentRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<models::RemoteAgentRow>> list() override;
  Result<std::optional<models::RemoteAgentRow>> find_by_id(std::string id) override;
  Result<models::RemoteAgentRow> create(CreateRemoteAgentParams params) override;
  Result<models::RemoteAgentRow> update(std::string id, UpdateRemoteAgentParams params) override;
  Result<void> remove(std::string id) override;
  Result<void> update_status(std::string id, std::string status,
                             std::optional<std::int64_t> last_connected_at) override;

 private:
  Database db_;
};

}  // namespace quroui::db
