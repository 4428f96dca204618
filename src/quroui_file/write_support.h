// What the changing operations of the file service share (write.cpp,
// remove.cpp, upload.cpp). Not for use outside the component.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quroui_file/beneath.h"
#include "quroui_file/error.h"
#include "quroui_file/records.h"
#include "quroui_file/service.h"

namespace quroui::file::detail {

// The server's private folder in the system temporary directory: temporary
// files, uploads and snapshot repositories.
inline constexpr std::string_view kPrivateTempFolder = "quroui";

// errno as an error code.
std::error_code errno_code();

// Writes all of `data` to `fd`, retrying short writes.
std::error_code write_all(int fd, std::string_view data);

// What a replacement takes over from the file it replaces.
struct Keep {
  mode_t mode = 0;
  // Given back when the process may (as root); otherwise the new file is
  // the process's own, as with any editor that saves through a new file.
  std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt;
};

// Replaces the entry `name` of the directory `dir` by a new file whose
// bytes `fill` writes to the descriptor it is given. The bytes go to a
// fresh sibling first, which is synced and renamed over `name` only once
// all of it is written; on any failure the sibling is removed and `name`
// keeps what it held. With `keep` the new file gets exactly its bits (and
// its owner where allowed), otherwise 0666 less the umask. Nothing at
// `name` is followed: a link there is replaced, not written through.
std::error_code replace_file(int dir, const std::string& name, std::optional<Keep> keep,
                             const std::function<std::error_code(int fd)>& fill);

// True when one of `roots` (as configured or resolved) is `resolved` or
// lies below it: removing or renaming that entry would take a root away.
bool holds_allowed_root(const std::filesystem::path& resolved, const Roots& roots);

// After a successful write or removal of `resolved`: publishes
// "fileStream.contentUpdate" on the service's bus, then drops the listing
// cached for `workspace` (resolved; nothing when it does not resolve).
// `relative_path` is `resolved` below the resolved workspace (the workspace
// text itself when it does not resolve), or the whole path when it lies
// elsewhere.
void publish_content_update(FileService& service, const std::filesystem::path& resolved,
                            std::optional<std::string> content, const std::string& workspace,
                            ContentUpdateOperation operation);

// The server's own folder `folder` (whose parent may be shared with other
// users, as the system temporary directory is), made 0700 when missing and
// closed to others when an earlier run left it open. Refused, logged and
// naming it, when it is a link, no folder, or another user's: anyone could
// have made it first, to read what is kept there or to have it written
// elsewhere. `what` leads the message.
FileResult<UniqueFd> private_folder_at(const std::filesystem::path& folder, std::string_view what);

}  // namespace quroui::file::detail
