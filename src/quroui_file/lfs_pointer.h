// The pointer text Git LFS stores in a repository in place of a file's
// content: "version https://git-lfs.github.com/spec/v1", then "oid
// sha256:<64 hex>", then "size <bytes>", one per line. What git-lfs's
// clean would store for a file is this text for the file's SHA-256 and size,
// so it is computed here, not by running git-lfs; the object itself is read
// from the repository's own store, `lfs/objects/<oid[0:2]>/<oid[2:4]>/<oid>`
// in its git directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quroui::file {

struct LfsPointer {
  // 64 lower-case hexadecimal digits.
  std::string oid;
  std::uint64_t size = 0;
  // The pointer names extensions ("ext-<n>-<name>" lines): the object is
  // the content after programs the repository configures, which are never
  // run here.
  bool has_extensions = false;

  friend bool operator==(const LfsPointer&, const LfsPointer&) = default;
};

// git-lfs never writes a pointer longer than this.
inline constexpr std::size_t kLfsPointerMaxSize = 1024;

// The pointer that `text` (a blob's bytes) holds, read as git-lfs reads
// one: the version line first (the current one or the earlier
// "https://hawser.github.com/spec/v1"), then the keys in name order, one
// per line (the last line feed may be missing); nothing when `text` is
// anything else.
std::optional<LfsPointer> parse_lfs_pointer(std::string_view text);

// The three-line text git-lfs writes for `oid` and `size` (no extensions).
std::string lfs_pointer_text(std::string_view oid, std::uint64_t size);

}  // namespace quroui::file
