// Processes an earlier run of the server left behind: an agent's process
// group that outlived a server killed without its stop (SIGKILL, a crash,
// an out-of-memory kill), with whatever the agent's tools started in it.
//
//   auto mark = runtime::identify_process(agent_pid);     // right after the spawn
//   ... store mark->start_ticks, session, boot with the agent's entry ...
//   runtime::end_leftover_group(stored);                  // next start-up
//
// What leaves the group (a tool that starts its commands in a session of
// their own, as Claude Code's shell does) is found by the variable every
// agent of a run carries, kRunMarkVariable, which its descendants inherit:
// the run's mark, its boot, server pid and server start time.
//
// A process group id is only a number the kernel hands out again once the
// group is gone, so a group is ended only while it is still the one that
// was recorded: same boot, same owner, same session, every member started
// no earlier than the agent that opened the group, and the leader, when it
// still runs, the very process recorded (its start time matches).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quroui::runtime {

// What the kernel tells of one process that identifies it beyond its pid.
struct ProcessMark {
  pid_t pid = 0;
  pid_t process_group = 0;
  pid_t session = 0;
  uid_t owner = 0;
  // Clock ticks after boot at which it started (/proc/<pid>/stat field 22).
  std::uint64_t start_ticks = 0;
};

// The mark of `pid`, or nullopt when there is no such process (a zombie
// still answers).
std::optional<ProcessMark> identify_process(pid_t pid);

// This boot's id (/proc/sys/kernel/random/boot_id), empty when unknown.
std::string current_boot_id();

// Whether `recorded` still names the same running process (its start time
// matches; a reused pid does not).
bool is_same_process_running(pid_t pid, std::uint64_t start_ticks);

// The variable that marks an agent and what it starts with this run.
inline constexpr std::string_view kRunMarkVariable = "PELLIXCORE_AGENT_RUN";

// This run's mark: "<boot id>:<pid>:<start ticks>" of this process.
const std::string& this_run_mark();

// One agent's group as recorded by an earlier run.
struct RecordedGroup {
  pid_t leader = 0;  // the agent, which opened the group
  pid_t process_group = 0;
  pid_t session = 0;
  std::uint64_t leader_start_ticks = 0;
  std::string boot_id;
};

// SIGKILL to every member of `group` that is still the recorded group's
// (see above), each through a pidfd taken before it is checked; answers how
// many were signalled. Nothing is signalled for another boot, for group
// ids 0 and 1, or for this process's own group.
int end_leftover_group(const RecordedGroup& group);

// SIGKILL to every process of this user, started no earlier than
// `started_after_ticks` on this boot, whose environment holds
// kRunMarkVariable set to `run_mark`, checked through a pidfd as above;
// answers how many were signalled. Nothing for an empty mark, another
// boot's, or this run's own.
int end_marked_processes(const std::string& run_mark, std::uint64_t started_after_ticks);

}  // namespace quroui::runtime
