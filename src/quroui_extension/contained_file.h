// Reading a file that an extension names, without leaving the extension.
// The name is resolved to a canonical path and checked against the
// extension's canonical directory; the read then walks down from that
// directory one component at a time and refuses a link in any of them, so
// a directory swapped for a link between the check and the read fails
// instead of being followed out.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "quroui_extension/error.h"

namespace quroui::extension {

// True when the canonical `path` is `dir` itself or lies below it, compared
// by whole components ("/ext/ab" is not under "/ext/a").
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& dir);

// The whole text of the canonical `path`, which lies under the canonical
// `dir`, opened as described above. Io when a component is a link, when
// the path is a directory or not a regular file, when reading fails and
// when the bytes are not UTF-8.
std::expected<std::string, ExtensionError> read_text_beneath(const std::filesystem::path& dir,
                                                             const std::filesystem::path& path);

// A path as messages show it: invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace quroui::extension
