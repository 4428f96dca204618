#include "quroui_file/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/gitignore.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "quroui_file::tree";
// Git refuses ignore files above this size too; nothing of a workspace needs
// more, and it bounds what one file can make the walk hold in memory.
constexpr off_t kMaxIgnoreFileBytes = 100 * 1024 * 1024;

void skip_entry(std::string_view description) {
  base::log::warn(kTarget, fmt::format("skipping unreadable entry: {}", description));
}

void skip_workspace_entry(std::string_view path, int error) {
  base::log::warn(kTarget, "skipping unreadable workspace entry",
                  {{"path", base::utf8_lossy(path)}, {"error", common::os_error_text(error)}});
}

std::string lossy(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
}

// The text of ignore file `name` in `dir`, nullopt when there is none or it
// cannot be read (then a warning says why). Not followed when it is a link,
// and only a regular file is read: a named pipe would hold the walk.
std::optional<std::string> read_ignore_file(int dir, const char* name, std::string_view dir_path) {
  const auto shown = [&] {
    return base::utf8_lossy(fmt::format("{}{}{}", dir_path, dir_path == "/" ? "" : "/", name));
  };
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) {
      skip_entry(
          fmt::format("cannot open ignore file '{}': {}", shown(), common::os_error_text(errno)));
    }
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    skip_entry(
        fmt::format("cannot read ignore file '{}': {}", shown(), common::os_error_text(errno)));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    skip_entry(fmt::format("ignore file '{}' is not a regular file", shown()));
    return std::nullopt;
  }
  if (st.st_size > kMaxIgnoreFileBytes) {
    skip_entry(fmt::format("ignore file '{}' is larger than 100 MiB", shown()));
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() + 4096);
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      skip_entry(
          fmt::format("cannot read ignore file '{}': {}", shown(), common::os_error_text(errno)));
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > static_cast<std::size_t>(kMaxIgnoreFileBytes)) {
      skip_entry(fmt::format("ignore file '{}' is larger than 100 MiB", shown()));
      return std::nullopt;
    }
  }
  text.resize(filled);
  return text;
}

class Walker {
 public:
  Walker(const fs::path& root, std::vector<WorkspaceFlatFile>& out)
      : root_text_(lossy(root.native())), out_(out) {
    relative_at_ = root_text_.size() + (root_text_.ends_with('/') ? 0 : 1);
    buffer_.resize(32 * 1024);
  }

  // Pushes the files that apply to the whole tree below `root`: the
  // repository's info/exclude, then each ancestor's files, outermost first.
  void push_outer_rules(const fs::path& root, int root_fd) {
    struct Ancestor {
      std::string path;
      UniqueFd fd;
    };
    std::vector<Ancestor> ancestors;
    std::string path;
    for (const auto& part : root) {
      if (part == "/") {
        path = "/";
      } else {
        if (!path.ends_with('/')) path += '/';
        path += part.native();
      }
      if (path == root.native()) break;
      UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd) {
        skip_entry(fmt::format("cannot open directory '{}': {}", base::utf8_lossy(path),
                               common::os_error_text(errno)));
        continue;
      }
      ancestors.push_back({path, std::move(fd)});
    }

    if (has_git_dir(root_fd)) {
      push_exclude(root_fd, root.native());
    } else {
      for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        if (has_git_dir(it->fd.get())) {
          push_exclude(it->fd.get(), it->path);
          break;
        }
      }
    }
    for (const auto& ancestor : ancestors) push_dir_rules(ancestor.fd.get(), ancestor.path);
  }

  void walk(const fs::path& root, UniqueFd root_dir) {
    path_ = root.native();
    enter(std::move(root_dir));
    while (!levels_.empty() && out_.size() < kMaxWorkspaceFiles) {
      Level& level = levels_.back();
      if (level.next == level.end) {
        leave();
        continue;
      }
      const Entry entry = entries_[level.next++];
      const int dir = level.fd.get();
      path_.resize(level.path_len);
      if (!path_.ends_with('/')) path_ += '/';
      // Valid until visit() enters a directory (names_ may grow then);
      // visit() uses it only before that.
      const char* name = names_.data() + entry.name_at;
      path_.append(name, entry.name_len);
      visit(dir, name, entry.type);
    }
  }

 private:
  struct Entry {
    std::size_t name_at;  // NUL-terminated in names_
    std::size_t name_len;
    unsigned char type;
  };
  struct Level {
    UniqueFd fd;
    std::size_t path_len;
    std::size_t begin;  // this directory's entries_, [begin, end)
    std::size_t next;
    std::size_t end;
    std::size_t names_at;
    std::size_t pushed;
  };

  // The current path relative to the top of the ignore stack, the
  // file-system root.
  std::string_view ignore_path() const { return std::string_view(path_).substr(1); }

  static bool has_git_dir(int dir) {
    struct stat st {};
    return ::fstatat(dir, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  void push_exclude(int repo, const std::string& repo_path) {
    UniqueFd git(::openat(repo, ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!git) return;
    UniqueFd info(::openat(git.get(), "info", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!info) return;
    const std::string info_path = repo_path + (repo_path == "/" ? ".git/info" : "/.git/info");
    if (auto text = read_ignore_file(info.get(), "exclude", info_path)) {
      stack_.push(repo_path.substr(1), base::IgnoreRules::parse(*text));
    }
  }

  // ".gitignore" and after it ".ignore" of `dir`; how many were pushed.
  std::size_t push_dir_rules(int dir, std::string_view dir_path) {
    std::size_t pushed = 0;
    for (const char* name : {".gitignore", ".ignore"}) {
      auto text = read_ignore_file(dir, name, dir_path);
      if (!text) continue;
      auto rules = base::IgnoreRules::parse(*text);
      if (rules.empty()) continue;
      stack_.push(std::string(dir_path.substr(1)), std::move(rules));
      ++pushed;
    }
    return pushed;
  }

  // Reads the directory at path_ whole, so that only its descriptor stays
  // open while the walk is below it, and pushes its ignore files.
  void enter(UniqueFd dir) {
    Level level{.fd = std::move(dir),
                .path_len = path_.size(),
                .begin = entries_.size(),
                .next = entries_.size(),
                .end = entries_.size(),
                .names_at = names_.size(),
                .pushed = 0};
    for (;;) {
      const ssize_t n = ::getdents64(level.fd.get(), buffer_.data(), buffer_.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        skip_entry(fmt::format("cannot read directory '{}': {}", base::utf8_lossy(path_),
                               common::os_error_text(errno)));
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buffer_.data() + at);
        at += d->d_reclen;
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        entries_.push_back({names_.size(), name.size(), d->d_type});
        names_.append(name);
        names_.push_back('\0');
      }
    }
    level.end = entries_.size();
    level.pushed = push_dir_rules(level.fd.get(), path_);
    levels_.push_back(std::move(level));
  }

  void leave() {
    Level& level = levels_.back();
    for (std::size_t i = 0; i < level.pushed; ++i) stack_.pop();
    entries_.resize(level.begin);
    names_.resize(level.names_at);
    levels_.pop_back();
  }

  void visit(int dir, const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        skip_workspace_entry(path_, errno);
        return;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (stack_.match(ignore_path(), true) == base::IgnoreMatch::kIgnored) return;
      UniqueFd child(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        skip_entry(fmt::format("cannot open directory '{}': {}", base::utf8_lossy(path_),
                               common::os_error_text(errno)));
        return;
      }
      enter(std::move(child));
      return;
    }
    if (stack_.match(ignore_path(), false) == base::IgnoreMatch::kIgnored) return;
    if (type == DT_LNK) {
      // Only the link's target type is looked at; the walk never goes
      // through it.
      struct stat st {};
      if (::fstatat(dir, name, &st, 0) != 0) {
        skip_workspace_entry(path_, errno);
        return;
      }
      if (S_ISDIR(st.st_mode)) return;
    }
    append(path_);
  }

 public:
  // Lists the file at `path`.
  void append(std::string_view path) {
    std::string full = lossy(path);
    const std::size_t slash = full.rfind('/');
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    std::string relative = full.size() >= relative_at_ ? full.substr(relative_at_) : std::string();
    out_.push_back({std::move(name), std::move(full), std::move(relative)});
  }

 private:
  std::string root_text_;
  std::size_t relative_at_ = 0;
  std::vector<WorkspaceFlatFile>& out_;
  base::IgnoreStack stack_;
  std::vector<Level> levels_;
  std::vector<Entry> entries_;
  std::string names_;
  std::string path_;
  std::vector<char> buffer_;
};

}  // namespace

std::vector<WorkspaceFlatFile> list_workspace_files_sync(const Roots& roots, const fs::path& root) {
  std::vector<WorkspaceFlatFile> out;
  auto handle = open_beneath(roots, root, O_PATH);
  if (!handle) {
    skip_entry(fmt::format("cannot open '{}': {}", path_text(root),
                           common::os_error_text(handle.error())));
    return out;
  }
  struct stat st {};
  if (::fstat(handle->get(), &st) != 0) {
    skip_workspace_entry(root.native(), errno);
    return out;
  }
  Walker walker(root, out);
  if (!S_ISDIR(st.st_mode)) {
    walker.append(root.native());
    return out;
  }
  UniqueFd dir(::openat(handle->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    skip_entry(fmt::format("cannot open directory '{}': {}", path_text(root),
                           common::os_error_text(errno)));
    return out;
  }
  walker.push_outer_rules(root, dir.get());
  walker.walk(root, std::move(dir));
  return out;
}

}  // namespace quroui::file
