// The object format a repository's configuration text names
// (`extensions.objectformat`, "sha1" or "sha256"), read without libgit2:
// libgit2 1.5 refuses a repository in any format but SHA-1, and leaks what
// it read of the configuration while refusing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quroui::file {

// The value of `objectformat` in an `[extensions]` section (section and
// key in any case, the value trimmed), the last one when given twice;
// nothing when the text names none.
std::optional<std::string> repository_object_format(std::string_view config_text);

// The first key of an `[extensions]` section other than the two libgit2 1.5
// reads (`objectformat`, `noop`), as "extensions.{key}" in lower case, when
// `core.repositoryformatversion` is set and not 0: libgit2 then refuses to
// open the repository (leaking, as above), where with version 0 both it and
// git read past extensions. git's sparse clones set
// `extensions.worktreeConfig`, a partial clone's format is version 1.
std::optional<std::string> unknown_repository_extension(std::string_view config_text);

}  // namespace quroui::file
