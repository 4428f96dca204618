// Whole-file reads and writes and tree removal for the runtime code, with
// the operating system's own error text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quroui_runtime/io_error.h"

namespace quroui::runtime {

// The bytes of the file at `path` (links followed).
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// The same for a file someone else put there, without ever waiting on it:
// a FIFO, socket or device in its place (or swapped in) is refused with
// std::errc::invalid_argument, and a file larger than `max_bytes` with
// std::errc::file_too_large, before it is read.
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes);

// Creates or truncates `path` and writes `text` to it.
std::expected<void, IoError> write_text_file(const std::filesystem::path& path,
                                             std::string_view text);

// Replaces the content of the file at `path` with `text` in one step: the
// text goes to a temporary sibling, is flushed, and is renamed over the
// file, so readers see the old content or the new one and a failure leaves
// the old file as it was. An existing file keeps its permission bits; a new
// one gets 0666 less the umask. When `path` is a symbolic link (or a chain
// of them), the file it leads to is replaced and the links stay links.
std::expected<void, IoError> replace_file_atomically(const std::filesystem::path& path,
                                                     std::string_view text);

// replace_file_atomically for a file only its owner may read: the file is
// 0600 afterwards, whatever the umask and whatever mode it had before, and
// no other user can open the new content while it is being written.
std::expected<void, IoError> replace_private_file_atomically(const std::filesystem::path& path,
                                                             std::string_view text);

// replace_private_file_atomically without the flushes to disk: a reader, and
// the next run after this process ended in any way, sees the old content or
// the new one, never a part; after the system itself went down it may find
// the old content, the new, or (on some file systems) an empty file. For a
// file that describes only what runs on this boot.
std::expected<void, IoError> replace_private_file_unflushed(const std::filesystem::path& path,
                                                            std::string_view text);

// Makes `path` a directory only its owner may use (0700, whatever the
// umask): created when missing (missing parents 0700 too), tightened when
// it exists with a looser mode. A link is followed.
std::expected<void, IoError> make_private_directory(const std::filesystem::path& path);

// Sets the regular file at `path` (links followed) to 0600 when group or
// others may use it. Nothing at `path`, or something other than a regular
// file, is left alone and is success.
std::expected<void, IoError> make_private_file(const std::filesystem::path& path);

// Removes `path` and, when it is a directory, everything below it. A link
// is removed itself, never what it points to, at the top as inside the
// tree. Nothing at `path` is success.
std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace quroui::runtime
