// Giving memory that large, finished work has freed back to the system.
#pragma once

namespace base {

// Returns what the allocator keeps of freed memory to the system: on
// mimalloc (the server as shipped) a forced collection of the calling
// thread's heap, its caches and the abandoned segments; on the C library's
// malloc a trim of every arena. Costs a few milliseconds after a large job,
// so callers keep it for work that freed tens of megabytes, on the thread
// that did the work (mimalloc collects that thread's heap).
void return_freed_memory();

// For the release of a large job's data: while one lives, mimalloc hands
// the pages that frees empty back to the system at once rather than after
// its usual short delay (which would leave them resident on a thread that
// then goes idle), in every thread; its end runs return_freed_memory on
// the calling thread and restores the delay when no other one lives. On the
// C library's malloc only the trim at the end remains.
class ReturningFreedMemory {
 public:
  ReturningFreedMemory();
  ~ReturningFreedMemory();
  ReturningFreedMemory(const ReturningFreedMemory&) = delete;
  ReturningFreedMemory& operator=(const ReturningFreedMemory&) = delete;
};

}  // namespace base
