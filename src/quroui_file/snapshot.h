// The snapshot service's interface: what changed in a workspace since its
// baseline, file by file, and the staging, unstaging, discarding and
// resetting of each change.
//
// A workspace holding a `.git` entry is served from its own repository
// (mode GitRepo: HEAD is the baseline, its real index is staged); any other
// is served from a shadow repository in the system temporary directory whose
// work tree is the workspace and whose single commit, taken at `init`, is
// the baseline (mode Snapshot).
//
// Workspaces are keyed by their text exactly as the client sent it; every
// operation but `init` and `dispose` answers BadRequest "Workspace not
// initialized: {text}" for a text that `init` has not admitted. File paths
// are relative to the workspace root, as a change's `relative_path` gives
// them.
//
//   auto info = co_await snapshots->init("/home/u/project");
//   auto changes = co_await snapshots->compare("/home/u/project");
//   co_await snapshots->stage_file("/home/u/project", "src/main.cpp");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_file/error.h"

namespace quroui::file {

enum class SnapshotMode { GitRepo, Snapshot };

// The kind of one change, as compare reports it and as discard and reset
// are told it.
enum class FileChangeOperation { Create, Modify, Delete };

struct SnapshotInfo {
  // The current branch in mode GitRepo when HEAD names one; never in mode
  // Snapshot.
  std::optional<std::string> branch;
  SnapshotMode mode = SnapshotMode::Snapshot;
  // Set by an init that found the shadow repository of an initialised
  // workspace gone and took a new baseline: what the user is told of it.
  std::optional<std::string> notice;

  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

struct FileChangeInfo {
  // The canonical workspace path, "/", then relative_path.
  std::string file_path;
  // The path inside the work tree with '/' separators.
  std::string relative_path;
  FileChangeOperation operation = FileChangeOperation::Modify;

  friend bool operator==(const FileChangeInfo&, const FileChangeInfo&) = default;
};

// The index against HEAD (staged) and the work tree against the index
// (unstaged), in the repository's status order; one file may be in both.
// Untracked files are listed one by one, ignored ones not at all, and a
// rename is a Delete and a Create.
struct CompareResult {
  std::vector<FileChangeInfo> staged;
  std::vector<FileChangeInfo> unstaged;

  friend bool operator==(const CompareResult&, const CompareResult&) = default;
};

// Every operation refuses a workspace text or file path that holds a NUL
// byte (BadRequest "cannot resolve path '{}': {}") before it looks anything
// up. The operations that name a file (baseline, stage, unstage, discard,
// reset) refuse, BadRequest, a path that climbs out of the workspace (a
// ".." component, an absolute path elsewhere) or passes through a linked
// folder, as git does; nothing is read into the repository or written then.
// A baseline's text where it was read (it is not copied to be answered);
// `owner` keeps it, and the memory it takes, until the last copy goes.
struct BaselineText {
  std::shared_ptr<const void> owner;
  std::string_view text;
};

class ISnapshotService {
 public:
  virtual ~ISnapshotService() = default;

  // Admits the workspace and takes its baseline. The workspace must exist
  // (NotFound "Workspace not found: {text}") and resolve inside an allowed
  // root or be a conversation's stored workspace (PathOutsideSandbox, and
  // nothing is made). An already initialised text keeps its baseline and
  // answers its current info; when its shadow repository is gone (a
  // cleaner of temporary folders), a new baseline is taken and the info
  // carries a notice saying so.
  virtual base::Task<FileResult<SnapshotInfo>> init(std::string workspace) = 0;
  virtual base::Task<FileResult<SnapshotInfo>> get_info(std::string workspace) = 0;
  virtual base::Task<FileResult<CompareResult>> compare(std::string workspace) = 0;
  // The file's baseline text; nullopt when the baseline lacks it, has no
  // commit, or holds bytes that are not UTF-8. The baselines being read or
  // answered hold together at most a fixed budget of memory: one that
  // would go past it waits, in turn, until earlier ones are answered.
  virtual base::Task<FileResult<std::optional<BaselineText>>> get_baseline_content(
      std::string workspace, std::string file_path) = 0;
  // The work tree's file into the index; a file that is gone leaves it.
  virtual base::Task<FileResult<void>> stage_file(std::string workspace, std::string file_path) = 0;
  // Every new, modified and deleted file that is not ignored.
  virtual base::Task<FileResult<void>> stage_all(std::string workspace) = 0;
  // The file's index entry back to HEAD's (gone when HEAD lacks the file,
  // or has no commit yet).
  virtual base::Task<FileResult<void>> unstage_file(std::string workspace,
                                                    std::string file_path) = 0;
  virtual base::Task<FileResult<void>> unstage_all(std::string workspace) = 0;
  // Create: deletes the file from the workspace, index untouched. Modify,
  // Delete: writes HEAD's content back over the work tree's. A file in
  // conflict, whatever the operation: as `git checkout HEAD -- <file>`,
  // index entry included (where HEAD lacks it, entry and file go).
  virtual base::Task<FileResult<void>> discard_file(std::string workspace, std::string file_path,
                                                    FileChangeOperation operation) = 0;
  // unstage_file (its failure ignored), then discard_file.
  virtual base::Task<FileResult<void>> reset_file(std::string workspace, std::string file_path,
                                                  FileChangeOperation operation) = 0;
  // The repository's local branch names.
  virtual base::Task<FileResult<std::vector<std::string>>> get_branches(std::string workspace) = 0;
  // Forgets the workspace; in mode Snapshot also deletes its shadow
  // repository. Success for a text that is not initialised.
  virtual base::Task<FileResult<void>> dispose(std::string workspace) = 0;
};

}  // namespace quroui::file
