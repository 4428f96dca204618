// A workspace repository's index held as git holds it: `<git dir>/index.lock`
// is created (O_CREAT|O_EXCL) before the index is read and stays until the
// new index has been renamed over `index`, so that a `git add` running
// beside a stage either waits for it or is refused, and never has its own
// write undone by one made from what was read before it.
//
// libgit2 1.5 takes the same lock file only around its write, and offers no
// read under it; so the index is read from a private copy in the git
// directory, which the repository handle is given as its index for the
// step, and that copy, once written, takes the lock file's place: written
// into index.lock, then renamed over index, as git does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quroui_file/error.h"

struct git_repository;
struct git_index;

namespace quroui::file::shadow {

class HeldIndex {
 public:
  // The lock taken and the index read under it. Conflict (locked_index,
  // git_states.h) when another program holds the lock file.
  static FileResult<HeldIndex> take(git_repository* repo);

  HeldIndex(HeldIndex&& other) noexcept;
  HeldIndex& operator=(HeldIndex&&) = delete;
  // Gives the lock back with nothing written when commit() was not reached.
  ~HeldIndex();

  // What the step wrote into the index (nothing: the index stays as it
  // was) becomes the repository's index, with the bits git keeps on the
  // entries it did not change (keep_entry_bits); then the lock is gone.
  FileResult<void> commit();

  // Whether this thread holds the lock of the git directory `git_dir`
  // (libgit2's text, ending in '/'): its own lock file is not another
  // program's.
  static bool held_here(const std::string& git_dir);

  // The entry bits of the index as read, kept for commit().
  struct Bits {
    std::string path;
    unsigned char id[20] = {};
    std::uint32_t mode = 0;
    std::uint16_t flags = 0;           // GIT_INDEX_ENTRY_VALID (assume-unchanged)
    std::uint16_t flags_extended = 0;  // skip-worktree, intent-to-add
  };

 private:
  HeldIndex() = default;
  void release();

  git_repository* repo_ = nullptr;
  std::string git_dir_;
  std::string lock_;
  std::string copy_;
  std::optional<std::string> copy_read_;
  std::vector<Bits> bits_;
  bool owned_ = false;
};

}  // namespace quroui::file::shadow
