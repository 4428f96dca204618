#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

// The private mode for an entry of type and mode `st_mode`, or 0 for one
// that has no mode of its own to set (a link, a socket, ...).
mode_t private_mode(mode_t st_mode) {
  if (S_ISDIR(st_mode)) return 0700;
  if (S_ISREG(st_mode)) return (st_mode & 0111) != 0 ? 0700 : 0600;
  return 0;
}

// Only the user's own: root's too is another user's for anyone but root,
// since a folder root made (a run with sudo) is one the user cannot fix
// and the server cannot use.
bool own_entry(const struct stat& st) { return st.st_uid == ::geteuid(); }

EntryClaim failed(const fs::path& path, std::error_code error) {
  EntryClaim claim{EntryClaim::Kind::kFailed, path};
  claim.error = error;
  return claim;
}

EntryClaim foreign(const fs::path& path, uid_t owner) {
  EntryClaim claim{EntryClaim::Kind::kForeign, path};
  claim.owner = owner;
  return claim;
}

// For a link that leads nowhere: whatever makes its target makes it in the
// nearest folder above the target that exists, so that folder is judged.
EntryClaim claim_dangling_link(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return failed(link, ec);
  if (target.is_relative()) target = link.parent_path() / target;
  target = fs::weakly_canonical(fs::absolute(target, ec), ec);
  if (ec) return failed(link, ec);
  struct stat st {};
  for (fs::path at = target.parent_path();; at = at.parent_path()) {
    if (::stat(at.c_str(), &st) == 0) {
      if (!is_safe_parent(st)) return foreign(at, st.st_uid);
      EntryClaim claim{EntryClaim::Kind::kMissing, target};
      claim.through_link = true;
      return claim;
    }
    if (errno != ENOENT && errno != ENOTDIR) return failed(at, last_error());
    if (at == at.parent_path()) return failed(at, last_error());
  }
}

}  // namespace

std::error_code create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (std::error_code up = create_private_directories(parent)) return up;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A umask may have taken bits from the owner too.
    if (::chmod(dir.c_str(), 0700) != 0) return last_error();
    return {};
  }
  if (errno != EEXIST) return last_error();
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code write_private_file(const fs::path& path, std::string_view bytes, bool executable) {
  const mode_t mode = executable ? 0700 : 0600;
  // The mode goes to open too, so that a new file is never more open than
  // that, not even before the fchmod that also closes an existing one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::error_code result;
  if (::fchmod(fd, mode) != 0) result = last_error();
  while (!result && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = last_error();
    } else if (n == 0) {
      result = std::make_error_code(std::errc::io_error);  // no progress: never spin
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::close(fd) != 0 && !result) result = last_error();
  return result;
}

std::error_code make_tree_private(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return last_error();
  if (const mode_t mode = private_mode(st.st_mode); mode != 0 && (st.st_mode & 07777) != mode) {
    if (::chmod(root.c_str(), mode) != 0) return last_error();
  }
  if (!S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  // A recursive iterator does not follow links unless told to.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0) return last_error();
    const mode_t mode = private_mode(st.st_mode);
    if (mode != 0 && (st.st_mode & 07777) != mode && ::chmod(it->path().c_str(), mode) != 0) {
      return last_error();
    }
  }
  return ec;
}

bool is_safe_parent(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

EntryClaim examine_private_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryClaim{EntryClaim::Kind::kMissing, path};
    return failed(path, last_error());
  }
  fs::path subject = path;
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    // Whoever made the link chose where the server's data goes.
    if (!own_entry(st)) return foreign(path, st.st_uid);
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return claim_dangling_link(path);
      return failed(path, last_error());
    }
    std::error_code ec;
    subject = fs::canonical(path, ec);
    if (ec) return failed(path, ec);
  }
  // A folder shared on purpose is one whatever its owner: the system's
  // temporary folder is root's, and neither root nor its owner may take it
  // for their own.
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (writable && S_ISDIR(st.st_mode) &&
      ((st.st_mode & S_ISVTX) != 0 ||
       ((st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IWGRP) != 0))) {
    EntryClaim claim{EntryClaim::Kind::kShared, subject};
    claim.through_link = link;
    claim.owner = st.st_uid;
    claim.old_mode = st.st_mode & 07777;
    return claim;
  }
  if (!own_entry(st)) {
    EntryClaim claim = foreign(subject, st.st_uid);
    claim.through_link = link;
    return claim;
  }
  EntryClaim claim{EntryClaim::Kind::kOwn, subject};
  claim.through_link = link;
  claim.old_mode = st.st_mode & 07777;
  if (!writable) return claim;
  const mode_t mode = private_mode(st.st_mode);
  // Neither a folder nor a file (a socket, a fifo): its mode says nothing
  // about what can be planted, so only the write bits go.
  claim.kind = EntryClaim::Kind::kLoose;
  claim.new_mode = mode != 0 ? mode : (st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH));
  return claim;
}

std::error_code tighten_entry(const EntryClaim& claim) {
  if (claim.kind != EntryClaim::Kind::kLoose) return {};
  if (::chmod(claim.subject.c_str(), claim.new_mode) != 0) return last_error();
  return {};
}

}  // namespace base
