// The snapshot service's interface: a workspace's baseline and the staging
// of an agent's changes against it. Its operations and the service arrive
// with the snapshot routes; until then the router state's slot stays empty.
#pragma once

namespace quroui::file {

class ISnapshotService {
 public:
  virtual ~ISnapshotService() = default;
};

}  // namespace quroui::file
