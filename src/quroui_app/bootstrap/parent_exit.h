// Watching for the desktop host's exit.
#pragma once

#include <cstdint>

#include "base/task.h"

namespace pellixcore::bootstrap {

// Completes once this process's parent is no longer `expected_parent`
// (checked every 250 ms): the host exited and the process was re-parented.
base::Task<void> wait_for_parent_exit(std::uint32_t expected_parent);

}  // namespace pellixcore::bootstrap
