#pragma once

// The stages split their work by the toolkit's default thread count, which is
// one for the whole process: a call cannot set a count of its own without
// changing it under every other call. So calls that ask for the same count run
// side by side, and a call that asks for another count waits until they have
// finished, sets it, and runs; a call already waiting keeps later calls of
// the running count from going ahead of it. The maps never depend on the
// count, only the time they take.
//
// The toolkit's thread pool, its default threader, would not keep a call to
// another count than its own: it runs every call's work units (four per
// thread) on all of its threads, which are as many as the count it started
// with. So calls of the tool's own count run on the pool, as the tool does,
// and calls of any other count on the toolkit's platform threader, which
// starts exactly the count's threads for each parallel step (on a 384^3 mask
// on 15 cores, some 0.02 s more than the pool's 0.17 s). Either gets only the
// threads that can be created (startToolkitThreads): the pool once, the
// platform threader at each change of count.

// The count the toolkit picks by itself (ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS,
// else the processors), the one the tool runs with.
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
