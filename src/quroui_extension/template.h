// The two text expansions that contributions get when they are resolved:
// "${NAME}" placeholders from the process environment (ACP adapter `env`
// values) and "@file:" texts replaced by a file of the extension (assistant
// and agent prompts and contexts). Both are synchronous and read the
// environment or the disk on the calling thread.
//
//   resolve_env_templates("${HOME}/bin", false)      // "/home/u/bin"
//   resolve_file_reference("@file:prompt.md", dir)   // the file's text
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quroui_extension/error.h"

namespace quroui::extension {

// One left-to-right pass: "${" opens a placeholder whose name runs to the
// next "}" (consumed) or to the end of the text; the name is taken as is,
// blanks and all, with no default, escape or nesting syntax. An empty name
// gives "${}". A variable that is set and valid UTF-8 is copied in and not
// scanned again; an unset one is UndefinedEnvVar (the name) when `strict`,
// and nothing otherwise. A "$" not followed by "{" stays.
std::expected<std::string, ExtensionError> resolve_env_templates(std::string_view text,
                                                                 bool strict);

// `text` itself unless it starts with "@file:"; then the whole text of the
// file named by the rest (taken as written, joined to `extension_dir`),
// trailing line feeds kept. Faults: exactly "@file:" is
// FileReferenceNotFound "@file: with empty path"; nothing at the joined
// path is FileReferenceNotFound with that path; a file outside the
// extension's directory, also through a link, is PathTraversal with the
// rest as written; failing to canonicalise or read (a directory, not
// UTF-8) is Io.
std::expected<std::string, ExtensionError> resolve_file_reference(
    std::string_view text, const std::filesystem::path& extension_dir);

}  // namespace quroui::extension
