#include "quroui_file/shadow_repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/logging.h"
#include "base/private_files.h"
#include "base/siphash.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"
#include "quroui_file/git_filters.h"
#include "quroui_file/git_states.h"
#include "quroui_file/readable.h"
#include "quroui_file/repo_format.h"
#include "quroui_file/work_tree.h"
#include "quroui_file/write_support.h"
#include "quroui_runtime/file_io.h"

namespace quroui::file::shadow {

namespace fs = std::filesystem;

const std::string_view kShadowExclude =
    "node_modules/\ndist/\nbuild/\ntarget/\n.venv/\n__pycache__/\n.DS_Store\nThumbs.db\n"
    "*.pyc\n.env\n.env.local\n.next/\n.nuxt/\n.output/\n";

namespace {

constexpr std::string_view kSnapshotLog = "quroui_file::snapshot";
constexpr const char* kSignatureName = "quroui";
// A reserved top-level domain: the address can never reach a mailbox.
constexpr const char* kSignatureEmail = "quroui@snapshot.invalid";

std::function<void()> g_baseline_walk_hook;

// libgit2's description of the last failure on this thread.
std::string git_text(int code) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && *e->message != '\0') return e->message;
  return fmt::format("libgit2 error {}", code);
}

FileError internal(std::string message) { return FileError::Internal(std::move(message)); }

// libgit2's failure `code` of `what`: the file system's refusal named, as
// the user can set it right, and anything else Internal.
FileError git_failure(int code, std::string_view what) {
  if (auto refused = file_system_refused(code, what)) return std::move(*refused);
  return internal(fmt::format("{}: {}", what, git_text(code)));
}

FileError refused_path(std::string_view file_path) {
  return FileError::BadRequest(
      fmt::format("Path is outside the workspace: {}", base::utf8_lossy(file_path)));
}

FileError beyond_link(std::string_view file_path) {
  return FileError::BadRequest(
      fmt::format("Path is beyond a symbolic link: {}", base::utf8_lossy(file_path)));
}

// A folder of the baseline, or a submodule (which the work tree holds as a
// folder): the routes act on files.
FileError not_a_file(std::string_view file_path) {
  return FileError::BadRequest(
      fmt::format("Cannot act on {}: it is a folder, not a file", base::utf8_lossy(file_path)));
}

template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitFree<T, Free>>;

using Index = GitPtr<git_index, git_index_free>;
using Reference = GitPtr<git_reference, git_reference_free>;
using Object = GitPtr<git_object, git_object_free>;
using Tree = GitPtr<git_tree, git_tree_free>;
using TreeEntry = GitPtr<git_tree_entry, git_tree_entry_free>;
using Blob = GitPtr<git_blob, git_blob_free>;
using Commit = GitPtr<git_commit, git_commit_free>;
using Signature = GitPtr<git_signature, git_signature_free>;
using Config = GitPtr<git_config, git_config_free>;
using StatusList = GitPtr<git_status_list, git_status_list_free>;
using BranchIterator = GitPtr<git_branch_iterator, git_branch_iterator_free>;
using Odb = GitPtr<git_odb, git_odb_free>;

// A one-path list for libgit2; it points into `path`, which must outlive it.
struct OnePath {
  explicit OnePath(const std::string& path) : text(const_cast<char*>(path.c_str())) {}
  char* text;
  git_strarray array() { return git_strarray{&text, 1}; }
};

// A list that makes a checkout touch exactly one work-tree path, whatever
// its name holds, for a checkout run with GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH.
// That flag compares names literally, but libgit2 still narrows its walk to
// the list's common prefix with backslashes taken as escapes ("a\b" walks
// from "ab" and so never reaches "a\b"). A name with a backslash gets a
// second entry that shares its prefix up to the first backslash and then
// names a ".git" entry, which no walk yields and no index may hold: the walk
// starts early enough and the extra entry matches nothing.
struct LiteralPath {
  explicit LiteralPath(const std::string& path) : literal(path) {
    const std::size_t slash = path.find('\\');
    if (slash == std::string::npos) return;
    decoy = path.substr(0, slash);
    if (!decoy.empty() && decoy.back() != '/') decoy.push_back('/');
    decoy += ".git";
  }
  std::string literal;
  std::string decoy;
  char* texts[2] = {nullptr, nullptr};
  git_strarray array() {
    texts[0] = literal.data();
    texts[1] = decoy.data();
    return git_strarray{texts, decoy.empty() ? std::size_t{1} : std::size_t{2}};
  }
};

// The configuration text of the repository at `repo_path`, looked up in
// the folder's `.git` or the folder itself.
std::optional<std::string> repository_config(const fs::path& repo_path) {
  for (const fs::path& config : {repo_path / ".git" / "config", repo_path / "config"}) {
    std::ifstream in(config, std::ios::binary);
    if (!in) continue;
    // A configuration is small; one that is not is not read past 1 MiB.
    std::string text(1 << 20, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
  }
  return std::nullopt;
}

// The object format the configuration of the repository names.
std::optional<std::string> object_format(const fs::path& repo_path) {
  auto text = repository_config(repo_path);
  return text ? repository_object_format(*text) : std::nullopt;
}

// A repository that libgit2 cannot open. One in an object format it does
// not read (libgit2 1.5 reads SHA-1 repositories only) is the caller's to
// know about, by name; anything else is Internal with `what`. Either is
// logged with libgit2's cause, which the answer of an Internal leaves out.
FileError unreadable_format(const std::string& repo_path, const std::string& format,
                            const std::string& cause) {
  const std::string shown = base::utf8_lossy(repo_path);
  base::log::warn(kSnapshotLog, "cannot read a workspace repository",
                  {{"path", shown}, {"format", format}, {"cause", cause}});
  return FileError::BadRequest(
      fmt::format("Cannot read the git repository at {}: its object format is {}, which "
                  "snapshots do not support ({})",
                  shown, base::utf8_lossy(format), cause));
}

// A repository whose format names an extension that libgit2 does not
// read (extensions.worktreeConfig of a sparse clone) is the caller's to
// know about, by name, logged with libgit2's cause.
FileError unknown_extension(const std::string& repo_path, std::string_view name,
                            std::string_view cause) {
  const std::string shown = base::utf8_lossy(repo_path);
  base::log::warn(
      kSnapshotLog, "cannot read a workspace repository",
      {{"path", shown}, {"extension", std::string(name)}, {"cause", std::string(cause)}});
  return FileError::BadRequest(
      fmt::format("Cannot read the git repository at {}: it uses the repository extension {}, "
                  "which snapshots do not support ({})",
                  shown, base::utf8_lossy(name), cause));
}

// Asked before libgit2 opens the repository: refusing the format itself or
// an extension, libgit2 1.5 leaks what it read of the configuration.
FileResult<void> readable_format(const std::string& repo_path) {
  const auto text = repository_config(repo_path);
  if (!text) return {};
  if (auto format = repository_object_format(*text); format && *format != "sha1") {
    return std::unexpected(unreadable_format(
        repo_path, *format, "this libgit2 reads repositories with SHA-1 objects only"));
  }
  if (auto name = unknown_repository_extension(*text)) {
    return std::unexpected(
        unknown_extension(repo_path, *name, "this libgit2 does not read that extension"));
  }
  return {};
}

// The index formats of git that libgit2 1.5 cannot read, told by its
// refusal: a split index (its "link" extension), a sparse index ("sdir") and
// an index written without its checksum (git 2.40's index.skipHash, whose
// trailing checksum is all zeros).
std::optional<std::string> unreadable_index_format(std::string_view cause,
                                                   const fs::path& index_file) {
  if (cause.find("'link'") != std::string_view::npos) return "a split index (core.splitIndex)";
  if (cause.find("'sdir'") != std::string_view::npos) return "a sparse index (index.sparse)";
  if (cause.find("checksum") == std::string_view::npos) return std::nullopt;
  std::ifstream in(index_file, std::ios::binary | std::ios::ate);
  constexpr std::streamoff kHashSize = 20;
  if (!in || in.tellg() < kHashSize) return std::nullopt;
  in.seekg(-kHashSize, std::ios::end);
  char hash[kHashSize] = {};
  if (!in.read(hash, kHashSize)) return std::nullopt;
  if (std::any_of(std::begin(hash), std::end(hash), [](char c) { return c != 0; })) {
    return std::nullopt;
  }
  return "an index without a checksum (index.skipHash)";
}

// The workspace repository's index must be readable, or nothing but the
// branch could be served from it: refused as the caller's to know about,
// with the format named where it is one git writes, never an Internal that
// says nothing.
FileResult<void> readable_index(git_repository* repo, const std::string& repo_path) {
  git_index* index = nullptr;
  if (int rc = git_repository_index(&index, repo); rc != 0) {
    const std::string cause = git_text(rc);
    const std::string shown = base::utf8_lossy(repo_path);
    const auto format =
        unreadable_index_format(cause, fs::path(git_repository_path(repo)) / "index");
    base::log::warn(kSnapshotLog, "cannot read a workspace repository's index",
                    {{"path", shown}, {"format", format.value_or("unknown")}, {"cause", cause}});
    if (format) {
      return std::unexpected(FileError::BadRequest(
          fmt::format("Cannot read the git repository at {}: its index is {}, which snapshots "
                      "do not support ({})",
                      shown, *format, cause)));
    }
    return std::unexpected(FileError::BadRequest(
        fmt::format("Cannot read the git index of the repository at {}: {}", shown, cause)));
  }
  git_index_free(index);
  return {};
}

// What to say of a repository of `state` that libgit2 cannot open.
std::string_view refusal_prefix(SnapshotMode mode) {
  return mode == SnapshotMode::GitRepo ? "Cannot use the git repository at "
                                       : "Cannot take a snapshot of ";
}

FileError open_failure(std::string_view what, const WorkspaceState& state, int rc) {
  const std::string& repo_path = state.repo_path;
  const std::string cause = git_text(rc);
  if (auto owner = foreign_owner(refusal_prefix(state.mode), state.workspace_path, rc, cause)) {
    return std::move(*owner);
  }
  const std::string shown = base::utf8_lossy(repo_path);
  if (cause.find("objectformat") != std::string::npos) {
    return unreadable_format(repo_path, object_format(repo_path).value_or("unknown"), cause);
  }
  // One the configuration read before did not show (an include).
  constexpr std::string_view kUnknownExtension = "unsupported extension name ";
  if (const std::size_t at = cause.find(kUnknownExtension); at != std::string::npos) {
    return unknown_extension(repo_path, cause.substr(at + kUnknownExtension.size()), cause);
  }
  base::log::warn(kSnapshotLog, "cannot open a snapshot repository",
                  {{"path", shown}, {"cause", cause}});
  return internal(fmt::format("{}: {}", what, cause));
}

// A workspace repository is used only when the folder it writes is the
// workspace itself. Its configuration (`core.worktree`), a `.git` file
// leading to another folder's repository, or a bare repository would have
// every listing and every restore work on another folder, which the
// workspace checks never see.
FileResult<void> own_work_tree(git_repository* repo, const fs::path& workspace) {
  const std::string shown = path_text(workspace);
  const auto refuse = [&](std::string why) {
    base::log::warn(kSnapshotLog, "refusing a workspace repository whose work tree is elsewhere",
                    {{"path", shown}, {"reason", why}});
    return std::unexpected(FileError::BadRequest(fmt::format(
        "Cannot use the git repository at {}: {}; snapshots work only on a repository whose "
        "work tree is the workspace",
        shown, why)));
  };
  const char* workdir = git_repository_workdir(repo);
  if (git_repository_is_bare(repo) || workdir == nullptr) {
    return refuse("it is a bare repository, with no work tree");
  }
  auto resolved = resolve_path(fs::path(workdir));
  if (!resolved || *resolved != workspace) {
    std::string shown_workdir = base::utf8_lossy(workdir);
    while (shown_workdir.size() > 1 && shown_workdir.back() == '/') shown_workdir.pop_back();
    return refuse(fmt::format("its work tree is {}", shown_workdir));
  }
  // A `.git` file (or link) that leads to the `.git` folder of another
  // folder: that repository's work tree is that folder. (A linked work
  // tree's or a submodule's `.git` file leads into `worktrees/` or
  // `modules/`.)
  struct stat st {};
  if (::lstat((workspace / ".git").c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    git_config* raw = nullptr;
    bool configured = false;
    if (git_repository_config_snapshot(&raw, repo) == 0) {
      Config config(raw);
      git_config_entry* entry = nullptr;
      if (git_config_get_entry(&entry, config.get(), "core.worktree") == 0) {
        configured = true;
        git_config_entry_free(entry);
      }
    }
    auto git_dir = resolve_path(fs::path(git_repository_path(repo)));
    if (!configured && git_dir && git_dir->filename() == ".git" &&
        git_dir->parent_path() != workspace) {
      return refuse(fmt::format("its .git entry leads to the repository of {}, whose work tree "
                                "that folder is",
                                path_text(git_dir->parent_path())));
    }
  }
  return {};
}

// Nothing at `path` (not followed); an error for anything there that is not
// a directory of ours; true when our directory is there.
FileResult<bool> own_directory_at(const fs::path& path, std::string_view what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(
        internal(fmt::format("{} {}: {}", what, path_text(path), common::os_error_text(errno))));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    const std::string message =
        fmt::format("{} {}: not a folder of this user's; refusing to use it", what, path_text(path));
    base::log::warn(kSnapshotLog, "refusing a snapshot folder", {{"reason", message}});
    return std::unexpected(FileError::Refused(message));
  }
  return true;
}

// Links followed, as the work tree's own files are.
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

FileResult<git_commit*> peel_head(git_repository* repo, Reference& head, Object& commit,
                                  std::string_view head_text, std::string_view peel_text) {
  git_reference* ref = nullptr;
  if (int rc = git_repository_head(&ref, repo); rc != 0) {
    return std::unexpected(internal(fmt::format("{}: {}", head_text, git_text(rc))));
  }
  head.reset(ref);
  git_object* obj = nullptr;
  if (int rc = git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT); rc != 0) {
    return std::unexpected(internal(fmt::format("{}: {}", peel_text, git_text(rc))));
  }
  commit.reset(obj);
  return reinterpret_cast<git_commit*>(obj);
}

FileResult<Index> repository_index(git_repository* repo) {
  git_index* index = nullptr;
  if (int rc = git_repository_index(&index, repo); rc != 0) {
    return std::unexpected(git_failure(rc, "Failed to get index"));
  }
  return Index(index);
}

FileResult<void> write_index(git_index* index) {
  if (int rc = git_index_write(index); rc != 0) {
    if (auto locked = locked_index(git_index_owner(index), rc)) return std::unexpected(*locked);
    return std::unexpected(git_failure(rc, "Failed to write index"));
  }
  return {};
}

// A folder of the work tree that holds a repository of its own is given
// to the add as one path ending in "/", which libgit2 cannot add ("invalid
// path"); such folders are set aside here instead.
int set_nested_repos_aside(const char* path, const char* /*matched*/, void* payload) {
  const std::string_view p(path);
  if (p.empty() || p.back() != '/') return 0;
  static_cast<std::vector<std::string>*>(payload)->emplace_back(p);
  return 1;
}

bool ignored(git_repository* repo, const std::string& path) {
  int is = 0;
  return git_ignore_path_is_ignored(&is, repo, path.c_str()) == 0 && is != 0;
}

// The files under `dir` (a work-tree folder, ending in "/") as the work
// tree's own files: every entry named ".git" left out (so the repositories
// nested there are plain folders), ignored ones too, links listed as
// themselves and never followed. FIFOs, sockets and devices are skipped as
// libgit2's own walk skips them: adding one would read it.
void nested_files(git_repository* repo, const fs::path& workdir, const std::string& dir,
                  std::vector<std::string>& out) {
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::vector<std::pair<std::string, bool>> entries;
    for (fs::directory_iterator it(workdir / folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (name == ".git") continue;
      const fs::file_type type = it->symlink_status(ec).type();
      if (ec) break;
      const bool is_dir = type == fs::file_type::directory;
      if (!is_dir && type != fs::file_type::regular && type != fs::file_type::symlink) continue;
      entries.emplace_back(folder + name + (is_dir ? "/" : ""), is_dir);
    }
    // Files in name order, each folder's before those of its subfolders,
    // which follow in name order too (the stack takes them reversed).
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> folders;
    for (auto& [path, is_dir] : entries) {
      if (ignored(repo, path)) continue;
      if (is_dir) {
        folders.push_back(std::move(path));
      } else {
        out.push_back(std::move(path));
      }
    }
    pending.insert(pending.end(), std::make_move_iterator(folders.rbegin()),
                   std::make_move_iterator(folders.rend()));
  }
}

// git_index_add_all over everything ("*") that the ignore rules let
// through. The folders of nested repositories are left out, and with
// `their_files` their files are added one by one instead.
int add_all(git_index* index, bool their_files = true) {
  std::string everything = "*";
  OnePath spec(everything);
  git_strarray paths = spec.array();
  std::vector<std::string> nested;
  if (int rc = git_index_add_all(index, &paths, GIT_INDEX_ADD_DEFAULT, set_nested_repos_aside,
                                 &nested);
      rc != 0) {
    return rc;
  }
  if (!their_files || nested.empty()) return 0;
  git_repository* repo = git_index_owner(index);
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return 0;
  std::vector<std::string> files;
  for (const std::string& dir : nested) nested_files(repo, workdir, dir, files);
  for (const std::string& file : files) {
    if (int rc = git_index_add_bypath(index, file.c_str()); rc != 0) return rc;
  }
  return 0;
}

// A config value of `repo` as text; nullopt when unset or unreadable.
std::optional<std::string> config_text(git_repository* repo, const char* name) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return std::nullopt;
  Config config(raw);
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, config.get(), name) != 0 || entry == nullptr) {
    return std::nullopt;
  }
  // A key without a value ("[core] autocrlf") is true, as git reads it.
  std::optional<std::string> value = entry->value != nullptr ? entry->value : "true";
  git_config_entry_free(entry);
  return value;
}

bool config_false(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v = *value;
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "false" || v == "no" || v == "off" || v == "0" || v.empty();
}

bool exists_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether libgit2 could run a filter over some file of a work tree that
// holds no rule file of its own: only a line-ending conversion asked for
// in the configuration, or attributes from outside the work tree.
bool filters_from_outside(git_repository* repo) {
  if (!config_false(config_text(repo, "core.autocrlf"))) return true;
  if (config_text(repo, "core.attributesfile")) return true;
  if (exists_entry(fs::path(git_repository_path(repo)) / "info/attributes")) return true;
  if (exists_entry("/etc/gitattributes")) return true;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0' && exists_entry(fs::path(xdg) / "git/attributes")) {
    return true;
  }
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' &&
         exists_entry(fs::path(home) / ".config/git/attributes");
}

// One file or link of the baseline: its work-tree path and what lstat said.
struct BaselineEntry {
  std::string path;
  struct stat st {};
};

// The files and links below the work-tree folder `folder` (empty or ending
// in "/"; `base` is the work tree's path ending in "/") as the baseline
// takes them: every entry named ".git" left out (a repository nested there
// gives its files as plain ones), folders and files the ignore rules keep
// out skipped, links listed as themselves, FIFOs, sockets and devices
// skipped. One lstat per entry; a folder is read through its open
// descriptor. Sets `give_back` when the add must be libgit2's: some folder
// holds a ".gitattributes". A link to a folder that a folder rule matches
// is left out, as libgit2's own add leaves it out.
// False when a folder could not be opened or read (the caller then leaves
// the add to libgit2, which says what failed). The depth is bounded by the
// walk that refused deeper trees before. Folders are opened below the work
// tree's open folder `root`, never through a link: one swapped in for a
// folder since it was listed fails the open.
bool baseline_entries(git_repository* repo, int root, const std::string& folder,
                      std::vector<char>& listing, std::vector<BaselineEntry>& out,
                      bool& give_back) {
  auto opened = open_below(root, folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return false;
  const UniqueFd dir = std::move(*opened);
  bool ok = true;
  std::vector<std::string> folders;
  const bool listed = for_each_entry(dir.get(), listing, [&](const dirent64* entry) {
    const std::string_view name(entry->d_name);
    // ".git" in any case, as libgit2's walk leaves it out.
    if (!ok || name == "." || name == ".." || ::strcasecmp(entry->d_name, ".git") == 0) return;
    if (name == ".gitattributes") give_back = true;
    BaselineEntry e{folder + std::string(name), {}};
    if (::fstatat(dir.get(), entry->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISDIR(e.st.st_mode)) {
      folders.push_back(std::move(e.path) + "/");
    } else if ((S_ISREG(e.st.st_mode) || S_ISLNK(e.st.st_mode)) && !ignored(repo, e.path)) {
      out.push_back(std::move(e));
    }
  });
  if (!ok || !listed) return false;
  for (const std::string& sub : folders) {
    if (ignored(repo, sub)) continue;
    if (!baseline_entries(repo, root, sub, listing, out, give_back)) return false;
  }
  return true;
}

// Files up to this size are read whole when their blob is written.
constexpr git_object_size_t kWholeBlobBytes = 1 << 20;

// Writes the blob of `entry` (a file's bytes as they are, a link's target)
// into `odb`, a file above kWholeBlobBytes through a stream, so that a
// large file is never held whole. The
// entry is reached below the work tree's open folder `root` through no
// link, so a folder on its way swapped for a link since the walk cannot
// bring in a file from elsewhere. A file's stat is taken again from its
// open descriptor, as the index keeps it. Answers 1 when the entry changed
// since the walk (gone, reached through a link, no longer a file or a
// link, or a size that moved while it was read): the caller then leaves
// the whole add to libgit2.
int write_baseline_blob(git_odb* odb, int root, BaselineEntry& entry, git_oid& id,
                        std::size_t& blob_size) {
  const fs::path rel(entry.path);
  std::string link;
  UniqueFd fd;
  if (S_ISLNK(entry.st.st_mode)) {
    auto parent = open_below(root, rel.parent_path(), O_PATH | O_DIRECTORY);
    if (!parent) return 1;
    link.resize(static_cast<std::size_t>(entry.st.st_size) + 1);
    const ssize_t n = ::readlinkat(parent->get(), rel.filename().c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size()) return 1;
    link.resize(static_cast<std::size_t>(n));
  } else {
    auto opened = open_below(root, rel, O_RDONLY | O_NONBLOCK);
    if (!opened) return 1;
    fd = std::move(*opened);
    if (::fstat(fd.get(), &entry.st) != 0 || !S_ISREG(entry.st.st_mode)) return 1;
  }
  const auto size = S_ISLNK(entry.st.st_mode) ? static_cast<git_object_size_t>(link.size())
                                              : static_cast<git_object_size_t>(entry.st.st_size);
  blob_size = static_cast<std::size_t>(size);
  // A blob the repository has already (files of the same bytes: licences,
  // generated stubs, copies) is only hashed, as git does: git_odb_write
  // looks its id up before it compresses and writes anything, where a
  // stream always writes. Files up to kWholeBlobBytes are read whole for it.
  if (S_ISLNK(entry.st.st_mode)) {
    return git_odb_write(&id, odb, link.data(), link.size(), GIT_OBJECT_BLOB);
  }
  if (size <= kWholeBlobBytes) {
    // One byte more than the size, so that a file that grew is seen.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 1;
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (have != static_cast<std::size_t>(size)) return 1;
    return git_odb_write(&id, odb, bytes.data(), have, GIT_OBJECT_BLOB);
  }
  git_odb_stream* raw = nullptr;
  if (int rc = git_odb_open_wstream(&raw, odb, size, GIT_OBJECT_BLOB); rc != 0) return rc;
  std::unique_ptr<git_odb_stream, void (*)(git_odb_stream*)> stream(raw, git_odb_stream_free);
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    if (int rc = git_odb_stream_write(stream.get(), chunk.data(), static_cast<std::size_t>(n));
        rc != 0) {
      return rc;
    }
  }
  // A size that changed while the file was read fails here.
  return git_odb_stream_finalize_write(&id, stream.get()) == 0 ? 0 : 1;
}

// The blobs the baseline wrote, answered from memory. libgit2 makes sure
// of every object an index entry or a tree names by reading its header,
// which for a loose object opens and inflates its file (twice per file of
// the baseline), and git_odb_write first asks whether the object is there
// already. Put before the loose store, this answers both for what this
// handle wrote itself; anything else goes on to the stores on disk.
struct WrittenBlobs {
  git_odb_backend parent;  // first, as libgit2 hands this back
  std::unordered_map<std::string, std::size_t>* sizes;

  static WrittenBlobs* of(git_odb_backend* backend) {
    return reinterpret_cast<WrittenBlobs*>(backend);
  }
  static std::string key(const git_oid* id) {
    return std::string(reinterpret_cast<const char*>(id->id), GIT_OID_RAWSZ);
  }
  static int read_header(std::size_t* size, git_object_t* type, git_odb_backend* backend,
                         const git_oid* id) {
    const auto& sizes = *of(backend)->sizes;
    const auto it = sizes.find(key(id));
    if (it == sizes.end()) return GIT_ENOTFOUND;
    *size = it->second;
    *type = GIT_OBJECT_BLOB;
    return 0;
  }
  static int exists(git_odb_backend* backend, const git_oid* id) {
    return of(backend)->sizes->contains(key(id)) ? 1 : 0;
  }
  static void free(git_odb_backend* backend) {
    delete of(backend)->sizes;
    delete of(backend);
  }
};
static_assert(std::is_standard_layout_v<WrittenBlobs>);

// Ahead of every store of `odb` (which then owns it); null when libgit2
// refused it, and the baseline goes on without.
WrittenBlobs* remember_written_blobs(git_odb* odb) {
  auto* backend = new WrittenBlobs{};
  if (git_odb_init_backend(&backend->parent, GIT_ODB_BACKEND_VERSION) != 0) {
    delete backend;
    return nullptr;
  }
  backend->sizes = new std::unordered_map<std::string, std::size_t>();
  backend->parent.read_header = &WrittenBlobs::read_header;
  backend->parent.exists = &WrittenBlobs::exists;
  backend->parent.free = &WrittenBlobs::free;
  // Above the loose (1) and packed (2) stores.
  if (git_odb_add_backend(odb, &backend->parent, 100) != 0) {
    WrittenBlobs::free(&backend->parent);
    return nullptr;
  }
  return backend;
}

// The baseline's index without libgit2's walk and add, which stat each
// file several times and resolve its every folder for the attributes of
// each filter: with no rule file in the tree and none from outside, no
// filter applies and each file's blob is its bytes. Answers 1 when that
// does not hold (the caller then adds through libgit2), else 0 or a
// libgit2 error.
int add_baseline_directly(git_index* index) {
  git_repository* repo = git_index_owner(index);
  const char* workdir_text = git_repository_workdir(repo);
  if (workdir_text == nullptr || filters_from_outside(repo)) return 1;
  const UniqueFd root(::open(workdir_text, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return 1;
  std::vector<BaselineEntry> entries;
  std::vector<char> listing(kListingBytes);
  bool give_back = false;
  if (!baseline_entries(repo, root.get(), "", listing, entries, give_back) || give_back) {
    return 1;
  }
  if (g_baseline_walk_hook) g_baseline_walk_hook();
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc != 0) return rc;
  Odb odb(odb_raw);
  WrittenBlobs* written = remember_written_blobs(odb.get());
  const bool trust_mode = !config_false(config_text(repo, "core.filemode").value_or("true"));
  // In the index's order, so that each entry goes in at its end.
  std::ranges::sort(entries, {}, &BaselineEntry::path);
  for (BaselineEntry& e : entries) {
    git_index_entry entry{};
    std::size_t blob_size = 0;
    if (int rc = write_baseline_blob(odb.get(), root.get(), e, entry.id, blob_size); rc != 0) {
      return rc;
    }
    if (written != nullptr) written->sizes->try_emplace(WrittenBlobs::key(&entry.id), blob_size);
    entry.ctime.seconds = static_cast<std::int32_t>(e.st.st_ctim.tv_sec);
    entry.ctime.nanoseconds = static_cast<std::uint32_t>(e.st.st_ctim.tv_nsec);
    entry.mtime.seconds = static_cast<std::int32_t>(e.st.st_mtim.tv_sec);
    entry.mtime.nanoseconds = static_cast<std::uint32_t>(e.st.st_mtim.tv_nsec);
    entry.dev = static_cast<std::uint32_t>(e.st.st_dev);
    entry.ino = static_cast<std::uint32_t>(e.st.st_ino);
    if (S_ISLNK(e.st.st_mode)) {
      entry.mode = GIT_FILEMODE_LINK;
    } else {
      entry.mode = trust_mode && (e.st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE
                                                               : GIT_FILEMODE_BLOB;
    }
    entry.uid = e.st.st_uid;
    entry.gid = e.st.st_gid;
    entry.file_size = static_cast<std::uint32_t>(e.st.st_size);
    entry.path = e.path.c_str();
    if (int rc = git_index_add(index, &entry); rc != 0) return rc;
  }
  return 0;
}

FileResult<void> commit_baseline(git_repository* repo) {
  auto index = repository_index(repo);
  if (!index) return std::unexpected(index.error());
  int added = add_baseline_directly(index->get());
  if (added == 1) {
    // What the walk added before it gave up goes: libgit2 adds it all.
    added = git_index_clear(index->get());
    if (added == 0) added = add_all(index->get());
  }
  if (added != 0) {
    return std::unexpected(
        internal(fmt::format("Failed to add files to index: {}", git_text(added))));
  }
  if (auto written = write_index(index->get()); !written) return written;
  git_oid tree_id;
  if (int rc = git_index_write_tree(&tree_id, index->get()); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to write tree: {}", git_text(rc))));
  }
  git_tree* tree_raw = nullptr;
  if (int rc = git_tree_lookup(&tree_raw, repo, &tree_id); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to find tree: {}", git_text(rc))));
  }
  Tree tree(tree_raw);
  git_signature* sig_raw = nullptr;
  if (int rc = git_signature_now(&sig_raw, kSignatureName, kSignatureEmail); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to create signature: {}", git_text(rc))));
  }
  Signature sig(sig_raw);
  git_oid commit_id;
  if (int rc = git_commit_create(&commit_id, repo, "HEAD", sig.get(), sig.get(), nullptr,
                                 "Initial snapshot", tree.get(), 0, nullptr);
      rc != 0) {
    return std::unexpected(
        internal(fmt::format("Failed to create initial commit: {}", git_text(rc))));
  }
  return {};
}

FileResult<void> configure_shadow(git_repository* repo, const fs::path& workspace) {
  const std::string workdir = workspace.native();
  if (int rc = git_repository_set_workdir(repo, workdir.c_str(), 0); rc != 0) {
    return std::unexpected(internal(
        fmt::format("Failed to set workdir to {}: {}", path_text(workspace), git_text(rc))));
  }
  git_config* config_raw = nullptr;
  if (int rc = git_repository_config(&config_raw, repo); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to open repo config: {}", git_text(rc))));
  }
  Config config(config_raw);
  const std::string worktree = path_text(workspace);
  if (int rc = git_config_set_string(config.get(), "core.worktree", worktree.c_str()); rc != 0) {
    return std::unexpected(
        internal(fmt::format("Failed to set core.worktree to {}: {}", worktree, git_text(rc))));
  }
  const fs::path info = fs::path(git_repository_path(repo)) / "info";
  std::error_code ec;
  fs::create_directories(info, ec);
  if (ec) {
    return std::unexpected(internal(fmt::format("Failed to create info dir {}: {}", path_text(info),
                                                common::os_error_text(ec))));
  }
  if (auto wrote = runtime::write_text_file(info / "exclude", kShadowExclude); !wrote) {
    return std::unexpected(
        internal(fmt::format("Failed to write exclude rules: {}", wrote.error().message)));
  }
  return {};
}

// Every later opening of the shadow repository refuses a work tree of
// another user that is not listed in safe.directory; asked now, before the
// workspace is read into the baseline. Other failures are left to that
// opening to tell.
FileResult<void> trusted_work_tree(const fs::path& shadow_dir, const fs::path& workspace) {
  git_repository* raw = nullptr;
  const int rc = git_repository_open(&raw, shadow_dir.c_str());
  if (rc == 0) {
    git_repository_free(raw);
    return {};
  }
  if (auto owner =
          foreign_owner(refusal_prefix(SnapshotMode::Snapshot), workspace, rc, git_text(rc))) {
    return std::unexpected(std::move(*owner));
  }
  return {};
}

// A fresh 0700 folder of ours at `shadow_dir`; mkdir never follows a link
// put there, so whatever appeared since the cleanup makes it fail.
FileResult<void> make_shadow_dir(const fs::path& shadow_dir) {
  const auto failed = [&](int err) {
    return std::unexpected(
        internal(fmt::format("Failed to create snapshot dir {}: {}", path_text(shadow_dir),
                             common::os_error_text(err))));
  };
  if (::mkdir(shadow_dir.c_str(), 0700) != 0) return failed(errno);
  // The process's umask may have taken bits away; never more than 0700.
  if (::chmod(shadow_dir.c_str(), 0700) != 0) return failed(errno);
  return {};
}

}  // namespace

void set_baseline_walk_hook_for_testing(std::function<void()> hook) {
  g_baseline_walk_hook = std::move(hook);
}

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

void RepositoryCloser::operator()(git_repository* repo) const { git_repository_free(repo); }

fs::path temp_repo_path(const fs::path& temp_dir, std::string_view workspace_text) {
  base::SipHasher13 hasher;
  hasher.write_str(workspace_text);
  return temp_dir / detail::kPrivateTempFolder / fmt::format("quroui-snapshot-{:016x}", hasher.finish());
}

FileResult<fs::path> resolve_workspace(std::string_view workspace) {
  const fs::path path{std::string(workspace)};
  if (!exists_followed(path)) {
    return std::unexpected(
        FileError::NotFound(fmt::format("Workspace not found: {}", base::utf8_lossy(workspace))));
  }
  auto canon = resolve_path(path);
  if (!canon) {
    return std::unexpected(
        internal(fmt::format("Failed to canonicalize workspace path {}: {}",
                             base::utf8_lossy(workspace), common::os_error_text(canon.error()))));
  }
  return std::move(*canon);
}

FileResult<void> init_snapshot_repo(const fs::path& workspace, const fs::path& shadow_dir) {
  ensure_libgit2();
  // The folder that holds it is the user's alone, so nobody else can have
  // taken its name first, or swap it afterwards.
  if (auto parent = detail::private_folder_at(shadow_dir.parent_path(),
                                              "Failed to create snapshot dir");
      !parent) {
    return std::unexpected(std::move(parent.error()));
  }
  auto existing = own_directory_at(shadow_dir, "Failed to clean up existing snapshot dir");
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (auto removed = runtime::remove_tree(shadow_dir); !removed) {
      return std::unexpected(internal(fmt::format("Failed to clean up existing snapshot dir {}: {}",
                                                  path_text(shadow_dir), removed.error().message)));
    }
  }
  if (auto made = make_shadow_dir(shadow_dir); !made) return made;

  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                  GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
  git_repository* raw = nullptr;
  if (int rc = git_repository_init_ext(&raw, shadow_dir.c_str(), &options); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to init snapshot repo at {}: {}",
                                                path_text(shadow_dir), git_text(rc))));
  }
  Repository repo(raw);
  if (auto configured = configure_shadow(repo.get(), workspace); !configured) return configured;
  if (auto trusted = trusted_work_tree(shadow_dir, workspace); !trusted) return trusted;
  if (auto rules = refuse_special_rules(repo.get(), workspace, true); !rules) return rules;
  return commit_baseline(repo.get());
}

FileResult<PreparedWorkspace> prepare_workspace(const fs::path& canonical,
                                                const fs::path& temp_dir) {
  ensure_libgit2();
  // The folder was admitted by this canonical form; one of its components
  // swapped for a link since would make it another folder.
  auto again = resolve_path(canonical);
  if (!again || *again != canonical) {
    return std::unexpected(internal(
        fmt::format("Failed to canonicalize workspace path {}: it changed while being prepared",
                    path_text(canonical))));
  }
  PreparedWorkspace prepared;
  prepared.state.workspace_path = canonical;
  const std::string text = path_text(canonical);
  if (exists_followed(canonical / ".git")) {
    prepared.state.mode = SnapshotMode::GitRepo;
    prepared.state.repo_path = text;
  } else {
    prepared.state.mode = SnapshotMode::Snapshot;
    const fs::path shadow_dir = temp_repo_path(temp_dir, text);
    if (auto built = init_snapshot_repo(canonical, shadow_dir); !built) {
      return std::unexpected(built.error());
    }
    prepared.state.repo_path = shadow_dir.native();
  }
  if (prepared.state.mode == SnapshotMode::GitRepo) {
    if (auto readable = readable_format(prepared.state.repo_path); !readable) {
      return std::unexpected(readable.error());
    }
  }
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, prepared.state.repo_path.c_str()); rc != 0) {
    return std::unexpected(open_failure("Failed to open repo after init", prepared.state, rc));
  }
  Repository repo(raw);
  if (prepared.state.mode == SnapshotMode::GitRepo) {
    if (auto own = own_work_tree(repo.get(), canonical); !own) {
      return std::unexpected(std::move(own.error()));
    }
    if (auto readable = readable_index(repo.get(), prepared.state.repo_path); !readable) {
      return std::unexpected(readable.error());
    }
  }
  const fs::path git_dir(git_repository_path(repo.get()));
  prepared.state.git_dir = resolve_path(git_dir).value_or(git_dir.lexically_normal());
  prepared.info = build_info(prepared.state.mode, repo.get());
  return prepared;
}

FileResult<void> remove_shadow_dir(const fs::path& shadow_dir) {
  auto existing = own_directory_at(shadow_dir, "Failed to remove snapshot dir");
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return {};
  if (auto removed = runtime::remove_tree(shadow_dir); !removed) {
    return std::unexpected(internal(fmt::format("Failed to remove snapshot dir {}: {}",
                                                path_text(shadow_dir), removed.error().message)));
  }
  return {};
}

FileResult<Repository> open_repo(const WorkspaceState& state) {
  ensure_libgit2();
  if (auto present = refuse_gone_workspace(state.workspace_path); !present) {
    return std::unexpected(std::move(present.error()));
  }
  if (state.mode == SnapshotMode::Snapshot) {
    // A folder swapped in by someone else is never opened as ours.
    auto ours = own_directory_at(state.repo_path, "Failed to open git repo at");
    if (!ours) return std::unexpected(ours.error());
    if (!*ours || shadow_gone(state)) return std::unexpected(shadow_gone_error(state));
  } else if (auto readable = readable_format(state.repo_path); !readable) {
    return std::unexpected(readable.error());
  }
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, state.repo_path.c_str()); rc != 0) {
    return std::unexpected(open_failure(
        fmt::format("Failed to open git repo at {}", base::utf8_lossy(state.repo_path)), state,
        rc));
  }
  Repository repo(raw);
  // Checked at every opening: the configuration may have changed since, and
  // the index may have been rewritten in another format.
  if (state.mode == SnapshotMode::GitRepo) {
    if (auto own = own_work_tree(repo.get(), state.workspace_path); !own) {
      return std::unexpected(std::move(own.error()));
    }
    if (auto readable = readable_index(repo.get(), state.repo_path); !readable) {
      return std::unexpected(readable.error());
    }
  }
  return repo;
}

SnapshotInfo build_info(SnapshotMode mode, git_repository* repo) {
  SnapshotInfo info{.branch = std::nullopt, .mode = mode};
  if (mode != SnapshotMode::GitRepo) return info;
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return info;
  Reference head(raw);
  const char* name = git_reference_shorthand(head.get());
  if (name != nullptr && base::is_valid_utf8(name)) info.branch = name;
  return info;
}

FileResult<std::vector<std::string>> list_branches(git_repository* repo) {
  git_branch_iterator* raw = nullptr;
  if (int rc = git_branch_iterator_new(&raw, repo, GIT_BRANCH_LOCAL); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to list branches: {}", git_text(rc))));
  }
  BranchIterator it(raw);
  std::vector<std::string> names;
  for (;;) {
    git_reference* ref_raw = nullptr;
    git_branch_t type{};
    const int rc = git_branch_next(&ref_raw, &type, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) {
      return std::unexpected(internal(fmt::format("Failed to read branch: {}", git_text(rc))));
    }
    Reference ref(ref_raw);
    const char* name = nullptr;
    if (int nrc = git_branch_name(&name, ref.get()); nrc != 0) {
      return std::unexpected(internal(fmt::format("Failed to get branch name: {}", git_text(nrc))));
    }
    if (name != nullptr && base::is_valid_utf8(name)) names.emplace_back(name);
  }
  return names;
}

FileResult<std::string> workspace_file_path(const fs::path& workspace,
                                            const std::string& file_path) {
  if (holds_nul(file_path)) return std::unexpected(nul_path_error(file_path));
  if (has_traversal(file_path)) return std::unexpected(refused_path(file_path));
  const fs::path target = (workspace / fs::path(file_path)).lexically_normal();
  if (!is_within(target, workspace)) return std::unexpected(refused_path(file_path));
  const fs::path relative = target.lexically_relative(workspace);
  // Every folder before the final name, looked at without following it.
  // Once one is missing (or not a folder) nothing further down exists, so
  // no link can be on the rest of the way.
  fs::path walked = workspace;
  for (auto it = relative.begin(); it != relative.end();) {
    const fs::path part = *it;
    if (++it == relative.end()) break;
    if (part.empty() || part == ".") continue;
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return std::unexpected(beyond_link(file_path));
  }
  return relative.native();
}

FileResult<std::optional<BaselineObject>> find_baseline(git_repository* repo,
                                                        const fs::path& workspace,
                                                        const std::string& file_path) {
  auto checked = workspace_file_path(workspace, file_path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return std::nullopt;
  Reference head(head_raw);
  git_object* commit_raw = nullptr;
  if (int rc = git_reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return std::unexpected(
        internal(fmt::format("Failed to peel HEAD to commit: {}", git_text(rc))));
  }
  Object commit(commit_raw);
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, reinterpret_cast<git_commit*>(commit.get())); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to get commit tree: {}", git_text(rc))));
  }
  Tree tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree.get(), checked->c_str()) != 0) return std::nullopt;
  TreeEntry entry(entry_raw);
  // A submodule is a folder in the work tree, and answered as discard
  // answers it.
  if (git_tree_entry_type(entry.get()) == GIT_OBJECT_COMMIT) {
    return std::unexpected(not_a_file(file_path));
  }
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
    return std::unexpected(internal("Failed to read blob: the baseline holds a folder there"));
  }
  // The size from the object's header alone: one above the file reads'
  // limit is refused as they refuse it, before any of it is read.
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to read blob: {}", git_text(rc))));
  }
  Odb odb(odb_raw);
  std::size_t size = 0;
  git_object_t type{};
  if (int rc = git_odb_read_header(&size, &type, odb.get(), git_tree_entry_id(entry.get()));
      rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to read blob: {}", git_text(rc))));
  }
  if (size > kMaxReadBytes) {
    return std::unexpected(FileError::BadRequest(fmt::format(
        "file '{}' exceeds 256 MB limit ({} bytes)", path_text(workspace / *checked), size)));
  }
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, git_tree_entry_id(entry.get()));
  return BaselineObject{hex, size};
}

FileResult<std::optional<BaselineText>> read_baseline_text(git_repository* repo,
                                                           const BaselineObject& object) {
  git_oid id{};
  if (int rc = git_oid_fromstr(&id, object.id.c_str()); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to read blob: {}", git_text(rc))));
  }
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repo); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to read blob: {}", git_text(rc))));
  }
  Odb odb(odb_raw);
  // The object itself keeps its bytes once the repository is closed; the
  // answer is written from them, so they are never copied.
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, odb.get(), &id); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to read blob: {}", git_text(rc))));
  }
  std::shared_ptr<git_odb_object> held(raw, git_odb_object_free);
  if (git_odb_object_type(raw) != GIT_OBJECT_BLOB) {
    return std::unexpected(internal("Failed to read blob: the object is not a file"));
  }
  const std::string_view bytes(static_cast<const char*>(git_odb_object_data(raw)),
                               git_odb_object_size(raw));
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  return BaselineText{std::move(held), bytes};
}

namespace {

// The unstaged changes dropped for which `asked(change)` holds and then
// `drops(change, entry)` of their index entry (stage 0); the index is read
// when the first one is asked about.
template <class Asked, class Drops>
void drop_by_index_entry(git_repository* repo, std::vector<FileChangeInfo>& unstaged, Asked asked,
                         Drops drops) {
  std::optional<Index> index;
  std::erase_if(unstaged, [&](const FileChangeInfo& change) {
    if (!asked(change)) return false;
    if (!index) {
      auto opened = repository_index(repo);
      if (!opened) return false;
      index = std::move(*opened);
    }
    const git_index_entry* entry =
        git_index_get_bypath(index->get(), change.relative_path.c_str(), 0);
    return entry != nullptr && drops(change, *entry);
  });
}

// Of the files listed as modified in the work tree, those git keeps
// through Git LFS whose cleaned content is still what the index holds
// (touched, not changed: `git status` calls them clean) are dropped. The
// cleaned content is git-lfs's pointer, computed here.
void drop_unchanged_lfs_files(git_repository* repo, const fs::path& workspace,
                              std::vector<FileChangeInfo>& unstaged) {
  drop_by_index_entry(
      repo, unstaged,
      [&](const FileChangeInfo& change) {
        return change.operation == FileChangeOperation::Modify &&
               filter_driver(repo, change.relative_path) == "lfs";
      },
      [&](const FileChangeInfo& change, const git_index_entry& entry) {
        return lfs_clean_matches(workspace, change.relative_path, entry.id);
      });
}

// The work-tree changes of entries marked skip-worktree (a sparse
// checkout's files outside it, or `git update-index --skip-worktree`) are
// dropped: git takes such a file as it is in the index, whatever the work
// tree holds or lacks, and libgit2 1.5 lists them.
void drop_skipped_worktree_files(git_repository* repo, std::vector<FileChangeInfo>& unstaged) {
  drop_by_index_entry(
      repo, unstaged,
      [](const FileChangeInfo& change) { return change.operation != FileChangeOperation::Create; },
      [](const FileChangeInfo&, const git_index_entry& entry) {
        return (entry.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0;
      });
}

// The skip-worktree entries of `index`, with their paths, to be put back as
// they were after a whole-tree add: `git add -A` leaves them alone.
struct KeptEntry {
  git_index_entry entry;
  std::string path;
};
std::vector<KeptEntry> skip_worktree_entries(git_index* index) {
  std::vector<KeptEntry> kept;
  for (std::size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e == nullptr || GIT_INDEX_ENTRY_STAGE(e) != 0 ||
        (e->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) == 0) {
      continue;
    }
    kept.push_back(KeptEntry{*e, e->path});
  }
  return kept;
}

}  // namespace

FileResult<CompareResult> parse_statuses(git_repository* repo, const WorkspaceState& state) {
  if (auto rules =
          refuse_special_rules(repo, state.workspace_path, state.mode == SnapshotMode::Snapshot);
      !rules) {
    return std::unexpected(std::move(rules.error()));
  }
  const std::string workspace_text = path_text(state.workspace_path);
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, repo, &options); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to get git status: {}", git_text(rc))));
  }
  StatusList list(raw);
  std::string prefix = base::utf8_lossy(workspace_text);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  CompareResult result;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr) continue;
    const char* path = nullptr;
    if (entry->head_to_index != nullptr) {
      path = entry->head_to_index->old_file.path;
    } else if (entry->index_to_workdir != nullptr) {
      path = entry->index_to_workdir->old_file.path;
    }
    if (path == nullptr || !base::is_valid_utf8(path)) continue;
    const unsigned s = entry->status;
    const auto record = [&](FileChangeOperation op) {
      return FileChangeInfo{fmt::format("{}/{}", prefix, path), path, op};
    };
    if ((s & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED)) != 0) {
      const FileChangeOperation op = (s & GIT_STATUS_INDEX_NEW) ? FileChangeOperation::Create
                                     : (s & GIT_STATUS_INDEX_MODIFIED)
                                         ? FileChangeOperation::Modify
                                         : FileChangeOperation::Delete;
      result.staged.push_back(record(op));
    }
    if ((s & GIT_STATUS_WT_NEW) != 0 && state.mode == SnapshotMode::Snapshot &&
        std::string_view(path).ends_with('/')) {
      // A repository nested in the snapshot's folder: its files are the
      // folder's own, each a change of its own.
      std::vector<std::string> files;
      nested_files(repo, state.workspace_path, path, files);
      for (const std::string& file : files) {
        if (!base::is_valid_utf8(file)) continue;
        result.unstaged.push_back(
            FileChangeInfo{fmt::format("{}/{}", prefix, file), file, FileChangeOperation::Create});
      }
    } else if ((s & GIT_STATUS_WT_NEW) != 0) {
      result.unstaged.push_back(record(FileChangeOperation::Create));
    } else if ((s & GIT_STATUS_WT_MODIFIED) != 0) {
      result.unstaged.push_back(record(FileChangeOperation::Modify));
    } else if ((s & GIT_STATUS_WT_DELETED) != 0) {
      result.unstaged.push_back(record(FileChangeOperation::Delete));
    }
  }
  // A shadow repository's blobs were stored by libgit2 itself, unfiltered:
  // only the workspace's own repository holds LFS pointers.
  if (state.mode == SnapshotMode::GitRepo) {
    drop_unchanged_lfs_files(repo, state.workspace_path, result.unstaged);
  }
  drop_skipped_worktree_files(repo, result.unstaged);
  return result;
}

namespace {

// The baseline's entry at exactly `path` (tree lookups take names
// literally, component by component); null when the baseline lacks it.
FileResult<TreeEntry> head_entry(git_commit* commit, const std::string& path) {
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, commit); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to get commit tree: {}", git_text(rc))));
  }
  Tree tree(tree_raw);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree.get(), path.c_str()) != 0) return TreeEntry();
  return TreeEntry(entry);
}

bool is_file_mode(git_filemode_t mode) {
  return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE ||
         mode == GIT_FILEMODE_LINK;
}

// HEAD's entry at exactly `path`; none before the first commit, where git
// takes HEAD for an empty tree.
FileResult<TreeEntry> head_entry_of(git_repository* repo, const std::string& path) {
  if (git_repository_head_unborn(repo) == 1) return TreeEntry();
  Reference head;
  Object commit;
  auto target = peel_head(repo, head, commit, "Failed to get HEAD", "Failed to peel HEAD");
  if (!target) return std::unexpected(target.error());
  return head_entry(*target, path);
}

// Whether the index holds the stages of an unresolved merge for `path`.
bool has_conflict_stages(git_index* index, const std::string& path) {
  return git_index_get_bypath(index, path.c_str(), 1) != nullptr ||
         git_index_get_bypath(index, path.c_str(), 2) != nullptr ||
         git_index_get_bypath(index, path.c_str(), 3) != nullptr;
}

}  // namespace

FileResult<void> stage_single_file(git_repository* repo, const fs::path& workspace,
                                   const std::string& file_path) {
  auto checked = workspace_file_path(workspace, file_path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::unexpected(internal("Repository has no workdir"));
  if (auto fits = refuse_too_long(workspace, *checked, file_path); !fits) return fits;
  if (auto free = refuse_locked_index(repo); !free) return free;
  auto index = repository_index(repo);
  if (!index) return std::unexpected(index.error());
  const std::string shown = base::utf8_lossy(file_path);
  // The entry itself, as git stages it: a link is staged as the link,
  // wherever it leads, and a FIFO or device is never read.
  const auto entry = entry_at(workdir, *checked);
  const bool present = entry.has_value();
  if (present && S_ISDIR(entry->st_mode)) return std::unexpected(not_a_file(file_path));
  if (auto special = refuse_special_entry(workdir, *checked, file_path); !special) {
    return special;
  }
  if (auto rules = refuse_special_rules_on_the_way(workdir, *checked); !rules) return rules;
  if (!present) {
    if (git_index_get_bypath(index->get(), checked->c_str(), 0) == nullptr &&
        !has_conflict_stages(index->get(), *checked)) {
      return std::unexpected(FileError::BadRequest(fmt::format(
          "Cannot stage {}: neither the workspace nor the index holds a file of that name",
          shown)));
    }
    if (int rc = git_index_remove_bypath(index->get(), checked->c_str()); rc != 0) {
      return std::unexpected(
          git_failure(rc, fmt::format("Failed to stage deleted file {}", shown)));
    }
  } else if (int rc = git_index_add_bypath(index->get(), checked->c_str()); rc != 0) {
    return std::unexpected(git_failure(rc, fmt::format("Failed to stage file {}", shown)));
  }
  return write_index(index->get());
}

FileResult<void> stage_all_with_deletions(git_repository* repo, SnapshotMode mode) {
  if (auto free = refuse_locked_index(repo); !free) return free;
  if (const char* workdir = git_repository_workdir(repo); workdir != nullptr) {
    auto rules = refuse_special_rules(repo, fs::path(workdir), mode == SnapshotMode::Snapshot);
    if (!rules) return rules;
  }
  auto index = repository_index(repo);
  if (!index) return std::unexpected(index.error());
  const std::vector<KeptEntry> skipped = skip_worktree_entries(index->get());
  // A repository nested in the workspace's own repository stays its own
  // (git would record it as a link to it, which is not ours to make); in a
  // snapshot its files are the folder's.
  if (int rc = add_all(index->get(), mode == SnapshotMode::Snapshot); rc != 0) {
    return std::unexpected(git_failure(rc, "Failed to stage all files"));
  }
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.flags = 0;
  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, repo, &options); rc != 0) {
    return std::unexpected(internal(fmt::format("Failed to get status: {}", git_text(rc))));
  }
  StatusList list(raw);
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr || (entry->status & GIT_STATUS_WT_DELETED) == 0) continue;
    const char* path =
        entry->index_to_workdir != nullptr ? entry->index_to_workdir->old_file.path : nullptr;
    if (path == nullptr && entry->head_to_index != nullptr) {
      path = entry->head_to_index->old_file.path;
    }
    if (path == nullptr || !base::is_valid_utf8(path)) continue;
    if (int rc = git_index_remove_bypath(index->get(), path); rc != 0) {
      return std::unexpected(internal(
          fmt::format("Failed to remove deleted file {} from index: {}", path, git_text(rc))));
    }
  }
  for (KeptEntry kept : skipped) {
    kept.entry.path = kept.path.c_str();
    if (int rc = git_index_add(index->get(), &kept.entry); rc != 0) {
      return std::unexpected(internal(fmt::format("Failed to stage all files: {}", git_text(rc))));
    }
  }
  return write_index(index->get());
}

FileResult<void> unstage_single_file(git_repository* repo, const fs::path& workspace,
                                     const std::string& file_path) {
  auto checked = workspace_file_path(workspace, file_path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string shown = base::utf8_lossy(file_path);
  // Before the first commit the entry simply goes, as `git rm --cached`.
  auto entry = head_entry_of(repo, *checked);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto free = refuse_locked_index(repo); !free) return free;
  auto index = repository_index(repo);
  if (!index) return std::unexpected(index.error());
  // The one index entry of that exact name goes back to HEAD's (a path
  // list would be matched as patterns: "[id].tsx" also names "i.tsx").
  const git_index_entry* staged = git_index_get_bypath(index->get(), checked->c_str(), 0);
  const bool conflicted = has_conflict_stages(index->get(), *checked);
  if (*entry && !is_file_mode(git_tree_entry_filemode(entry->get()))) {
    return std::unexpected(not_a_file(file_path));
  }
  if (!*entry && staged == nullptr && !conflicted) {
    return std::unexpected(FileError::BadRequest(fmt::format(
        "Cannot unstage {}: neither the baseline nor the index holds a file of that name", shown)));
  }
  const auto failed = [&](int rc) {
    if (auto locked = locked_index(repo, rc)) return std::unexpected(std::move(*locked));
    return std::unexpected(git_failure(rc, fmt::format("Failed to unstage file {}", shown)));
  };
  if (conflicted) {
    if (int rc = git_index_conflict_remove(index->get(), checked->c_str()); rc != 0) {
      return failed(rc);
    }
  }
  if (!*entry) {
    if (staged != nullptr) {
      if (int rc = git_index_remove(index->get(), checked->c_str(), 0); rc != 0) return failed(rc);
    }
  } else {
    const git_oid* id = git_tree_entry_id(entry->get());
    const auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry->get()));
    if (!conflicted && staged != nullptr && staged->mode == mode &&
        git_oid_equal(&staged->id, id) != 0) {
      return {};
    }
    git_index_entry restored{};
    restored.mode = mode;
    restored.id = *id;
    restored.path = checked->c_str();
    // A file outside a sparse checkout stays outside it.
    if (staged != nullptr) {
      restored.flags_extended = staged->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE;
    }
    if (int rc = git_index_add(index->get(), &restored); rc != 0) return failed(rc);
  }
  if (int rc = git_index_write(index->get()); rc != 0) return failed(rc);
  return {};
}

FileResult<void> unstage_all_files(git_repository* repo) {
  if (git_repository_head_unborn(repo) == 1) {
    // Nothing committed yet: every entry goes, as `git reset` empties it.
    auto index = repository_index(repo);
    if (!index) return std::unexpected(index.error());
    if (int rc = git_index_clear(index->get()); rc != 0) {
      return std::unexpected(git_failure(rc, "Failed to unstage all"));
    }
    return write_index(index->get());
  }
  Reference head;
  Object commit;
  auto target = peel_head(repo, head, commit, "Failed to get HEAD", "Failed to peel HEAD");
  if (!target) return std::unexpected(target.error());
  if (auto free = refuse_locked_index(repo); !free) return free;
  if (int rc = git_reset(repo, commit.get(), GIT_RESET_MIXED, nullptr); rc != 0) {
    if (auto locked = locked_index(repo, rc)) return std::unexpected(std::move(*locked));
    return std::unexpected(git_failure(rc, "Failed to unstage all"));
  }
  return {};
}

namespace {

// The Create target: the workspace joined with the path (an absolute path
// stands for itself), with its folder resolved by the operating system.
// nullopt when that folder does not exist, so nothing can be there.
FileResult<std::optional<fs::path>> create_target(const fs::path& workspace,
                                                  const std::string& file_path) {
  const fs::path target = (workspace / fs::path(file_path)).lexically_normal();
  if (!is_within(target, workspace) || target == workspace || !target.has_filename()) {
    return std::unexpected(refused_path(file_path));
  }
  auto parent = resolve_path(target.parent_path());
  if (!parent) {
    const std::error_code ec = parent.error();
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return std::nullopt;
    }
    return std::unexpected(internal(
        fmt::format("Failed to delete file {}: {}", path_text(target), common::os_error_text(ec))));
  }
  if (!is_within(*parent, workspace)) return std::unexpected(refused_path(file_path));
  return *parent / target.filename();
}

// The entry at `path` (inside `workspace`) as it stands, looked at from the
// workspace's own descriptor with no link on the way, so that a folder
// swapped for a link since the checks fails instead of leading out.
// nullopt when nothing is there; the system's errno otherwise.
struct EntryBeneath {
  ParentDir parent;
  struct stat st {};
};
std::expected<std::optional<EntryBeneath>, int> entry_beneath(const fs::path& workspace,
                                                              const fs::path& path) {
  auto parent = open_parent_beneath(Roots{workspace}, path);
  if (!parent) {
    if (parent.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(parent.error().value());
  }
  EntryBeneath entry{std::move(*parent)};
  if (::fstatat(entry.parent.dir.get(), entry.parent.name.c_str(), &entry.st,
                AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  return entry;
}

// 0 once the entry is gone (also when it went meanwhile), else the errno.
int unlink_entry(const EntryBeneath& entry) {
  if (::unlinkat(entry.parent.dir.get(), entry.parent.name.c_str(), 0) != 0 && errno != ENOENT) {
    return errno;
  }
  return 0;
}

FileResult<void> delete_created_file(const fs::path& workspace, const std::string& file_path) {
  auto target = create_target(workspace, file_path);
  if (!target) return std::unexpected(target.error());
  if (!*target) return {};
  const fs::path& path = **target;
  const auto failed = [&](int err) {
    return std::unexpected(os_failure(
        err,
        fmt::format("Failed to delete file {}: {}", path_text(path), common::os_error_text(err))));
  };
  auto entry = entry_beneath(workspace, path);
  if (!entry) return failed(entry.error());
  if (!*entry) return {};
  // The entry itself goes; a link is removed, never what it leads to.
  if (S_ISDIR((*entry)->st.st_mode)) return failed(EISDIR);
  if (auto err = unlink_entry(**entry)) return failed(err);
  return {};
}

// The entry at `rel` removed when a write into it would reach another
// name: a link (not what it leads to), or a file other names share (a hard
// link, which an unpacked archive can hold); anything else there stays.
FileResult<void> remove_shared_entry(const fs::path& workspace, const std::string& rel) {
  const auto failed = [&](int err) {
    return std::unexpected(
        os_failure(err, fmt::format("Failed to checkout {} from HEAD: {}", base::utf8_lossy(rel),
                                    common::os_error_text(err))));
  };
  auto entry = entry_beneath(workspace, workspace / rel);
  if (!entry) return failed(entry.error());
  if (!*entry) return {};
  const struct stat& st = (*entry)->st;
  if (!S_ISLNK(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink > 1)) return {};
  if (auto err = unlink_entry(**entry)) return failed(err);
  return {};
}

}  // namespace

FileResult<std::string> check_discard_path(const fs::path& workspace, const std::string& file_path,
                                           FileChangeOperation operation) {
  auto checked = workspace_file_path(workspace, file_path);
  if (!checked) return checked;
  if (auto fits = refuse_too_long(workspace, *checked, file_path); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  if (auto special = refuse_special_entry(workspace, *checked, file_path); !special) {
    return std::unexpected(std::move(special.error()));
  }
  if (operation != FileChangeOperation::Create) {
    if (auto rules = refuse_special_rules_on_the_way(workspace, *checked); !rules) {
      return std::unexpected(std::move(rules.error()));
    }
  }
  if (operation == FileChangeOperation::Create) {
    // A folder listed as new is a repository of its own inside the
    // workspace's repository (compare names it "vendor/"): a discard
    // deletes files, never a whole repository.
    struct stat st {};
    if (::lstat((workspace / *checked).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::unexpected(FileError::BadRequest(fmt::format(
          "Cannot discard {}: it is a folder, not a file", base::utf8_lossy(file_path))));
    }
    auto target = create_target(workspace, *checked);
    if (!target) return std::unexpected(std::move(target.error()));
  }
  return checked;
}

namespace {

// For a path that the index holds in conflict, whether HEAD holds a file
// there; nullopt for any other path (one workspace_file_path refuses too).
FileResult<std::optional<bool>> conflict_at(git_repository* repo, const fs::path& workspace,
                                            const std::string& file_path) {
  auto checked = workspace_file_path(workspace, file_path);
  if (!checked) return std::nullopt;
  auto index = repository_index(repo);
  if (!index) return std::unexpected(index.error());
  if (!has_conflict_stages(index->get(), *checked)) return std::nullopt;
  auto entry = head_entry_of(repo, *checked);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return *entry && is_file_mode(git_tree_entry_filemode(entry->get()));
}

}  // namespace

FileResult<void> check_head_file(git_repository* repo, const std::string& rel,
                                 const std::string& file_path) {
  if (git_repository_head_unborn(repo) == 1) {
    std::string branch = "HEAD";
    git_reference* raw = nullptr;
    // HEAD itself names the branch still to be born.
    if (git_reference_lookup(&raw, repo, "HEAD") == 0) {
      Reference head(raw);
      const char* target = git_reference_symbolic_target(head.get());
      if (target != nullptr) {
        branch = base::utf8_lossy(target);
        if (branch.starts_with("refs/heads/")) {
          branch.erase(0, std::string_view("refs/heads/").size());
        }
      }
    }
    return std::unexpected(FileError::BadRequest(fmt::format(
        "Cannot restore {}: the branch {} has no commit yet (an orphan branch, or a repository "
        "before its first commit), so there is no HEAD version to restore; unstage the file to "
        "keep it as it is, or commit first",
        base::utf8_lossy(file_path), branch)));
  }
  Reference head;
  Object commit;
  auto target = peel_head(repo, head, commit, "Failed to get HEAD", "Failed to peel HEAD");
  if (!target) {
    return std::unexpected(
        internal(fmt::format("Failed to checkout {} from HEAD: {}", base::utf8_lossy(file_path),
                             target.error().message())));
  }
  auto entry = head_entry(*target, rel);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) {
    return std::unexpected(FileError::BadRequest(
        fmt::format("Cannot restore {}: the baseline holds no file of that name",
                    base::utf8_lossy(file_path))));
  }
  if (!is_file_mode(git_tree_entry_filemode(entry->get()))) {
    return std::unexpected(not_a_file(file_path));
  }
  return {};
}

FileResult<void> unstage_then(git_repository* repo, const fs::path& workspace,
                              const std::string& file_path,
                              const std::function<FileResult<void>()>& then) {
  auto checked = workspace_file_path(workspace, file_path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto index = repository_index(repo);
  if (!index) return std::unexpected(index.error());
  // A copy: the entry itself goes with the unstage.
  std::optional<git_index_entry> kept;
  if (const git_index_entry* entry = git_index_get_bypath(index->get(), checked->c_str(), 0)) {
    kept = *entry;
  }
  // Back as it was: in memory only when the unstage's own write failed
  // (the file on disk still holds it), and written when `then` failed.
  const auto put_back = [&](bool write) {
    const git_index_entry* now = git_index_get_bypath(index->get(), checked->c_str(), 0);
    const bool same =
        kept ? now != nullptr && now->mode == kept->mode && git_oid_equal(&now->id, &kept->id) != 0
             : now == nullptr;
    if (same) return;
    int rc = 0;
    if (kept) {
      kept->path = checked->c_str();
      rc = git_index_add(index->get(), &*kept);
    } else {
      rc = git_index_remove(index->get(), checked->c_str(), 0);
    }
    if (!write) return;
    auto written = rc == 0 ? write_index(index->get()) : std::unexpected(internal(git_text(rc)));
    if (!written) {
      base::log::warn(kSnapshotLog, "cannot put an index entry back after a failed reset",
                      {{"path", base::utf8_lossy(*checked)}, {"cause", written.error().message()}});
    }
  };
  if (!unstage_single_file(repo, workspace, file_path)) put_back(false);
  auto done = then();
  if (!done) put_back(true);
  return done;
}

bool in_conflict(git_repository* repo, const fs::path& workspace, const std::string& file_path) {
  auto checked = workspace_file_path(workspace, file_path);
  if (!checked) return false;
  auto index = repository_index(repo);
  return index && has_conflict_stages(index->get(), *checked);
}

FileResult<void> discard_single_file(git_repository* repo, const WorkspaceState& state,
                                     const std::string& file_path, FileChangeOperation operation) {
  const fs::path& workspace = state.workspace_path;
  // A conflicted entry is discarded as `git checkout HEAD -- <file>` does,
  // whatever change it was taken for: HEAD's file back in the index and the
  // work tree, or, where HEAD holds none, the entry and the file gone. (The
  // stages alone would leave the entry deleted in the index and the file
  // untracked, and the merge's commit would delete it.)
  auto conflict = conflict_at(repo, workspace, file_path);
  if (!conflict) return std::unexpected(std::move(conflict.error()));
  if (*conflict) operation = **conflict ? FileChangeOperation::Modify : FileChangeOperation::Create;
  auto checked = check_discard_path(workspace, file_path, operation);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*conflict) {
    // Nothing is resolved for a file whose restore would be refused.
    if (state.mode == SnapshotMode::GitRepo && operation != FileChangeOperation::Create) {
      if (auto restorable = check_lfs_restorable(repo, *checked); !restorable) return restorable;
    }
    if (auto resolved = unstage_single_file(repo, workspace, *checked); !resolved) return resolved;
  }
  if (operation == FileChangeOperation::Create) return delete_created_file(workspace, *checked);
  // A checkout writes the file first and the index last: with the index
  // held by another program, nothing is written, as git writes nothing.
  if (auto free = refuse_locked_index(repo); !free) return free;
  // The workspace's own repository may keep the file through a filter
  // driver, whose stored form is not the file (an LFS pointer); a shadow
  // repository stored every file as it was.
  if (state.mode == SnapshotMode::GitRepo) {
    if (auto driver = filter_driver(repo, *checked); driver == "lfs") {
      auto restored = restore_lfs_file(repo, workspace, *checked);
      if (!restored) return std::unexpected(std::move(restored.error()));
      if (*restored) return {};
      // HEAD holds the file itself, not a pointer: restored as stored.
    } else if (driver) {
      if (driver_configured(repo, *driver)) {
        return std::unexpected(FileError::BadRequest(fmt::format(
            "Cannot restore {}: git keeps it through the filter '{}', which is not supported; "
            "the file was left as it is",
            base::utf8_lossy(file_path), base::utf8_lossy(*driver))));
      }
    }
  }
  // HEAD's entry of exactly that name must be a file: a folder's name
  // would be taken as all of its files.
  if (auto head = check_head_file(repo, *checked, file_path); !head) return head;
  // libgit2 writes into what stands in the work tree, through a link or
  // into a hard-linked file's other names; git replaces the entry instead,
  // and so does this.
  if (auto unlinked = remove_shared_entry(workspace, *checked); !unlinked) return unlinked;
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  // Should anything be put there since: a link fails the write instead of
  // leading it elsewhere, and a FIFO fails its open instead of waiting.
  options.file_open_flags = O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  LiteralPath one(*checked);
  options.paths = one.array();
  if (int rc = git_checkout_head(repo, &options); rc != 0) {
    if (auto locked = locked_index(repo, rc)) return std::unexpected(std::move(*locked));
    return std::unexpected(git_failure(
        rc, fmt::format("Failed to checkout {} from HEAD", base::utf8_lossy(file_path))));
  }
  return {};
}

}  // namespace quroui::file::shadow
