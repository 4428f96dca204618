// The server's children and everything they start, as one concern: which
// children the spawn layer waits for itself, which ones the server adopted
// (helpers that outlived the agent that started them), and their end.
//
//   runtime::adopt_orphaned_descendants();   // serve start-up, once
//   ...
//   runtime::kill_all_descendants();          // after the last agent stopped
//
// As a child subreaper the server becomes the parent of every descendant
// whose own parent exits, also of one that left its process group with
// setsid. Those have no owner that waits for them, so a reaper thread does:
// it reaps only children that are not registered here, because the owner
// of a registered child (`Builder`, the plain child) reaps it through its
// pid and would lose the status otherwise. Registration happens under the
// same lock as the reaper's sweep, from before the child exists until after
// it was reaped, so the reaper never sees a child of the spawn layer as
// unknown.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <system_error>

namespace quroui::runtime {

// The lock a starter holds from just before its spawn until the new pid is
// registered (`register_child`).
[[nodiscard]] std::unique_lock<std::mutex> lock_child_registry();
// Marks `pid` as waited for by its starter; `held` is lock_child_registry's.
void register_child(pid_t pid, const std::unique_lock<std::mutex>& held);
// The starter has reaped `pid` (or handed it to a reaper of its own that
// has): the reaper may take a later child of that pid.
void forget_child(pid_t pid);

// Makes this process a child subreaper (prctl PR_SET_CHILD_SUBREAPER) and
// starts the thread that reaps adopted children once a second. The prctl's
// error when the kernel refuses; nothing is started then. Call once.
std::error_code adopt_orphaned_descendants();

// Reaps every exited child that is not registered; returns how many.
int reap_adopted_children();

// SIGKILL to every live descendant of this process, top down, again and
// again until none is left running (a process forked meanwhile is adopted
// by this process once its parent dies, so the next round sees it); then
// the adopted ones are reaped. Registered children are killed too but left
// to their starters to reap. Bounded: gives up after 50 rounds.
void kill_all_descendants();

}  // namespace quroui::runtime
