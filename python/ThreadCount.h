#pragma once

// The stages split their work by the toolkit's default thread count, which is
// one for the whole process: a call cannot set a count of its own without
// changing it under every other call. So calls that ask for the same count run
// side by side, and a call that asks for another count waits until they have
// finished, sets it, and runs; a call already waiting keeps later calls of
// the running count from going ahead of it. The maps never depend on the
// count, only the time they take.

// The count the toolkit picks by itself (ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS,
// else the processors), as the tool runs with: to be asked once before any
// ThreadCountLease.
unsigned int toolkitThreadCount();

class ThreadCountLease {
public:
  explicit ThreadCountLease(unsigned int threads);
  ~ThreadCountLease();
  ThreadCountLease(const ThreadCountLease&) = delete;
  ThreadCountLease& operator=(const ThreadCountLease&) = delete;

private:
  unsigned int m_Threads;
};
