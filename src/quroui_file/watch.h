// The watch service's interface: file and workspace watches whose changes
// reach the UI as events. Its operations and the service arrive with the
// watch routes; until then the router state's slot stays empty.
#pragma once

namespace quroui::file {

class IFileWatchService {
 public:
  virtual ~IFileWatchService() = default;
};

}  // namespace quroui::file
