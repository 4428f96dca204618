// The JSON of the watch routes and of the watch events, keys in their wire
// order.
#pragma once

#include <string>

#include "base/record.h"

namespace quroui::file {

// The body of /api/fs/watch/start and /api/fs/watch/stop.
struct FileWatchRequest {
  std::string file_path;
};
constexpr auto json_record(base::Tag<FileWatchRequest>) {
  using R = FileWatchRequest;
  return base::record<R>("FileWatchRequest", base::field("file_path", &R::file_path));
}

// The body of /api/fs/office-watch/start and /api/fs/office-watch/stop.
struct WorkspaceOfficeWatchRequest {
  std::string workspace;
};
constexpr auto json_record(base::Tag<WorkspaceOfficeWatchRequest>) {
  using R = WorkspaceOfficeWatchRequest;
  return base::record<R>("WorkspaceOfficeWatchRequest", base::field("workspace", &R::workspace));
}

// "fileWatch.fileChanged".
struct FileWatchEvent {
  std::string file_path;
  std::string event_type;
};
constexpr auto json_record(base::Tag<FileWatchEvent>) {
  using R = FileWatchEvent;
  return base::record<R>("FileWatchEvent", base::field("file_path", &R::file_path),
                         base::field("event_type", &R::event_type));
}

// "workspaceOfficeWatch.fileAdded".
struct OfficeFileAddedEvent {
  std::string file_path;
  std::string workspace;
};
constexpr auto json_record(base::Tag<OfficeFileAddedEvent>) {
  using R = OfficeFileAddedEvent;
  return base::record<R>("OfficeFileAddedEvent", base::field("file_path", &R::file_path),
                         base::field("workspace", &R::workspace));
}

}  // namespace quroui::file
