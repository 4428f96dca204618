// Whole-file reads and writes and tree removal for the runtime code, with
// the operating system's own error text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quroui_runtime/io_error.h"

namespace quroui::runtime {

// The bytes of the file at `path` (links followed).
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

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

// Removes `path` and, when it is a directory, everything below it. A link
// is removed itself, never what it points to, at the top as inside the
// tree. Nothing at `path` is success.
std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace quroui::runtime
