#include "ThreadCount.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <itkMultiThreaderBase.h>

#include "memory/ThreadBudget.h"

namespace {
std::mutex mutex;
std::condition_variable changed;
// Starts at 0, which no lease can ask for after the clamp to at least 1, so the first lease sets
// the toolkit's globals.
unsigned int inForce = 0; // the count the running calls share
unsigned int running = 0;
std::map<unsigned int, unsigned int> waiting; // calls waiting, by the count they ask for
unsigned int waitingCalls = 0;
} // namespace

unsigned int toolkitThreadCount() {
  static const unsigned int count = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  return count;
}

ThreadCountLease::ThreadCountLease(unsigned int threads)
    : m_Threads(
          std::clamp(threads, 1u, itk::MultiThreaderBase::GetGlobalMaximumNumberOfThreads())) {
  std::unique_lock<std::mutex> lock(mutex);
  const auto mayRun = [&] {
    const bool othersWaiting = waitingCalls > waiting[m_Threads];
    return running == 0 || (inForce == m_Threads && !othersWaiting);
  };
  if (!mayRun()) {
    ++waiting[m_Threads];
    ++waitingCalls;
    changed.wait(lock, mayRun);
    --waiting[m_Threads];
    --waitingCalls;
  }
  if (running == 0 && inForce != m_Threads) {
    using Threader = itk::MultiThreaderBase::ThreaderEnum;
    itk::MultiThreaderBase::SetGlobalDefaultThreader(
        m_Threads == toolkitThreadCount() ? Threader::Pool : Threader::Platform);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(m_Threads);
    // Fewer threads where not all can be created (the calling thread is one
    // of the platform threader's count); the pool, once, with those it can
    // have, or the calling thread alone.
    startToolkitThreads();
    inForce = m_Threads;
  }
  ++running;
  // A waiting call of the same count may now join.
  changed.notify_all();
}

ThreadCountLease::~ThreadCountLease() {
  std::lock_guard<std::mutex> lock(mutex);
  if (--running == 0) {
    changed.notify_all();
  }
}
