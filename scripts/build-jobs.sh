# Sourced by run.sh, test.sh and fuzz.sh: BUILD_JOBS, how many compile jobs run at
# once. A translation unit takes up to 1.5 GB to compile (the heaviest
# unity batches, in either preset; docs/architecture.md, "Build time"), so
# no more jobs run than memory holds at that size, whatever the core count:
# more would swap or stall the machine. MEM_JOBS is that memory bound.
MEM_KB="$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)"
MEM_JOBS=$((MEM_KB / (1536 * 1024)))
if [ "$MEM_JOBS" -lt 1 ]; then MEM_JOBS=1; fi
BUILD_JOBS=$(($(nproc) + 2))
if [ "$BUILD_JOBS" -gt "$MEM_JOBS" ]; then BUILD_JOBS="$MEM_JOBS"; fi
