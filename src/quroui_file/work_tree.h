// What the snapshot service looks at in a work tree before libgit2 reads or
// writes there. libgit2 opens what it reads and writes with plain open(2),
// following links: a link in place of a file is written through, and a FIFO
// or a device there holds the job (and so the server's stop) until someone
// opens its other end. So the entry a route names is looked at first,
// neither followed nor opened, and so are the files git takes its rules
// from (".gitignore", ".gitattributes") in every folder libgit2 will read
// them in. Looking never blocks: lstat/stat and directory listings only.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_file/error.h"

struct git_repository;

namespace quroui::file::shadow {

// Room for one read of a folder's entries, reused for every folder.
inline constexpr std::size_t kListingBytes = 32 * 1024;

// Calls `each` with every entry of the open folder `dir`, read with
// getdents64 into `buffer` (no allocation per folder). False when the
// folder could not be read to its end (it was read as far as it could).
template <class Each>
bool for_each_entry(int dir, std::vector<char>& buffer, Each&& each) {
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      each(entry);
      at += entry->d_reclen;
    }
  }
}

// "a FIFO (named pipe)", "a socket", "a character device" or "a block
// device"; nullopt for a file, a folder or a link.
std::optional<std::string_view> special_kind(mode_t mode);

// The entry at `rel` (relative to `workspace`) itself, a link not
// followed; nullopt when nothing is there.
std::optional<struct stat> entry_at(const std::filesystem::path& workspace, const std::string& rel);

// BadRequest "Cannot act on {shown}: it is {kind}, not a file or a link; it
// was left as it is" when the entry at `rel` is a FIFO, a socket or a
// device. `shown` is the path as the request gave it.
FileResult<void> refuse_special_entry(const std::filesystem::path& workspace,
                                      const std::string& rel, std::string_view shown);

// The rule files libgit2 reads for the one file `rel`: those of the
// workspace and of every folder down to the file's. BadRequest "Cannot read
// the git rules in {rule}: it is {kind}, not a file; remove it or make it a
// file" for the first one that is, or leads to, a FIFO, a socket or a
// device.
FileResult<void> refuse_special_rules_on_the_way(const std::filesystem::path& workspace,
                                                 const std::string& rel);

// The same for every folder a walk of the whole work tree enters: the
// folders the ignore rules let in, and ignored ones that still hold files
// of the index. Repositories nested in the work tree are entered only with
// `into_nested` (the snapshot's folder takes their files as its own; the
// workspace's own repository leaves them alone, as libgit2 does). The same
// walk refuses what libgit2 could not walk (git_states.h): a folder nested
// deeper than kMaxFolderDepth, and a folder or a file it would take whose
// full path is longer than kMaxPathBytes.
FileResult<void> refuse_special_rules(git_repository* repo, const std::filesystem::path& workspace,
                                      bool into_nested);

}  // namespace quroui::file::shadow
