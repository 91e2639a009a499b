#include "Interruption.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace {
struct InterruptionState {
  std::mutex mutex;
  std::function<void()> cleanup;
  bool delivered = false;
  // Standard error as the run started: the reads and writes hold back the
  // toolkit's reports by pointing descriptor 2 elsewhere for a while, and the
  // line that says why the run stopped must not go there.
  int report = STDERR_FILENO;
  std::atomic<int> threads{0};
};

InterruptionState& state() {
  static InterruptionState instance;
  return instance;
}

const char* signalName(int signal) {
  switch (signal) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "a signal";
  }
}

// The signals are taken by a thread of their own rather than in a handler,
// so that the clean-up may do what a handler may not (lock, allocate) and
// waits for a commit to finish instead of cutting it in two.
void waitForInterruption(sigset_t signals) {
  int signal = 0;
  // Counted once it is about to wait, past its start, in which it may hold
  // the allocator's locks (the address sanitizer's).
  state().threads = 1;
  while (sigwait(&signals, &signal) != 0) {
  }
  // Kept locked while the run ends from here, so that nothing else starts;
  // once its output is delivered, the run finishes on its own.
  state().mutex.lock();
  if (state().delivered) {
    state().mutex.unlock();
    return;
  }
  if (state().cleanup) {
    state().cleanup();
  }
  const std::string line =
      std::string("Exception caught : stopped by ") + signalName(signal) + "\n";
  ssize_t ignored = write(state().report, line.data(), line.size());
  (void)ignored;
  // Dying by the signal tells the caller it was obeyed: a shell ends its
  // loop, make and xargs stop.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// A closed standard descriptor would be handed to the next file the run
// opens, and progress messages would end up inside the output. A run that
// cannot even open /dev/null in its place does not start.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
      _exit(EXIT_FAILURE);
    }
  }
}

void ignoreSignal(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(signal, &ignore, nullptr) != 0) {
    _exit(EXIT_FAILURE); // only for a signal number that does not exist
  }
}
} // namespace

void handleInterruptions() {
  keepStandardDescriptorsOpen();
  ignoreSignal(SIGPIPE);
  ignoreSignal(SIGXFSZ);
  // Without a copy, the line goes wherever descriptor 2 points at the time.
  const int report = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (report >= 0) {
    state().report = report;
  }

  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      sigaddset(&signals, signal);
    }
  }
  // Blocked here, and so in every thread started later: only the waiting
  // thread takes them. Without that thread they are let through again and
  // end the run at once, and the next run on the output removes what it left.
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    return;
  }
  try {
    std::thread(waitForInterruption, signals).detach();
    // Past its start before the run goes on: a fork (readInChild) then
    // finds it waiting, holding nothing.
    while (state().threads == 0) {
      std::this_thread::yield();
    }
  } catch (const std::exception&) {
    // No thread to be had (std::system_error), or no memory for one
    // (std::bad_alloc, under a tight address-space limit).
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

int interruptionThreads() {
  return state().threads;
}

std::unique_lock<std::mutex> holdInterruptions() {
  return std::unique_lock<std::mutex>(state().mutex);
}

void pauseInterruptible(std::unique_lock<std::mutex>& held, std::chrono::milliseconds pause) {
  held.unlock();
  std::this_thread::sleep_for(pause);
  // A stop that came meanwhile holds the mutex until the run is gone.
  held.lock();
}

void setInterruptionCleanup(std::function<void()> cleanup) {
  state().cleanup = std::move(cleanup);
}

void markOutputDelivered() {
  state().delivered = true;
}
