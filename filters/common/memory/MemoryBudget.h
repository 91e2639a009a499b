#pragma once

// What a run may use of the machine's memory: the limits that bind it (its
// cgroup's, its address-space limit, the physical memory), and the worker
// threads that fit under an address-space limit. The input's checks
// (input/FileChecks.h) and the tool's budget (filters/Pelmora/RunBudget.h)
// read their figures from here.

#include <cstdint>
#include <string>

// The memory this process may use: the smallest of its cgroup's memory limit
// (v2 or v1, the ancestors' included), what its address-space limit leaves
// free, and the machine's physical memory. `source` says which one it is.
struct MemoryLimit {
  std::uintmax_t bytes;
  std::string source;
};
MemoryLimit usableMemory();

// The process's address-space limit (ulimit -v), or UINTMAX_MAX when it has
// none.
std::uintmax_t addressSpaceLimit();

// Under an address-space limit every thread takes its whole stack from it,
// and every thread that allocates a malloc arena of its own (64 MiB each).
// The toolkit starts its pool of worker threads, one per core, with its first
// filter: a pool that does not fit ends the process (std::terminate). So the
// threads share one arena, and there are only as many as fit beside
// `imageBytes` (at least one) in the `usable` bytes; sets the toolkit's
// default thread count to that and returns what they and the tool's own two
// threads (the interruption handler, the early write-back) reserve. Without
// an address-space limit it changes nothing and returns 0.
std::uintmax_t fitWorkerThreads(std::uintmax_t imageBytes, std::uintmax_t usable);
