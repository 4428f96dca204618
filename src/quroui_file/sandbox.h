// The path sandbox: which paths a client may have the file service touch.
// Only paths that resolve (every link, "." and ".." followed by the
// operating system) inside one of the allowed roots pass; "inside" is a
// prefix test on components of the resolved forms, so a sibling whose name
// merely begins with a root's name is outside. Roots are resolved anew on
// every call; one that does not resolve is skipped.
//
// These checks decide on a path; what is then opened, made or removed goes
// through beneath.h, from the matched root's directory, so a link swapped
// in after the check cannot lead out.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_file/error.h"

namespace quroui::file {

using Roots = std::vector<std::filesystem::path>;

// The user's home directory: $HOME when set and not empty, else the
// password database's entry for the effective user; nullopt without both.
std::optional<std::filesystem::path> home_directory();

// The path as text for results, events and messages: bytes that are not
// UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when `path` holds a NUL byte or a ".." component. ".", repeated
// separators and absolute paths pass.
bool has_traversal(std::string_view path);
// "path '{}' contains invalid traversal patterns".
FileError traversal_error(std::string_view path);

// True when `text` holds a NUL byte. The operating system reads a path only
// up to its first NUL, so such a text would name another entry than the one
// sent; no entry's path holds one.
bool holds_nul(std::string_view text);
// The refusal of a path that holds a NUL byte: BadRequest "cannot resolve
// path '{}': Invalid argument (os error 22)", each NUL shown as "\0".
FileError nul_path_error(std::string_view path);
// nul_path_error of the first of `texts` that holds a NUL byte (an absent
// one holds none); success when none does. Every operation runs it over the
// texts it is sent before it looks anything up, so that no part of a
// request acts on a cut text.
FileResult<void> refuse_nul_paths(std::initializer_list<std::optional<std::string_view>> texts);
// The same over a list of paths.
FileResult<void> refuse_nul_paths(const std::vector<std::string>& texts);

// The parent of `path` read lexically: nullopt for the empty path and a
// bare "/", "" for a single relative name. Empty components and "." are
// ignored ("a/./b/" has the parent "a").
std::optional<std::string> lexical_parent(std::string_view path);

// True when `name` holds '/' or '\' anywhere.
bool has_separator(std::string_view name);

// True when `path` begins, component by component, with every component of
// `root` (a path equal to the root is inside it). Lexical: neither side is
// resolved here.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The operating system's canonical form of `path`, or its error; EINVAL
// for a path that holds a NUL byte, which is never handed to the system.
std::expected<std::filesystem::path, std::error_code> resolve_path(
    const std::filesystem::path& path);

// The first root whose canonical form holds the already resolved `resolved`,
// in that canonical form; nullopt when none does.
std::optional<std::filesystem::path> containing_root(const std::filesystem::path& resolved,
                                                     const Roots& roots);

// An entry that must exist: its canonical path, BadRequest "cannot resolve
// path '{}': {}" when it does not resolve or holds a NUL byte
// (nul_path_error), PathOutsideSandbox "path '{}' is
// outside the allowed sandbox" (field "path", operation "access").
FileResult<std::filesystem::path> validate_path(std::string_view path, const Roots& roots);

// An entry that may not exist yet, in an existing folder: the canonical
// parent joined with the final name as written. BadRequest nul_path_error
// for a NUL byte anywhere in it, "path '{}' has no parent directory", "path '{}' has no file name
// component", "cannot resolve parent of '{}': {}"; PathOutsideSandbox with operation "write".
FileResult<std::filesystem::path> validate_path_for_write(std::string_view path,
                                                          const Roots& roots);

// validate_path against the roots followed by `extra_root` when given.
FileResult<std::filesystem::path> validate_path_with_extra_root(
    std::string_view path, const Roots& roots, std::optional<std::string_view> extra_root);

// True when `path`, made absolute without resolving it (joined to the
// current directory when relative), lies under a resolved allowed root or
// under the resolved `workspace`. Links in `path` are not followed.
bool path_uses_allowed_root(const Roots& roots, std::string_view path,
                            std::optional<std::string_view> workspace);

// Which workspaces a conversation has stored as its own ("workspace" of its
// extra). A request's workspace outside every allowed root widens the
// sandbox only when a conversation owns it.
class IKnownWorkspaces {
 public:
  virtual ~IKnownWorkspaces() = default;
  // True when a conversation stores one of `paths` as its workspace.
  // A failure to look is false.
  virtual base::Task<bool> is_conversation_workspace(std::vector<std::string> paths) const = 0;
};

// The workspace of a request as an extra sandbox root: kept when it
// resolves inside an allowed root or when a conversation stores it (as
// written or in its canonical form) as its workspace; otherwise nullopt, and
// the request is judged by the allowed roots alone. `known` may be null
// (then only the first rule admits).
base::Task<std::optional<std::string>> admit_workspace(const Roots& roots,
                                                       const IKnownWorkspaces* known,
                                                       std::optional<std::string> workspace);

}  // namespace quroui::file
