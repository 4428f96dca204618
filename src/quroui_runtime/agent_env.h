// The environment of agent processes. Agent command-line tools run with the
// variables the user has in a terminal, which the backend (started by a
// desktop host) does not have: once per process the user's interactive
// login shell is asked for its whole environment, and every agent launch
// merges that list with the backend's own current environment.
//
// The agent launcher makes its builder, clears the inherited environment,
// sets exactly the list that `build_agent_process_env` returns and then adds
// its own and the agent's configured variables, which win over the list:
//
//   auto env = build_agent_process_env(current_process_env(),
//                                      co_await full_shell_env());
//
// Log events go to the target "quroui_runtime::agent_env".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"

namespace quroui::runtime {

// Ordered (name, value) pairs; a name may occur more than once.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The output of `env` cut into variables, in order of appearance. Lines end
// at '\n' (a '\r' stays in its line; a final '\n' ends the last line). A line
// "NAME=value" whose NAME is an ASCII letter or '_' followed by letters,
// digits and '_' starts a variable (the value runs to the end of the line
// and may hold '='); any other line belongs to the open variable's value,
// after a '\n', or is dropped while none is open (what an interactive shell
// prints before the first variable). A name that occurs twice gives two
// entries.
EnvList parse_env_output(std::string_view text);

// The environment of an agent child: `own` (the backend's environment)
// overlaid by `shell` (the login shell's list, whose values win), ordered by
// name bytewise, each name once (within a list a later duplicate wins,
// except for PATH, where the first one counts). PATH is the entries of the
// own PATH followed by those of the shell PATH without empty or repeated
// entries, and absent when none remains. NODE_OPTIONS, NODE_INSPECT,
// NODE_DEBUG, CLAUDECODE, JWT_SECRET and every name starting with "npm_"
// (case-sensitive) are left out.
EnvList build_agent_process_env(const EnvList& own, const EnvList& shell);

// Every variable of this process, as it is at the call.
EnvList current_process_env();

// Runs the user's login shell once: `$SHELL -i -l -c env` started as a clean
// command-line child (null standard input, NO_COLOR=1, TERM=dumb, no
// NODE_OPTIONS, NODE_INSPECT, NODE_DEBUG, CLAUDECODE or JWT_SECRET, a process
// group of its own), bounded by 5 seconds, and parses its standard output
// (bytes that are not UTF-8 read as U+FFFD; standard error is ignored).
// Never fails: SHELL unset or not absolute, a start that fails, a non-zero
// exit and the time limit (after which the shell is killed) all give the
// empty list, each with its log line. Logs INFO "full shell env loaded for
// agent subprocesses" with `var_count` on success.
base::Task<EnvList> load_full_shell_env();

// The process-wide result of `load_full_shell_env`, a copy for each caller.
// The first caller runs the probe; callers that come while it runs wait for
// it, and no later call probes again, also when the list came out empty.
base::Task<EnvList> full_shell_env();

}  // namespace quroui::runtime
