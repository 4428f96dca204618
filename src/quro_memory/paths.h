// Where a project's auto-memory directory lies: one directory per working
// directory, named after the directory's path, under a base that the user
// may move with QURORS_MEMORY_DIR.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quro::memory {

// Names longer than this get a hash suffix instead of their tail.
inline constexpr std::size_t kMaxSanitizedLength = 200;

// `path` as one directory name: every character that is not an ASCII letter
// or digit (whatever its byte length; an ill-formed byte counts as one)
// becomes "-". A result longer than 200 characters is cut to its first 200,
// followed by "-" and the lowercase hexadecimal SipHash-1-3 (zero keys) of
// the original bytes and one 0xFF byte, so that long paths sharing a prefix
// still get different names.
std::string sanitize_path(std::string_view path);

// "<base>/projects/<sanitize_path(cwd)>/memory", where <base> is
// QURORS_MEMORY_DIR when it is set and not empty, else the application
// configuration directory; nothing when neither is known. Nothing is
// created.
std::optional<std::filesystem::path> auto_memory_dir(const std::filesystem::path& cwd);

}  // namespace quro::memory
