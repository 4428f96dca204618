// The JSON of the /api/fs/snapshot routes: the request records (every field
// a required string, unlisted keys ignored) and the answers' data records,
// keys in their wire order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_file/snapshot.h"

namespace quroui::file {

constexpr auto json_enum(base::Tag<SnapshotMode>) {
  using M = SnapshotMode;
  return base::enumeration<M>("SnapshotMode",
                              {{M::GitRepo, "git-repo"}, {M::Snapshot, "snapshot"}});
}

constexpr auto json_enum(base::Tag<FileChangeOperation>) {
  using O = FileChangeOperation;
  return base::enumeration<O>(
      "FileChangeOperation", {{O::Create, "create"}, {O::Modify, "modify"}, {O::Delete, "delete"}});
}

// --- requests ---------------------------------------------------------------

// The body of init, info, compare, stage-all, unstage-all, branches and
// dispose.
struct SnapshotWorkspaceRequest {
  std::string workspace;
};
constexpr auto json_record(base::Tag<SnapshotWorkspaceRequest>) {
  using R = SnapshotWorkspaceRequest;
  return base::record<R>("SnapshotWorkspaceRequest", base::field("workspace", &R::workspace));
}

// The body of stage, unstage and baseline.
struct SnapshotFileRequest {
  std::string workspace;
  std::string file_path;
};
constexpr auto json_record(base::Tag<SnapshotFileRequest>) {
  using R = SnapshotFileRequest;
  return base::record<R>("SnapshotFileRequest", base::field("workspace", &R::workspace),
                         base::field("file_path", &R::file_path));
}
using SnapshotStageRequest = SnapshotFileRequest;
using SnapshotBaselineRequest = SnapshotFileRequest;

// The body of discard and reset: the change kind compare reported.
struct SnapshotDiscardRequest {
  std::string workspace;
  std::string file_path;
  FileChangeOperation operation = FileChangeOperation::Modify;
};
constexpr auto json_record(base::Tag<SnapshotDiscardRequest>) {
  using R = SnapshotDiscardRequest;
  return base::record<R>("SnapshotDiscardRequest", base::field("workspace", &R::workspace),
                         base::field("file_path", &R::file_path),
                         base::field("operation", &R::operation));
}

// --- answers ----------------------------------------------------------------

// "branch" is always written, null when absent.
struct SnapshotInfoResponse {
  SnapshotMode mode = SnapshotMode::Snapshot;
  std::optional<std::string> branch;
};
constexpr auto json_record(base::Tag<SnapshotInfoResponse>) {
  using R = SnapshotInfoResponse;
  return base::record<R>("SnapshotInfoResponse", base::field("mode", &R::mode),
                         base::optional("branch", &R::branch, base::kNullIfAbsent));
}

constexpr auto json_record(base::Tag<FileChangeInfo>) {
  using R = FileChangeInfo;
  return base::record<R>("FileChangeInfoResponse", base::field("file_path", &R::file_path),
                         base::field("relative_path", &R::relative_path),
                         base::field("operation", &R::operation));
}

constexpr auto json_record(base::Tag<CompareResult>) {
  using R = CompareResult;
  return base::record<R>("SnapshotCompareResponse", base::field("staged", &R::staged),
                         base::field("unstaged", &R::unstaged));
}

}  // namespace quroui::file
