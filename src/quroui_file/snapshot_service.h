// SnapshotService: the snapshot interface (snapshot.h) over the repository
// work of shadow_repo.h. The service holds only a map from the workspace
// text as sent to its state (two paths and a mode); every operation copies
// its entry and runs its repository work as one job on the blocking pool,
// opening the repository afresh. A job that ends abnormally is Internal
// "Blocking task failed: {}".
//
// Building and deleting a shadow folder are serialised per canonical
// workspace, so concurrent inits, or an init racing a dispose, leave a
// whole repository or none. The operations that change an index (stage,
// unstage, discard, reset and their "all" forms) are serialised per
// repository (its canonical git directory), from before the index is read
// until it is written: requests sent at once are answered as if sent one
// after another, and each waits, without holding a thread, for the one
// before. Other operations run side by side, but for baselines: each takes
// room in a byte budget for its object (twice its size while it is read,
// its size until its answer is sent), and one that does not fit waits
// until earlier ones give their room back.
//
//   auto snapshots = std::make_shared<SnapshotService>(SnapshotServiceOptions{
//       .allowed_roots = roots, .known_workspaces = known});
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/async_mutex.h"
#include "quroui_file/byte_budget.h"
#include "quroui_file/readable.h"
#include "quroui_file/sandbox.h"
#include "quroui_file/service.h"
#include "quroui_file/shadow_repo.h"
#include "quroui_file/snapshot.h"

namespace quroui::file {

struct SnapshotServiceOptions {
  // init admits a workspace that resolves inside one of these…
  Roots allowed_roots;
  // …or that a conversation stores as its workspace; null admits none of
  // those.
  std::shared_ptr<const IKnownWorkspaces> known_workspaces;
  // Where shadow repositories are made.
  std::filesystem::path temp_dir = FileServiceOptions::system_temp_dir();
};

// A step on a workspace's repository, as a blocking job runs it.
template <class T>
using RepoStep = std::function<FileResult<T>(git_repository*, const shadow::WorkspaceState&)>;

class SnapshotService final : public ISnapshotService {
 public:
  explicit SnapshotService(SnapshotServiceOptions options);

  base::Task<FileResult<SnapshotInfo>> init(std::string workspace) override;
  base::Task<FileResult<SnapshotInfo>> get_info(std::string workspace) override;
  base::Task<FileResult<CompareResult>> compare(std::string workspace) override;
  base::Task<FileResult<std::optional<BaselineText>>> get_baseline_content(
      std::string workspace, std::string file_path) override;
  base::Task<FileResult<void>> stage_file(std::string workspace, std::string file_path) override;
  base::Task<FileResult<void>> stage_all(std::string workspace) override;
  base::Task<FileResult<void>> unstage_file(std::string workspace, std::string file_path) override;
  base::Task<FileResult<void>> unstage_all(std::string workspace) override;
  base::Task<FileResult<void>> discard_file(std::string workspace, std::string file_path,
                                            FileChangeOperation operation) override;
  base::Task<FileResult<void>> reset_file(std::string workspace, std::string file_path,
                                          FileChangeOperation operation) override;
  base::Task<FileResult<std::vector<std::string>>> get_branches(std::string workspace) override;
  base::Task<FileResult<void>> dispose(std::string workspace) override;

 private:
  // A copy of the entry of an initialised workspace text: BadRequest
  // "Workspace not initialized: {}" for an unknown one, and nul_path_error
  // first for a text that holds a NUL byte.
  FileResult<shadow::WorkspaceState> get_state(const std::string& workspace) const;
  // get_state after the same NUL test of the file path.
  FileResult<shadow::WorkspaceState> get_file_state(const std::string& workspace,
                                                    const std::string& file_path) const;
  std::optional<shadow::WorkspaceState> find(const std::string& workspace) const;
  // The state another text of the same folder was prepared with.
  std::optional<shadow::WorkspaceState> find_folder(const std::filesystem::path& canonical) const;
  // Whether some text still uses the shadow repository at `repo_path`.
  bool shadow_in_use(const std::string& repo_path) const;
  // The info of an initialised workspace, for init under the folder's lock:
  // its baseline kept, or a new one (with its notice) when its shadow
  // repository is gone.
  base::Task<FileResult<SnapshotInfo>> known_info(std::string workspace,
                                                  shadow::WorkspaceState state);
  // The mutex that serialises building and deleting the shadow folder of
  // one canonical workspace.
  std::shared_ptr<base::AsyncMutex> folder_lock(const std::string& canonical);
  // The mutex that serialises the writers of one repository's index (by
  // its canonical git directory). Taken after the folder's lock, never
  // before it.
  std::shared_ptr<base::AsyncMutex> index_lock(const std::filesystem::path& git_dir);

  // Runs `step` as one job on the workspace's repository, opened afresh,
  // while holding the lock of that repository's index, which it first
  // waits for. The workspace may have been disposed meanwhile: then
  // get_state's error.
  template <class T>
  base::Task<FileResult<T>> change_index(std::string workspace,
                                         FileResult<shadow::WorkspaceState> state,
                                         RepoStep<T> step);

  SnapshotServiceOptions options_;
  mutable std::shared_mutex map_mutex_;
  std::unordered_map<std::string, shadow::WorkspaceState> workspaces_;
  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<base::AsyncMutex>> folder_locks_;
  // Keyed by canonical git directory.
  std::unordered_map<std::string, std::shared_ptr<base::AsyncMutex>> index_locks_;
  // What the baselines being read or answered hold together: twice the
  // largest one, so that the largest fits alone while it is read.
  ByteBudget baseline_budget_{2 * kMaxReadBytes};
};

}  // namespace quroui::file
