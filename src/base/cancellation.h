// Telling a stop from an ending.
//
// Several waits of base report a cancelled wait the way they report an
// ending (a queue's receive gives nullopt, a broadcast receive Closed), so a
// reader that must not take a stop for the end of its input asks here.
#pragma once

#include "base/task.h"

namespace base {

// Throws operation_aborted (as a cancelled Asio operation does) when the
// awaiting coroutine has been cancelled; returns otherwise.
Task<void> throw_if_cancelled();

}  // namespace base
