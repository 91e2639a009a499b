#include "ThreadBudget.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <itkMultiThreaderBase.h>
#include <itkSingleton.h>
#include <itkThreadPool.h>

namespace {
using Threader = itk::MultiThreaderBase::ThreaderEnum;

enum class PoolState { notStarted, started, none };

std::mutex poolMutex;
PoolState poolState = PoolState::notStarted;

// After the pool's constructor failed, the toolkit's globals of the pool (its
// SingletonIndex entry "ThreadPool") point at the pool that was never made:
// they are kept to the end of the process, never deleted, so that nothing
// follows that pointer at exit.
void keepPoolGlobalsAtExit() {
  itk::SingletonIndex* index = itk::SingletonIndex::GetInstance();
  index->SetGlobalInstance<void>(
      "ThreadPool", index->GetGlobalInstance<void>("ThreadPool"), [](void*) {}, [] {});
}

void runOnCallingThread() {
  itk::MultiThreaderBase::SetGlobalDefaultThreader(Threader::Platform);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
}
} // namespace

unsigned int threadsToBeHad(unsigned int wanted) {
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  std::vector<std::thread> threads;
  try {
    threads.reserve(wanted);
    while (threads.size() < wanted) {
      threads.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return done; });
      });
    }
  } catch (const std::exception&) {
    // std::system_error: no thread to be had (EAGAIN); std::bad_alloc: no
    // memory for its stack, or for the list.
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  released.notify_all();
  for (auto& thread : threads) {
    thread.join();
  }
  return static_cast<unsigned int>(threads.size());
}

unsigned int startToolkitThreads() {
  const std::lock_guard<std::mutex> lock(poolMutex);
  const unsigned int wanted = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  if (itk::MultiThreaderBase::GetGlobalDefaultThreader() != Threader::Pool) {
    // The calling thread is one of the count.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1 + threadsToBeHad(wanted - 1));
    return 0;
  }
  if (poolState == PoolState::none) {
    runOnCallingThread();
    return 0;
  }
  itk::ThreadPool::Pointer pool;
  try {
    if (poolState == PoolState::notStarted) {
      // The count the pool's constructor starts.
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
    }
    pool = itk::ThreadPool::GetInstance();
  } catch (const std::exception&) {
    keepPoolGlobalsAtExit();
    poolState = PoolState::none;
    runOnCallingThread();
    return 0;
  }
  poolState = PoolState::started;
  const unsigned int had = pool->GetMaximumNumberOfThreads();
  if (had < wanted) {
    try {
      pool->AddThreads(wanted - had);
    } catch (const std::exception&) {
      // The pool keeps those it started before the one that failed.
    }
  }
  const unsigned int threads = pool->GetMaximumNumberOfThreads();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(std::min(wanted, threads));
  return threads;
}

unsigned int toolkitPoolThreads() {
  const std::lock_guard<std::mutex> lock(poolMutex);
  return poolState == PoolState::started
             ? itk::ThreadPool::GetInstance()->GetMaximumNumberOfThreads()
             : 0;
}

std::string describeThreadFailure(const std::string& description) {
  // ITK 5.2's platform threader, when a thread of a parallel step cannot be
  // created, joins every thread of the step, those it never made included,
  // and reports the last failure: that of a join of a thread never made.
  if (description.find("Exception occurred during SingleMethodExecute") == std::string::npos) {
    return description;
  }
  const std::string created = "Unable to create a thread.  pthread_create() returned ";
  const std::size_t at = description.find(created);
  if (at == std::string::npos && description.find("Unable to join thread") == std::string::npos) {
    return description;
  }
  const std::string why =
      at == std::string::npos
          ? std::string()
          : std::string(" (pthread_create: ") +
                std::strerror(std::atoi(description.c_str() + at + created.size())) + ")";
  return "no thread could be created for the toolkit's parallel steps" + why +
         ": the limit of processes and threads (a pids cgroup's pids.max, ulimit -u) is "
         "reached, or there is no memory for a thread's stack";
}
