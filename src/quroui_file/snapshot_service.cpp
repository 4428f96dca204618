#include "quroui_file/snapshot_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_file/git_filters.h"
#include "quroui_file/git_states.h"
#include "quroui_file/index_lock.h"

namespace quroui::file {

namespace fs = std::filesystem;

namespace {

// The "{what}" of "{what} task failed: {}".
constexpr std::string_view kSnapshotJob = "Blocking";


// Opens the workspace's repository on the blocking pool and runs `step` on
// it there. Jobs and steps are always named values: GCC 12 destroys owning
// temporaries inside co_await twice.
template <class T>
base::Task<FileResult<T>> run_on_repo(FileResult<shadow::WorkspaceState> state, RepoStep<T> step) {
  if (!state) co_return std::unexpected(std::move(state.error()));
  std::function<FileResult<T>()> job = [state = std::move(*state),
                                        step = std::move(step)]() -> FileResult<T> {
    auto repo = shadow::open_repo(state);
    if (!repo) return std::unexpected(std::move(repo.error()));
    return step(repo->get(), state);
  };
  co_return co_await run_file_job<T>(kSnapshotJob, std::move(job));
}

base::Task<FileResult<SnapshotInfo>> current_info(FileResult<shadow::WorkspaceState> state) {
  RepoStep<SnapshotInfo> step = [](git_repository* repo, const shadow::WorkspaceState& s) {
    return FileResult<SnapshotInfo>(shadow::build_info(s.mode, repo));
  };
  co_return co_await run_on_repo<SnapshotInfo>(std::move(state), std::move(step));
}

// The workspace resolved, and whether it lies inside an allowed root.
struct ResolvedWorkspace {
  fs::path canonical;
  bool inside_roots = false;
};

}  // namespace

// libgit2 is set up here, on the thread that builds the service, not by
// the first snapshot operation on a thread of the blocking pool: there its
// set-up left OpenSSL's per-thread state of that thread behind (a leak that
// LeakSanitizer reports). The server builds its services after it answers
// /health, so the set-up's few milliseconds are off that path anyway.
SnapshotService::SnapshotService(SnapshotServiceOptions options) : options_(std::move(options)) {
  shadow::ensure_libgit2();
}

std::optional<shadow::WorkspaceState> SnapshotService::find(const std::string& workspace) const {
  std::shared_lock lock(map_mutex_);
  auto it = workspaces_.find(workspace);
  if (it == workspaces_.end()) return std::nullopt;
  return it->second;
}

std::optional<shadow::WorkspaceState> SnapshotService::find_folder(
    const fs::path& canonical) const {
  std::shared_lock lock(map_mutex_);
  for (const auto& [text, state] : workspaces_) {
    if (state.workspace_path == canonical) return state;
  }
  return std::nullopt;
}

bool SnapshotService::shadow_in_use(const std::string& repo_path) const {
  std::shared_lock lock(map_mutex_);
  return std::ranges::any_of(
      workspaces_, [&](const auto& entry) { return entry.second.repo_path == repo_path; });
}

FileResult<shadow::WorkspaceState> SnapshotService::get_file_state(
    const std::string& workspace, const std::string& file_path) const {
  if (auto refused = refuse_nul_paths({workspace, file_path}); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return get_state(workspace);
}

FileResult<shadow::WorkspaceState> SnapshotService::get_state(const std::string& workspace) const {
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto state = find(workspace);
  if (!state) {
    return std::unexpected(FileError::BadRequest(
        fmt::format("Workspace not initialized: {}", base::utf8_lossy(workspace))));
  }
  return std::move(*state);
}

std::shared_ptr<base::AsyncMutex> SnapshotService::folder_lock(const std::string& canonical) {
  std::lock_guard lock(locks_mutex_);
  auto& slot = folder_locks_[canonical];
  if (!slot) slot = std::make_shared<base::AsyncMutex>();
  return slot;
}

std::shared_ptr<base::AsyncMutex> SnapshotService::index_lock(const fs::path& git_dir) {
  std::lock_guard lock(locks_mutex_);
  auto& slot = index_locks_[path_text(git_dir)];
  if (!slot) slot = std::make_shared<base::AsyncMutex>();
  return slot;
}

template <class T>
base::Task<FileResult<T>> SnapshotService::change_index(std::string workspace,
                                                        FileResult<shadow::WorkspaceState> state,
                                                        RepoStep<T> step) {
  base::AsyncMutex::Guard guard;
  while (state) {
    guard = co_await index_lock(state->git_dir)->lock();
    // Disposed while this waited, or prepared again as another repository.
    auto now = get_state(workspace);
    if (now && now->git_dir != state->git_dir) guard.unlock();
    state = std::move(now);
    if (guard.owns_lock()) break;
  }
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The guard goes into the job and is given back as soon as the step is
  // done there: a request dropped while its job runs still keeps the next
  // writer waiting until the index is written.
  auto held = std::make_shared<base::AsyncMutex::Guard>(std::move(guard));
  RepoStep<T> holding = [held, step = std::move(step)](
                            git_repository* repo,
                            const shadow::WorkspaceState& s) -> FileResult<T> {
    // The index's lock file is the other git programs' lock too: taken
    // before the index is read, given back once the new one is in place.
    FileResult<T> result = [&]() -> FileResult<T> {
      auto index = shadow::HeldIndex::take(repo);
      if (!index) return std::unexpected(std::move(index.error()));
      FileResult<T> done = step(repo, s);
      // What the step wrote stays, as it would have without the lock,
      // even when a later part of it failed.
      if (auto committed = index->commit(); !committed && done) {
        return std::unexpected(std::move(committed.error()));
      }
      return done;
    }();
    held->unlock();
    return result;
  };
  co_return co_await run_on_repo<T>(std::move(state), std::move(holding));
}

base::Task<FileResult<SnapshotInfo>> SnapshotService::init(std::string workspace) {
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  if (auto known = find(workspace)) {
    // Initialised already: the baseline stays where it was. Under the
    // folder's lock, so that a dispose under way is waited for.
    std::shared_ptr<base::AsyncMutex> folder = folder_lock(path_text(known->workspace_path));
    auto guard = co_await folder->lock();
    if (auto still = find(workspace)) {
      co_return co_await known_info(std::move(workspace), std::move(*still));
    }
  }

  std::function<FileResult<ResolvedWorkspace>()> resolve =
      [text = workspace, roots = options_.allowed_roots]() -> FileResult<ResolvedWorkspace> {
    auto canonical = shadow::resolve_workspace(text);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    const bool inside = containing_root(*canonical, roots).has_value();
    return ResolvedWorkspace{std::move(*canonical), inside};
  };
  auto resolved = co_await run_file_job<ResolvedWorkspace>(kSnapshotJob, std::move(resolve));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::string canonical_text = path_text(resolved->canonical);
  bool admitted = resolved->inside_roots;
  if (!admitted && options_.known_workspaces) {
    std::vector<std::string> candidates{workspace, canonical_text};
    admitted = co_await options_.known_workspaces->is_conversation_workspace(std::move(candidates));
  }
  if (!admitted) {
    co_return std::unexpected(FileError::PathOutsideSandbox(
        fmt::format("path '{}' is outside the allowed sandbox", base::utf8_lossy(workspace)),
        "path", "access"));
  }

  std::shared_ptr<base::AsyncMutex> folder = folder_lock(canonical_text);
  auto guard = co_await folder->lock();
  // Another init of the same text may have finished while this one waited.
  if (auto known = find(workspace)) co_return co_await known_info(std::move(workspace), *known);
  // Another text of the same folder (a trailing slash, a link to it) shares
  // its baseline: taking a new one would move the other's baseline under it
  // and rebuild the shadow folder beside a writer of its index.
  if (auto same = find_folder(resolved->canonical)) {
    {
      std::unique_lock lock(map_mutex_);
      workspaces_.insert_or_assign(workspace, *same);
    }
    co_return co_await known_info(std::move(workspace), std::move(*same));
  }
  std::function<FileResult<shadow::PreparedWorkspace>()> prepare = [canonical = resolved->canonical,
                                                                    temp_dir = options_.temp_dir] {
    return shadow::prepare_workspace(canonical, temp_dir);
  };
  auto prepared =
      co_await run_file_job<shadow::PreparedWorkspace>(kSnapshotJob, std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  {
    std::unique_lock lock(map_mutex_);
    workspaces_.insert_or_assign(std::move(workspace), std::move(prepared->state));
  }
  co_return std::move(prepared->info);
}

base::Task<FileResult<SnapshotInfo>> SnapshotService::known_info(std::string workspace,
                                                                 shadow::WorkspaceState state) {
  // A baseline that is gone cannot be kept: the one init can give is a new
  // one, and the answer says so.
  std::function<FileResult<shadow::PreparedWorkspace>()> job =
      [state, temp_dir = options_.temp_dir]() -> FileResult<shadow::PreparedWorkspace> {
    if (!shadow::shadow_gone(state)) {
      auto repo = shadow::open_repo(state);
      if (!repo) return std::unexpected(std::move(repo.error()));
      return shadow::PreparedWorkspace{state, shadow::build_info(state.mode, repo->get())};
    }
    if (auto present = shadow::refuse_gone_workspace(state.workspace_path); !present) {
      return std::unexpected(std::move(present.error()));
    }
    auto rebuilt = shadow::prepare_workspace(state.workspace_path, temp_dir);
    if (!rebuilt) return rebuilt;
    rebuilt->info.notice = shadow::shadow_rebuilt_notice(state);
    base::log::warn("quroui_file::snapshot", "took a new baseline for a snapshot that was gone",
                    {{"workspace", path_text(state.workspace_path)}, {"path", state.repo_path}});
    return rebuilt;
  };
  // A stage or discard under way must not write the index it read into the
  // baseline taken again.
  auto index = co_await index_lock(state.git_dir)->lock();
  auto prepared = co_await run_file_job<shadow::PreparedWorkspace>(kSnapshotJob, std::move(job));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (prepared->info.notice) {
    std::unique_lock lock(map_mutex_);
    workspaces_.insert_or_assign(std::move(workspace), std::move(prepared->state));
  }
  co_return std::move(prepared->info);
}

base::Task<FileResult<SnapshotInfo>> SnapshotService::get_info(std::string workspace) {
  auto state = get_state(workspace);
  co_return co_await current_info(std::move(state));
}

base::Task<FileResult<CompareResult>> SnapshotService::compare(std::string workspace) {
  RepoStep<CompareResult> step = [](git_repository* repo, const shadow::WorkspaceState& state) {
    return shadow::parse_statuses(repo, state);
  };
  auto state = get_state(workspace);
  co_return co_await run_on_repo<CompareResult>(std::move(state), std::move(step));
}

base::Task<FileResult<std::optional<BaselineText>>> SnapshotService::get_baseline_content(
    std::string workspace, std::string file_path) {
  auto state = get_file_state(workspace, file_path);
  if (!state) co_return std::unexpected(std::move(state.error()));
  RepoStep<std::optional<shadow::BaselineObject>> find =
      [file_path](git_repository* repo, const shadow::WorkspaceState& s) {
        return shadow::find_baseline(repo, s.workspace_path, file_path);
      };
  auto object =
      co_await run_on_repo<std::optional<shadow::BaselineObject>>(*state, std::move(find));
  if (!object) co_return std::unexpected(std::move(object.error()));
  if (!*object) co_return std::nullopt;
  // Room for the object and, while it is read, for what the store reads it
  // from (a loose object's whole compressed file). find_baseline refused
  // anything above the file reads' limit, so this fits the budget alone.
  const std::size_t size = (*object)->size;
  auto share = co_await baseline_budget_.reserve(2 * size);
  if (!share) {
    co_return std::unexpected(FileError::BadRequest(fmt::format(
        "file '{}' is too large to answer ({} bytes)", base::utf8_lossy(file_path), size)));
  }
  RepoStep<std::optional<BaselineText>> read =
      [found = std::move(**object)](git_repository* repo, const shadow::WorkspaceState&) {
        return shadow::read_baseline_text(repo, found);
      };
  auto text = co_await run_on_repo<std::optional<BaselineText>>(std::move(state), std::move(read));
  if (!text || !*text) co_return text;
  share->shrink_to(size);
  // The room goes back with the bytes, when the answer is sent.
  struct Held {
    std::shared_ptr<const void> bytes;
    ByteBudget::Share share;
  };
  auto held = std::make_shared<Held>(Held{std::move((*text)->owner), std::move(*share)});
  (*text)->owner = std::move(held);
  co_return text;
}

base::Task<FileResult<void>> SnapshotService::stage_file(std::string workspace,
                                                         std::string file_path) {
  auto state = get_file_state(workspace, file_path);
  RepoStep<void> step = [file_path = std::move(file_path)](git_repository* repo,
                                                           const shadow::WorkspaceState& s) {
    return shadow::stage_single_file(repo, s.workspace_path, file_path);
  };
  co_return co_await change_index<void>(std::move(workspace), std::move(state), std::move(step));
}

base::Task<FileResult<void>> SnapshotService::stage_all(std::string workspace) {
  RepoStep<void> step = [](git_repository* repo, const shadow::WorkspaceState& s) {
    return shadow::stage_all_with_deletions(repo, s.mode);
  };
  auto state = get_state(workspace);
  co_return co_await change_index<void>(std::move(workspace), std::move(state), std::move(step));
}

base::Task<FileResult<void>> SnapshotService::unstage_file(std::string workspace,
                                                           std::string file_path) {
  auto state = get_file_state(workspace, file_path);
  RepoStep<void> step = [file_path = std::move(file_path)](git_repository* repo,
                                                           const shadow::WorkspaceState& s) {
    return shadow::unstage_single_file(repo, s.workspace_path, file_path);
  };
  co_return co_await change_index<void>(std::move(workspace), std::move(state), std::move(step));
}

base::Task<FileResult<void>> SnapshotService::unstage_all(std::string workspace) {
  RepoStep<void> step = [](git_repository* repo, const shadow::WorkspaceState&) {
    return shadow::unstage_all_files(repo);
  };
  auto state = get_state(workspace);
  co_return co_await change_index<void>(std::move(workspace), std::move(state), std::move(step));
}

base::Task<FileResult<void>> SnapshotService::discard_file(std::string workspace,
                                                           std::string file_path,
                                                           FileChangeOperation operation) {
  auto state = get_file_state(workspace, file_path);
  RepoStep<void> step = [file_path = std::move(file_path), operation](
                            git_repository* repo, const shadow::WorkspaceState& s) {
    return shadow::discard_single_file(repo, s, file_path, operation);
  };
  co_return co_await change_index<void>(std::move(workspace), std::move(state), std::move(step));
}

base::Task<FileResult<void>> SnapshotService::reset_file(std::string workspace,
                                                         std::string file_path,
                                                         FileChangeOperation operation) {
  auto state = get_file_state(workspace, file_path);
  RepoStep<void> step = [file_path = std::move(file_path), operation](
                            git_repository* repo,
                            const shadow::WorkspaceState& s) -> FileResult<void> {
    // A file in conflict: the discard gives its index entry back to HEAD
    // as well, whatever change it was taken for.
    if (shadow::in_conflict(repo, s.workspace_path, file_path)) {
      return shadow::discard_single_file(repo, s, file_path, operation);
    }
    // A refused path must not have its index entry reset either.
    auto allowed = shadow::check_discard_path(s.workspace_path, file_path, operation);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    // Nor, while another program holds the index, may the file go without
    // its index entry.
    if (auto free = shadow::refuse_locked_index(repo); !free) {
      return std::unexpected(std::move(free.error()));
    }
    // Nor that of a file the discard would refuse to restore.
    if (s.mode == SnapshotMode::GitRepo && operation != FileChangeOperation::Create) {
      if (auto restorable = shadow::check_lfs_restorable(repo, *allowed); !restorable) {
        return std::unexpected(std::move(restorable.error()));
      }
    }
    // Nor, for a file to be written back from HEAD, when HEAD holds none.
    if (operation != FileChangeOperation::Create) {
      if (auto head = shadow::check_head_file(repo, *allowed, file_path); !head) return head;
    }
    // The index entry may already be HEAD's or impossible to reset; only
    // the discard decides the outcome, and its failure puts the entry back.
    return shadow::unstage_then(repo, s.workspace_path, file_path, [&] {
      return shadow::discard_single_file(repo, s, file_path, operation);
    });
  };
  co_return co_await change_index<void>(std::move(workspace), std::move(state), std::move(step));
}

base::Task<FileResult<std::vector<std::string>>> SnapshotService::get_branches(
    std::string workspace) {
  RepoStep<std::vector<std::string>> step = [](git_repository* repo,
                                               const shadow::WorkspaceState&) {
    return shadow::list_branches(repo);
  };
  auto state = get_state(workspace);
  co_return co_await run_on_repo<std::vector<std::string>>(std::move(state), std::move(step));
}

base::Task<FileResult<void>> SnapshotService::dispose(std::string workspace) {
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto known = find(workspace);
  if (!known) co_return FileResult<void>();
  std::shared_ptr<base::AsyncMutex> folder = folder_lock(path_text(known->workspace_path));
  auto guard = co_await folder->lock();
  std::optional<shadow::WorkspaceState> removed;
  {
    std::unique_lock lock(map_mutex_);
    auto it = workspaces_.find(workspace);
    if (it != workspaces_.end()) {
      removed = std::move(it->second);
      workspaces_.erase(it);
    }
  }
  // A dispose that ran while this one waited has done the work; a shadow
  // repository another text of the folder still uses stays.
  if (!removed || removed->mode == SnapshotMode::GitRepo || shadow_in_use(removed->repo_path)) {
    co_return FileResult<void>();
  }
  // A writer of the index still at work finishes first; one waiting finds
  // the workspace gone.
  auto index = co_await index_lock(removed->git_dir)->lock();
  std::function<FileResult<void>()> remove = [shadow_dir = fs::path(removed->repo_path)] {
    return shadow::remove_shadow_dir(shadow_dir);
  };
  co_return co_await run_file_job<void>(kSnapshotJob, std::move(remove));
}

}  // namespace quroui::file
