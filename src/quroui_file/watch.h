// The watch service's interface: file and workspace watches whose changes
// reach the UI as events on the event bus.
//
//   "fileWatch.fileChanged"           {"file_path", "event_type"}
//       a create, change or remove of a watched path ("create", "change",
//       "remove"), with the path's canonical form;
//   "workspaceOfficeWatch.fileAdded"  {"file_path", "workspace"}
//       an office document (docx, xlsx, pptx, any case) created anywhere
//       below a watched workspace, with the canonical workspace.
//
// Events for one path (for office documents: one path per office watch
// key) are published at most once per 200 ms, the first one of a burst
// going out at once.
#pragma once

#include <string>

#include "base/task.h"
#include "quroui_file/error.h"

namespace quroui::file {

class IFileWatchService {
 public:
  virtual ~IFileWatchService() = default;

  // Each operation that takes a path refuses one holding a NUL byte first
  // (BadRequest "cannot resolve path '{}': {}", sandbox.h nul_path_error).

  // Begins following `file_path` (a file or a directory; a directory's own
  // changes only). It must resolve (NotFound "cannot resolve path {}: {}")
  // inside an allowed root (PathOutsideSandbox). Watching a path twice is
  // one watch, registered again: a watch whose folder was made anew is
  // renewed on the new one. A file's folder removed or moved away and made
  // again is followed again by itself, the file told as "create" once it
  // is there.
  virtual base::Task<FileResult<void>> start_watch(std::string file_path) = 0;
  // Ends the watch of `file_path` (resolved, or as sent when it no longer
  // resolves); a path that is not watched is no error.
  virtual base::Task<FileResult<void>> stop_watch(std::string file_path) = 0;
  // Ends every file watch; office watches go on.
  virtual base::Task<FileResult<void>> stop_all_watches() = 0;
  // Begins following the office documents made below `workspace`, which
  // must be admitted as a workspace (inside an allowed root, or stored by a
  // conversation as its workspace): BadRequest when it does not resolve,
  // PathOutsideSandbox when it is not admitted.
  virtual base::Task<FileResult<void>> start_office_watch(std::string workspace) = 0;
  // Ends the office watch of `workspace`; none is no error.
  virtual base::Task<FileResult<void>> stop_office_watch(std::string workspace) = 0;
};

}  // namespace quroui::file
