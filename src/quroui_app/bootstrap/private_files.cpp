#include "quroui_app/bootstrap/private_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/private_files.h"
#include "quroui_ai_agent/manager/process_registry.h"
#include "quroui_app/bootstrap/environment.h"
#include "quroui_db/database.h"
#include "quroui_extension/state_file.h"
#include "quroui_runtime/file_io.h"
#include "quroui_skill/external_paths.h"

namespace pellixcore::bootstrap {
namespace {

namespace fs = std::filesystem;

bool is_server_log_file(const fs::path& path) {
  const std::string name = path.filename().string();
  for (std::string_view suffix : {kBackendLogSuffix, kEngineLogSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix) &&
        name[name.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

void note_failure(std::vector<LooseEntry>& loose, const fs::path& path,
                  const std::expected<void, quroui::runtime::IoError>& done) {
  if (!done) loose.push_back({path.string(), done.error().message});
}

std::string octal(mode_t mode) { return fmt::format("{:o}", mode); }

BootstrapError foreign_entry(const fs::path& entry, const base::EntryClaim& claim) {
  return BootstrapError(BootstrapErrorKind::DataInitFailed, "data_dir.owner",
                        "a data directory entry belongs to another user; remove it or make it "
                        "yours (chown), or start with a data directory of your own")
      .with_field("entry", entry.string())
      .with_field("path", claim.subject.string())
      .with_field("owner_uid", std::to_string(claim.owner))
      .with_field("uid", std::to_string(::geteuid()));
}

BootstrapError shared_entry(const fs::path& entry, const base::EntryClaim& claim) {
  return BootstrapError(BootstrapErrorKind::DataInitFailed, "data_dir.shared",
                        "a data directory entry is a folder others may write (shared, or reached "
                        "through a link out of the data directory), whose mode is theirs as much "
                        "as yours; start with a data directory of your own")
      .with_field("entry", entry.string())
      .with_field("path", claim.subject.string())
      .with_field("mode", octal(claim.old_mode));
}

// `inner` is `outer` or below it; both are canonical.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// The folders above `dir` that exist, from its parent up, along the path
// as given and along the one its links resolve to.
std::vector<fs::path> ancestors(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path given = fs::absolute(dir, ec).lexically_normal();
  if (ec) return out;
  auto add_chain = [&](fs::path at) {
    for (at = at.parent_path(); !at.empty(); at = at.parent_path()) {
      if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
      if (at == at.root_path()) break;
    }
  };
  add_chain(given);
  const fs::path resolved = fs::weakly_canonical(given, ec);
  if (!ec && resolved != given) add_chain(resolved);
  return out;
}

// The folder rule for a place the server writes into that is not its own
// data: `dir` (followed through a link the user made) belongs to the user
// and group and others may not write it unless it is sticky. A missing one
// is fine (the server makes it). The refusal's path, owner and mode, or
// nullopt.
struct FolderProblem {
  fs::path path;
  uid_t owner = 0;
  mode_t mode = 0;
};
std::optional<FolderProblem> folder_problem(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid()) return FolderProblem{dir, st.st_uid, st.st_mode & 07777};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  }
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (st.st_uid != ::geteuid() || (writable && (st.st_mode & S_ISVTX) == 0)) {
    std::error_code ec;
    fs::path subject = fs::canonical(dir, ec);
    return FolderProblem{ec ? dir : subject, st.st_uid, st.st_mode & 07777};
  }
  return std::nullopt;
}

BootstrapError folder_error(BootstrapErrorKind kind, std::string_view stage,
                            std::string_view message, const FolderProblem& problem) {
  return BootstrapError(kind, stage, message)
      .with_field("path", problem.path.string())
      .with_field("owner_uid", std::to_string(problem.owner))
      .with_field("mode", octal(problem.mode))
      .with_field("uid", std::to_string(::geteuid()));
}

}  // namespace

std::expected<DataDirectoryClaim, BootstrapError> claim_data_directory(const fs::path& data_dir) {
  // Whoever may rename what is above the data directory may put a folder of
  // theirs in its place, also while the server runs.
  for (const fs::path& above : ancestors(data_dir)) {
    struct stat st {};
    if (::stat(above.c_str(), &st) != 0) continue;  // made by the server, or not there yet
    if (!base::is_safe_parent(st)) {
      return std::unexpected(folder_error(
          BootstrapErrorKind::DataInitFailed, "data_dir.parent",
          "a folder above the data directory may be changed by another user, who could put a "
          "folder of theirs in its place; start with a data directory inside a folder of your own",
          FolderProblem{above, st.st_uid, st.st_mode & 07777}));
    }
  }
  // Everything is judged before anything is changed, so that a start that
  // is refused leaves every mode as it was.
  const base::EntryClaim top = base::examine_private_entry(data_dir);
  using Kind = base::EntryClaim::Kind;
  if (top.kind == Kind::kForeign) return std::unexpected(foreign_entry(data_dir, top));
  if (top.kind == Kind::kShared) return std::unexpected(shared_entry(data_dir, top));
  DataDirectoryClaim out;
  if (top.kind == Kind::kMissing) return out;
  if (top.kind == Kind::kFailed) {
    out.unchecked.push_back({data_dir.string(), top.error.message()});
    return out;
  }
  std::error_code ec;
  const fs::path home = fs::canonical(data_dir, ec);
  std::vector<base::EntryClaim> loose;
  if (top.kind == Kind::kLoose) loose.push_back(top);
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const base::EntryClaim claim = base::examine_private_entry(it->path());
    switch (claim.kind) {
      case Kind::kMissing:
      case Kind::kOwn:
        break;
      case Kind::kForeign:
        return std::unexpected(foreign_entry(it->path(), claim));
      case Kind::kShared:
        return std::unexpected(shared_entry(it->path(), claim));
      case Kind::kLoose:
        // A folder elsewhere that a link leads to is not the server's own
        // data: it may be shared on purpose.
        if (claim.through_link && (home.empty() || !is_within(claim.subject, home))) {
          return std::unexpected(shared_entry(it->path(), claim));
        }
        loose.push_back(claim);
        break;
      case Kind::kFailed:
        out.unchecked.push_back({it->path().string(), claim.error.message()});
        break;
    }
  }
  if (ec) out.unchecked.push_back({data_dir.string(), ec.message()});
  // The folder first: once it is private, nobody else can swap the entries
  // tightened next.
  for (const base::EntryClaim& claim : loose) {
    if (std::error_code failed = base::tighten_entry(claim)) {
      return std::unexpected(
          BootstrapError(BootstrapErrorKind::DataInitFailed, "data_dir.private",
                         "a data directory entry that others may write could not be made "
                         "private; close it yourself (chmod go-w), or start with a data "
                         "directory of your own")
              .with_field("path", claim.subject.string())
              .with_field("mode", octal(claim.old_mode))
              .with_field("reason", failed.message()));
    }
    out.tightened.push_back({claim.subject.string(), claim.old_mode, claim.new_mode});
  }
  return out;
}

std::optional<BootstrapError> check_data_directory_writable(const fs::path& data_dir,
                                                            bool logs_inside) {
  std::error_code ec;
  fs::path folder = fs::absolute(data_dir, ec);
  if (ec) folder = data_dir;
  const bool exists = fs::exists(folder, ec);
  while (!fs::exists(folder, ec) && folder.has_parent_path() && folder.parent_path() != folder) {
    folder = folder.parent_path();
  }
  std::vector<fs::path> wanted = {folder};
  if (exists) {
    const fs::path db = data_dir / quroui::db::kDatabaseFileName;
    wanted.insert(wanted.end(),
                  {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")});
    if (logs_inside) wanted.push_back(data_dir / "logs");
  }
  for (const fs::path& path : wanted) {
    // A folder is written by making entries in it, which needs search too.
    const int mode = fs::is_directory(path, ec) ? (W_OK | X_OK) : W_OK;
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) continue;
    const int why = errno;
    if (why == ENOENT && path != folder) continue;  // a start creates it
    return BootstrapError(BootstrapErrorKind::DataInitFailed, "data_dir.writable",
                          "the data directory, or what a start writes in it, cannot be written "
                          "(a read-only mount, an immutable file, no write permission); make it "
                          "writable, or start with a data directory you may write")
        .with_field("path", path.string())
        .with_field("reason", std::error_code(why, std::generic_category()).message());
  }
  return std::nullopt;
}

std::optional<BootstrapError> check_log_dir(const fs::path& log_dir) {
  if (auto problem = folder_problem(log_dir)) {
    return folder_error(BootstrapErrorKind::LoggingInitFailed, "log_dir.owner",
                        "the log folder belongs to another user, or others may write it without "
                        "the sticky bit; start with a log folder of your own (--log-dir)",
                        *problem);
  }
  return std::nullopt;
}

std::optional<BootstrapError> check_work_dir(const fs::path& work_dir) {
  for (const fs::path& dir : {work_dir, work_dir / "conversations"}) {
    if (auto problem = folder_problem(dir)) {
      return folder_error(BootstrapErrorKind::DataInitFailed, "work_dir.owner",
                          "a work folder belongs to another user, or others may write it without "
                          "the sticky bit; start with a work folder of your own (--work-dir or "
                          "QUROUI_WORK_DIR)",
                          *problem);
    }
  }
  return std::nullopt;
}

std::error_code create_log_dir(const fs::path& log_dir, bool given) {
  std::error_code ec;
  if (given && fs::exists(log_dir, ec)) return {};
  auto made = quroui::runtime::make_private_directory(log_dir);
  if (made || fs::is_directory(log_dir, ec)) return {};
  return made.error().code;
}

std::vector<LooseEntry> tighten_private_entries(const fs::path& data_dir, const fs::path& log_dir) {
  std::vector<LooseEntry> loose;
  std::error_code ec;
  // A link is left as it is: the claim judged where it leads, which is
  // not the server's to change when it lies outside the data directory.
  const auto is_link = [](const fs::path& path) {
    std::error_code link_ec;
    return fs::is_symlink(fs::symlink_status(path, link_ec));
  };
  // Also when the logs now go elsewhere: the folder still holds earlier ones.
  if (const fs::path logs = data_dir / "logs"; fs::exists(logs, ec) && !is_link(logs)) {
    note_failure(loose, logs, quroui::runtime::make_private_directory(logs));
  }
  const fs::path runtime_dir = data_dir / "runtime";
  if (!is_link(runtime_dir)) {
    note_failure(loose, runtime_dir, quroui::runtime::make_private_directory(runtime_dir));
  }
  for (const fs::path& file : {quroui::ai_agent::process_registry::registry_path(data_dir),
                               quroui::extension::resolve_state_file_path(data_dir),
                               data_dir / quroui::skill::kExternalPathsFileName}) {
    if (!is_link(file)) note_failure(loose, file, quroui::runtime::make_private_file(file));
  }
  return loose;
}

std::vector<LooseEntry> tighten_old_log_files(const fs::path& log_dir) {
  std::vector<LooseEntry> loose;
  std::error_code ec;
  // Only the user's own files, never through a link: a given log folder may
  // be shared (sticky), and what another user put there is theirs.
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (!is_server_log_file(it->path()) || ::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      note_failure(loose, it->path(), quroui::runtime::make_private_file(it->path()));
    }
  }
  return loose;
}

}  // namespace pellixcore::bootstrap
