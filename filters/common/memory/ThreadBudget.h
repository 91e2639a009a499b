#pragma once

#include <string>

// The threads a run can have. Under a pids limit (a container's, a batch
// scheduler's cgroup: pids.max) or RLIMIT_NPROC, a thread may not be created;
// the run then works on the threads it could create, down to the calling
// thread alone, and its maps are the same (they never depend on the count).

// Starts the toolkit's worker threads for the global default count, as many
// of them as can be created, and sets the global default count to what was
// had. ITK 5.2's thread pool starts its threads into a vector in its
// constructor: a std::thread that cannot be created throws std::system_error
// out of it, and the vector then destroys the threads already started, still
// joinable (std::terminate); where the first one fails, the toolkit's globals
// keep a pointer to the pool that was never made, which the SingletonIndex's
// destructor follows at exit (SIGSEGV). So the pool is started with one
// thread and grown with AddThreads, which keeps the threads it could start.
// Where not even one can be had, the toolkit runs on the calling thread alone
// (its platform threader with one work unit, which starts none).
//
// To be called before the first filter makes the pool, and after the count
// has been fitted to the memory (the read's checks): the tool calls it in
// readImage. With another default threader than the pool (say
// ITK_GLOBAL_DEFAULT_THREADER=Platform, which starts its threads at each
// parallel step), only the count is fitted to the threads that can be had now.
// Returns the threads of the pool, or 0 where the toolkit has none.
unsigned int startToolkitThreads();

// The threads of the toolkit's pool that startToolkitThreads started (the
// toolkit stops them for a fork, ThreadPool::PrepareForFork), 0 where it
// started none.
unsigned int toolkitPoolThreads();

// How many of `wanted` threads can be created at once, now: starts them, all
// waiting, then ends them.
unsigned int threadsToBeHad(unsigned int wanted);

// A failure's description in the tool's words where it is the toolkit's
// platform threader failing to start the threads of a parallel step ("Exception
// occurred during SingleMethodExecute", ITK 5.2): that no thread could be
// created, and why. Any other description comes back as it is.
std::string describeThreadFailure(const std::string& description);
