#include "quroui_file/index_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/git_states.h"

namespace quroui::file::shadow {

namespace {

// The git directory whose lock the step running on this thread holds.
thread_local std::string t_held_git_dir;

// A read-only file system or a denied write is the user's to mend, and
// told so; anything else is ours.
FileError write_failed(std::string_view what, int err) {
  return os_failure(err,
                    fmt::format("Failed to write index: {}: {}", what, common::os_error_text(err)));
}

std::string libgit2_text() {
  const git_error* e = git_error_last();
  return e != nullptr && e->message != nullptr ? e->message : "libgit2 error";
}

// The index's bytes into `copy`, made anew; false with errno set. A
// repository without an index leaves no copy, which libgit2 reads as an
// empty index, as it reads a missing index.
bool copy_index(const std::string& from, const std::string& copy) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno == ENOENT;
  const int out = ::open(copy.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  const int err = errno;
  ::close(in);
  if (::close(out) != 0 && ok) return false;
  errno = err;
  return ok;
}

// The index's own checksum, its last 20 bytes: what tells whether the step
// wrote another index (an inode number may be reused for the new file).
std::optional<std::string> checksum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string sum(20, '\0');
  const bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 20 &&
                  ::pread(fd, sum.data(), sum.size(), st.st_size - 20) == 20;
  ::close(fd);
  if (!ok) return std::string();
  return sum;
}

bool marked(const git_index_entry& e) {
  return (e.flags & GIT_INDEX_ENTRY_VALID) != 0 ||
         (e.flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0;
}

// git keeps an entry's skip-worktree bit whatever it does to the entry's
// content (a reset writes HEAD's blob and keeps the bit), and its
// assume-unchanged and intent-to-add bits as long as the entry stays what
// it was; an add of new content clears those two. libgit2 clears all of
// them on any entry it writes anew (its reset rewrites every entry), so
// they are put back here. Whether anything was put back.
bool keep_entry_bits(git_index* index, const std::vector<HeldIndex::Bits>& kept) {
  bool changed = false;
  for (const HeldIndex::Bits& bits : kept) {
    const git_index_entry* now = git_index_get_bypath(index, bits.path.c_str(), 0);
    if (now == nullptr) continue;
    const bool same = now->mode == bits.mode && std::memcmp(now->id.id, bits.id, 20) == 0;
    std::uint16_t flags = now->flags;
    std::uint16_t extended = now->flags_extended;
    extended |= bits.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE;
    if (same) {
      flags |= bits.flags & GIT_INDEX_ENTRY_VALID;
      extended |= bits.flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD;
    }
    if (flags == now->flags && extended == now->flags_extended) continue;
    git_index_entry entry = *now;
    entry.flags = flags;
    entry.flags_extended = extended;
    if (git_index_add(index, &entry) == 0) changed = true;
  }
  return changed;
}

}  // namespace

FileResult<HeldIndex> HeldIndex::take(git_repository* repo) {
  HeldIndex held;
  held.repo_ = repo;
  held.git_dir_ = git_repository_path(repo);
  held.lock_ = held.git_dir_ + "index.lock";
  const int fd = ::open(held.lock_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(*locked_index(repo, GIT_ELOCKED));
    return std::unexpected(write_failed(base::utf8_lossy(held.lock_), errno));
  }
  ::close(fd);
  held.owned_ = true;
  t_held_git_dir = held.git_dir_;

  static std::atomic<unsigned> counter{0};
  held.copy_ = fmt::format("{}index.quroui-{}-{}", held.git_dir_, ::getpid(), counter++);
  if (!copy_index(held.git_dir_ + "index", held.copy_)) {
    return std::unexpected(write_failed(base::utf8_lossy(held.copy_), errno));
  }
  held.copy_read_ = checksum(held.copy_);
  git_index* index = nullptr;
  if (int rc = git_index_open(&index, held.copy_.c_str()); rc != 0) {
    return std::unexpected(
        FileError::Internal(fmt::format("Failed to get index: {}", libgit2_text())));
  }
  const int set = git_repository_set_index(repo, index);
  for (std::size_t i = 0, n = git_index_entrycount(index); set == 0 && i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e == nullptr || GIT_INDEX_ENTRY_STAGE(e) != 0 || !marked(*e)) continue;
    Bits bits{e->path, {}, e->mode, e->flags, e->flags_extended};
    std::memcpy(bits.id, e->id.id, 20);
    held.bits_.push_back(std::move(bits));
  }
  git_index_free(index);
  if (set != 0) {
    return std::unexpected(
        FileError::Internal(fmt::format("Failed to get index: {}", libgit2_text())));
  }
  return held;
}

HeldIndex::HeldIndex(HeldIndex&& other) noexcept
    : repo_(std::exchange(other.repo_, nullptr)),
      git_dir_(std::move(other.git_dir_)),
      lock_(std::move(other.lock_)),
      copy_(std::move(other.copy_)),
      copy_read_(other.copy_read_),
      bits_(std::move(other.bits_)),
      owned_(std::exchange(other.owned_, false)) {}

HeldIndex::~HeldIndex() { release(); }

void HeldIndex::release() {
  if (!owned_) return;
  owned_ = false;
  if (!copy_.empty()) ::unlink(copy_.c_str());
  ::unlink(lock_.c_str());
  t_held_git_dir.clear();
}

bool HeldIndex::held_here(const std::string& git_dir) {
  return !t_held_git_dir.empty() && t_held_git_dir == git_dir;
}

FileResult<void> HeldIndex::commit() {
  if (!owned_) return {};
  const auto now = checksum(copy_);
  if (!now || now == copy_read_) {
    release();
    return {};
  }
  git_index* index = nullptr;
  if (git_repository_index(&index, repo_) == 0) {
    // What the step wrote, not what it may have left unwritten on failing.
    if (git_index_read(index, 1) == 0 && keep_entry_bits(index, bits_) &&
        git_index_write(index) != 0) {
      auto refused = file_system_refused(-1, "Failed to write index");
      const std::string cause = libgit2_text();
      git_index_free(index);
      release();
      if (refused) return std::unexpected(std::move(*refused));
      return std::unexpected(FileError::Internal(fmt::format("Failed to write index: {}", cause)));
    }
    git_index_free(index);
  }
  // As git finishes: the new index is index.lock, which becomes index.
  if (::rename(copy_.c_str(), lock_.c_str()) != 0) {
    const int err = errno;
    release();
    return std::unexpected(write_failed(base::utf8_lossy(lock_), err));
  }
  copy_.clear();
  if (::rename(lock_.c_str(), (git_dir_ + "index").c_str()) != 0) {
    const int err = errno;
    release();
    return std::unexpected(write_failed(base::utf8_lossy(git_dir_ + "index"), err));
  }
  owned_ = false;
  t_held_git_dir.clear();
  return {};
}

}  // namespace quroui::file::shadow
