// The state of the /api/fs routes, copied into every request: the sandbox
// roots and shared handles only.
#pragma once

#include <memory>

#include "quroui_file/browse.h"
#include "quroui_file/sandbox.h"
#include "quroui_file/service.h"
#include "quroui_file/snapshot.h"
#include "quroui_file/watch.h"

namespace quroui::file {

struct FileRouterState {
  // The same roots the file service holds.
  Roots allowed_roots;
  std::shared_ptr<IFileService> file_service;
  std::shared_ptr<IFileWatchService> watch_service;
  std::shared_ptr<ISnapshotService> snapshot_service;
  BrowseRoots browse_roots;
};

}  // namespace quroui::file
