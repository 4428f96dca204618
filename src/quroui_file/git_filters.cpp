#include "quroui_file/git_filters.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"
#include "quroui_file/git_states.h"
#include "quroui_file/lfs_pointer.h"
#include "quroui_file/write_support.h"

namespace quroui::file::shadow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quroui_file::snapshot";
constexpr std::size_t kChunk = 1 << 16;

template <class T, void (*Free)(T*)>
struct LibgitFree {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, LibgitFree<T, Free>>;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string last_git_error() {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && *e->message != '\0') return e->message;
  return "libgit2 error";
}

// What reading a file through SHA-256 gave.
struct Digest {
  std::string hex;
  std::uint64_t size = 0;
};

// The SHA-256 and length of what `fd` holds from its current offset on;
// with `copy_to`, every byte is also written there. An error of the system
// otherwise.
std::expected<Digest, std::error_code> sha256_of(int fd, int copy_to = -1) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<char> buffer(kChunk);
  Digest out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::errno_code());
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) != 1) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    if (copy_to >= 0) {
      if (auto ec = detail::write_all(copy_to, chunk)) return std::unexpected(ec);
    }
    out.size += chunk.size();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  out.hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) out.hex += fmt::format("{:02x}", digest[i]);
  return out;
}

FileError left_as_it_is(const std::string& shown, std::string_view why) {
  return FileError::BadRequest(
      fmt::format("Cannot restore {}: {}; the file was left as it is", shown, why));
}

// The folder of `relative` (a checked work-tree path) opened beneath the
// workspace, its missing folders made as `git checkout` makes them; no
// link is followed on the way.
std::expected<ParentDir, std::error_code> parent_made_beneath(const fs::path& workspace,
                                                              const fs::path& relative) {
  auto parent = open_parent_beneath(Roots{workspace}, workspace / relative);
  if (parent || parent.error() != std::errc::no_such_file_or_directory) return parent;
  const int root = ::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(detail::errno_code());
  UniqueFd at(root);
  for (const fs::path& part : relative.parent_path()) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(detail::errno_code());
    }
    const int next = ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno == ENOTDIR ? ELOOP : errno;
      return std::unexpected(std::error_code(err, std::system_category()));
    }
    at = UniqueFd(next);
  }
  return ParentDir{std::move(at), relative.filename().native()};
}

// The index entry of `path` back to HEAD's `entry`, with the stat data of
// the file just written, so that git and libgit2 see it clean without
// reading it again.
FileResult<void> reset_index_entry(git_repository* repo, const std::string& path,
                                   const git_tree_entry* entry, const struct stat& st) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) {
    return std::unexpected(FileError::Internal(fmt::format("Failed to get index: {}", last_git_error())));
  }
  Owned<git_index, git_index_free> index(raw);
  git_index_entry e{};
  e.ctime.seconds = static_cast<std::int32_t>(st.st_ctim.tv_sec);
  e.ctime.nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  e.mtime.seconds = static_cast<std::int32_t>(st.st_mtim.tv_sec);
  e.mtime.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  e.dev = static_cast<std::uint32_t>(st.st_dev);
  e.ino = static_cast<std::uint32_t>(st.st_ino);
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.file_size = static_cast<std::uint32_t>(st.st_size);
  e.mode = git_tree_entry_filemode(entry);
  e.id = *git_tree_entry_id(entry);
  e.path = path.c_str();
  int rc = git_index_add(index.get(), &e);
  if (rc == 0) rc = git_index_write(index.get());
  if (auto locked = locked_index(repo, rc)) return std::unexpected(std::move(*locked));
  if (rc != 0) {
    return std::unexpected(FileError::Internal(
        fmt::format("Failed to write index entry of {}: {}", base::utf8_lossy(path), last_git_error())));
  }
  return {};
}

}  // namespace

std::optional<std::string> filter_driver(git_repository* repo, const std::string& path) {
  const char* value = nullptr;
  if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), "filter") != 0) {
    return std::nullopt;
  }
  if (git_attr_value(value) != GIT_ATTR_VALUE_STRING || value == nullptr) return std::nullopt;
  return std::string(value);
}

bool driver_configured(git_repository* repo, const std::string& driver) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return false;
  std::unique_ptr<git_config, void (*)(git_config*)> config(raw, git_config_free);
  for (const char* key : {"smudge", "clean", "process"}) {
    const std::string name = fmt::format("filter.{}.{}", driver, key);
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, config.get(), name.c_str()) == 0) {
      git_config_entry_free(entry);
      return true;
    }
  }
  return false;
}

bool lfs_clean_matches(const fs::path& workspace, const std::string& path, const git_oid& id) {
  // O_NONBLOCK: a FIFO put there since the status was taken is refused by
  // the fstat below instead of waited on.
  auto file = open_beneath(Roots{workspace}, workspace / path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return false;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto digest = sha256_of(file->get());
  if (!digest) return false;
  const std::string pointer = lfs_pointer_text(digest->hex, digest->size);
  git_oid pointer_id;
  if (git_odb_hash(&pointer_id, pointer.data(), pointer.size(), GIT_OBJECT_BLOB) != 0) {
    return false;
  }
  return std::memcmp(pointer_id.id, id.id, GIT_OID_RAWSZ) == 0;
}

namespace {

// What a restore copies: HEAD's entry for the path, its pointer, and the
// object opened from the repository's own store, its size checked.
struct LfsSource {
  Owned<git_tree_entry, git_tree_entry_free> entry;
  LfsPointer pointer;
  UniqueFd object;
};

// The source of `path`'s restore; nothing when HEAD holds no pointer for
// it; the refusals restore_lfs_file describes otherwise. Writes nothing.
FileResult<std::optional<LfsSource>> open_lfs_source(git_repository* repo,
                                                     const std::string& path) {
  const std::string shown = base::utf8_lossy(path);
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return std::nullopt;
  Owned<git_reference, git_reference_free> head(head_raw);
  git_object* commit_raw = nullptr;
  if (git_reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  Owned<git_object, git_object_free> commit(commit_raw);
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, reinterpret_cast<git_commit*>(commit.get())) != 0) {
    return std::nullopt;
  }
  Owned<git_tree, git_tree_free> tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree.get(), path.c_str()) != 0) return std::nullopt;
  LfsSource source{.entry = Owned<git_tree_entry, git_tree_entry_free>(entry_raw)};
  if (git_tree_entry_type(source.entry.get()) != GIT_OBJECT_BLOB ||
      git_tree_entry_filemode(source.entry.get()) == GIT_FILEMODE_LINK) {
    return std::nullopt;
  }
  git_blob* blob_raw = nullptr;
  if (git_blob_lookup(&blob_raw, repo, git_tree_entry_id(source.entry.get())) != 0) {
    return std::unexpected(
        FileError::Internal(fmt::format("Failed to read blob: {}", last_git_error())));
  }
  Owned<git_blob, git_blob_free> blob(blob_raw);
  const std::string_view stored(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  auto pointer = parse_lfs_pointer(stored);
  if (!pointer) {
    // Something that starts like a pointer but is none would be written
    // over the file as it is; git-lfs would refuse it too.
    if (stored.starts_with("version https://git-lfs.github.com/spec/")) {
      return std::unexpected(left_as_it_is(shown, "its Git LFS pointer cannot be read"));
    }
    return std::nullopt;
  }
  if (pointer->has_extensions) {
    return std::unexpected(left_as_it_is(
        shown, "its Git LFS pointer names extensions, programs of the repository that are not run"));
  }
  source.pointer = std::move(*pointer);
  const std::string& oid = source.pointer.oid;

  // The object, from the repository's own store only.
  const fs::path object = fs::path(git_repository_commondir(repo)) / "lfs" / "objects" /
                          oid.substr(0, 2) / oid.substr(2, 2) / oid;
  // O_NONBLOCK: a FIFO in the store (an unpacked archive may hold one) is
  // refused below as not matching, instead of waited on.
  const int object_raw = ::open(object.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (object_raw < 0) {
    const int err = errno;
    base::log::warn(kLogTarget, "a Git LFS object is not in the local store",
                    {{"path", shown}, {"object", path_text(object)},
                     {"error", common::os_error_text(err)}});
    return std::unexpected(left_as_it_is(
        shown, fmt::format("its Git LFS object {} is not in the repository's local store ({}); "
                           "fetch it with git lfs fetch",
                           oid, path_text(object))));
  }
  source.object = UniqueFd(object_raw);
  struct stat object_st {};
  if (::fstat(source.object.get(), &object_st) != 0 || !S_ISREG(object_st.st_mode) ||
      static_cast<std::uint64_t>(object_st.st_size) != source.pointer.size) {
    return std::unexpected(
        left_as_it_is(shown, fmt::format("its Git LFS object {} does not match its pointer", oid)));
  }
  return std::optional<LfsSource>(std::move(source));
}

}  // namespace

FileResult<void> check_lfs_restorable(git_repository* repo, const std::string& path) {
  if (filter_driver(repo, path) != "lfs") return {};
  auto source = open_lfs_source(repo, path);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return {};
  // Its bytes too, which a restore only finds out while it copies them.
  const LfsPointer& pointer = (*source)->pointer;
  auto digest = sha256_of((*source)->object.get());
  if (!digest || digest->hex != pointer.oid || digest->size != pointer.size) {
    return std::unexpected(left_as_it_is(
        base::utf8_lossy(path),
        fmt::format("its Git LFS object {} does not match its pointer", pointer.oid)));
  }
  return {};
}

FileResult<bool> restore_lfs_file(git_repository* repo, const fs::path& workspace,
                                  const std::string& path) {
  const std::string shown = base::utf8_lossy(path);
  auto opened = open_lfs_source(repo, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  LfsSource& source = **opened;
  const LfsPointer* pointer = &source.pointer;
  const auto& entry = source.entry;
  const UniqueFd& object_fd = source.object;

  // Written through a synced sibling that replaces the file only once all
  // of it is there and its SHA-256 is the pointer's.
  auto parent = parent_made_beneath(workspace, fs::path(path));
  if (!parent) {
    if (parent.error() == std::errc::too_many_symbolic_link_levels) {
      return std::unexpected(FileError::BadRequest(
          fmt::format("Path is beyond a symbolic link: {}", shown)));
    }
    return std::unexpected(FileError::Internal(fmt::format(
        "Failed to checkout {} from HEAD: {}", shown, common::os_error_text(parent.error()))));
  }
  const bool executable = git_tree_entry_filemode(entry.get()) == GIT_FILEMODE_BLOB_EXECUTABLE;
  bool mismatch = false;
  struct stat written {};
  const std::error_code ec = detail::replace_file(
      parent->dir.get(), parent->name,
      executable ? std::optional<detail::Keep>(detail::Keep{.mode = 0755}) : std::nullopt,
      [&](int fd) -> std::error_code {
        auto digest = sha256_of(object_fd.get(), fd);
        if (!digest) return digest.error();
        if (digest->hex != pointer->oid || digest->size != pointer->size) {
          mismatch = true;
          return std::make_error_code(std::errc::illegal_byte_sequence);
        }
        if (::fstat(fd, &written) != 0) return detail::errno_code();
        return {};
      });
  if (mismatch) {
    return std::unexpected(left_as_it_is(
        shown, fmt::format("its Git LFS object {} does not match its pointer", pointer->oid)));
  }
  if (ec) {
    return std::unexpected(FileError::Internal(
        fmt::format("Failed to checkout {} from HEAD: {}", shown, common::os_error_text(ec))));
  }
  // The rename keeps the inode and times; only the change time may move.
  struct stat now {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    written = now;
  }
  if (auto reset = reset_index_entry(repo, path, entry.get(), written); !reset) {
    return std::unexpected(std::move(reset.error()));
  }
  return true;
}

}  // namespace quroui::file::shadow
