#include "base/free_memory.h"

#include <malloc.h>

#include <mutex>

#if __has_include(<mimalloc.h>)
#include <mimalloc.h>
// Defined only when the process is linked with mimalloc (the server
// executable); null everywhere else.
#pragma weak mi_collect
#pragma weak mi_option_get
#pragma weak mi_option_set
#define QUROUI_KNOWS_MIMALLOC 1
#endif

namespace base {
namespace {

#ifdef QUROUI_KNOWS_MIMALLOC
bool on_mimalloc() { return &mi_collect != nullptr && &mi_option_set != nullptr; }

// How many ReturningFreedMemory live, and the delay they replaced.
std::mutex returning_mu;
int returning = 0;
long saved_decommit_delay = 0;
#endif

}  // namespace

void return_freed_memory() {
#ifdef QUROUI_KNOWS_MIMALLOC
  if (on_mimalloc()) {
    mi_collect(true);
    return;
  }
#endif
  ::malloc_trim(0);
}

ReturningFreedMemory::ReturningFreedMemory() {
#ifdef QUROUI_KNOWS_MIMALLOC
  if (!on_mimalloc()) return;
  std::lock_guard lock(returning_mu);
  if (returning++ == 0) {
    saved_decommit_delay = mi_option_get(mi_option_decommit_delay);
    mi_option_set(mi_option_decommit_delay, 0);
  }
#endif
}

ReturningFreedMemory::~ReturningFreedMemory() {
  return_freed_memory();
#ifdef QUROUI_KNOWS_MIMALLOC
  if (!on_mimalloc()) return;
  std::lock_guard lock(returning_mu);
  if (--returning == 0) mi_option_set(mi_option_decommit_delay, saved_decommit_delay);
#endif
}

}  // namespace base
