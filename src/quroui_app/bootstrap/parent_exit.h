// Watching for the desktop host's exit.
#pragma once

#include <cstdint>

#include "base/task.h"

namespace pellixcore::bootstrap {

// Completes once the process `host_pid` has ended, whichever process is
// this one's direct parent: a host that starts the server through a shell or
// a launcher script passes its own pid, not its child's. A pid that names no
// process (0 included) completes at once.
base::Task<void> wait_for_parent_exit(std::uint32_t host_pid);

}  // namespace pellixcore::bootstrap
