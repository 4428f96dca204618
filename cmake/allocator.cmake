# The allocator of the server executable. glibc's malloc keeps what a burst
# of large requests freed in its per-thread arenas, so the server's resident
# memory stays near its peak; with mimalloc the same burst peaks and settles
# about a third lower, at least as fast (bench/memory_bench,
# docs/quroui_app.md).
# Sanitizer and fuzz builds keep the allocator their runtime brings.
option(QUROUI_MIMALLOC "Link the pellixcore executable with mimalloc when it is installed" ON)

# Links `target` with mimalloc, which then serves every malloc and operator
# new of the process (the library only needs to come before the C library).
function(quroui_link_allocator target)
  if(NOT QUROUI_MIMALLOC OR QUROUI_SANITIZE OR QUROUI_FUZZ)
    return()
  endif()
  find_package(mimalloc CONFIG QUIET)
  if(NOT mimalloc_FOUND)
    message(STATUS "mimalloc not found: ${target} uses the C library's malloc")
    return()
  endif()
  # Nothing calls mimalloc by name, so --as-needed would drop it.
  target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed mimalloc
                                          -Wl,--pop-state)
endfunction()
