#include "ReadInChild.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

#include <itkImageFileReaderException.h>
#include <itkImageFileWriter.h>

#include "../base/Console.h"
#include "../base/Interruption.h"
#include "../memory/ThreadBudget.h"
#include "../raster/HugePages.h"
#include "FileChecks.h"

namespace {
// What the child tells the parent outside the pipe and the result's file:
// how far its read got. In a page shared with the parent, mapped before the
// fork.
struct SharedState {
  volatile int started;
  volatile int readingVoxels;
};

SharedState* sharedState = nullptr; // in a child of readInChild only

// A fork copies only the thread that calls it: a lock that another thread
// holds stays held in the child for ever (the address sanitizer's allocator,
// a library's own mutex). glibc's fork makes its own locks safe (malloc,
// stdio), and the toolkit stops its pool of worker threads before a fork and
// starts it again after (ThreadPool::PrepareForFork, an atfork handler). So
// the threads are counted at the fork itself, by an atfork handler
// registered before any of the toolkit's, which therefore runs after the
// toolkit's has stopped its pool: a fork is safe where the only threads left
// are the caller's and the tool's interruption handler's, which waits in
// sigwait and holds nothing. Elsewhere (a program with threads of its own, an
// embedding interpreter) the child reports it and the read is made in
// process.
bool countingThreads = false;
long threadsAtFork = 0;
bool inProcessOnly = false;

long countThreadsNow() {
  long threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      threads += entry->d_name[0] != '.';
    }
    closedir(tasks);
  } else {
    threads = -1; // unknown: not safe
  }
  return threads;
}

void countThreads() {
  if (countingThreads) {
    threadsAtFork = countThreadsNow();
  }
}

const int registered = pthread_atfork(countThreads, nullptr, nullptr);

// The threads a fork may leave behind: the caller's and the interruption
// handler's, and, before the fork, the toolkit's pool, which its own atfork
// handler stops.
long threadsAllowed(bool beforeFork) {
  return 1 + interruptionThreads() + (beforeFork ? toolkitPoolThreads() : 0);
}

bool forkIsSafe() {
  return registered == 0 && threadsAtFork >= 1 && threadsAtFork <= threadsAllowed(false);
}

// Kinds of what the child hands back: the first byte of its result.
constexpr char inProcess = 'P';
constexpr char returned = 'O';
constexpr char readError = 'R';
constexpr char writeError = 'W';
constexpr char memoryError = 'M';
constexpr char toolkitError = 'E';
constexpr char outOfMemory = 'B';
constexpr char standardError = 'S';
constexpr char foreignError = 'U';

std::string readWhole(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof(buffer), at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

void writeWhole(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t put = write(fd, text.data() + at, text.size() - at);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      _exit(EXIT_FAILURE); // the parent reports a child that ended so
    }
    at += static_cast<std::size_t>(put);
  }
}

// The pipe's size the voxels go through: the larger it is, the fewer times
// the child and the parent wait for each other (1 MiB: the most a user may
// set, /proc/sys/fs/pipe-max-size, by default).
constexpr int pipeBytes = 1 << 20;

bool writeAll(int fd, const void* data, std::size_t bytes) {
  const auto* at = static_cast<const char*>(data);
  for (std::size_t done = 0; done < bytes;) {
    const ssize_t put = write(fd, at + done, bytes - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Hands the voxels' whole pages to `pipe` (vmsplice: the pipe refers to
// them, no copy) and gives them back to the system a huge page at a time once
// handed (MADV_DONTNEED: the pipe keeps the pages until the parent has read
// them, and nothing the child writes later can reach them). The parts of a
// page that the voxels share with other memory, which the child's allocator
// writes once the image is gone, are copied into the pipe (write), and so is
// everything where the pipe takes no pages.
bool sendVoxels(int pipe, char* voxels, std::size_t bytes) {
  constexpr std::uintptr_t hugePage = std::uintptr_t{1} << 21;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(voxels);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t pagesBegin = std::min((begin + page - 1) & ~(page - 1), end);
  const std::uintptr_t pagesEnd = std::max(end & ~(page - 1), pagesBegin);
  const auto at = [](std::uintptr_t address) { return reinterpret_cast<char*>(address); };
  if (!writeAll(pipe, voxels, pagesBegin - begin)) {
    return false;
  }
  std::uintptr_t released = pagesBegin;
  bool splice = true;
  for (std::uintptr_t sent = pagesBegin; sent < pagesEnd;) {
    const std::size_t piece = std::min<std::uintptr_t>(pipeBytes, pagesEnd - sent);
    iovec part{at(sent), piece};
    const ssize_t put = splice ? vmsplice(pipe, &part, 1, 0) : write(pipe, at(sent), piece);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0 && splice && errno != EPIPE) {
      splice = false;
      continue;
    }
    if (put <= 0) {
      return false;
    }
    sent += static_cast<std::uintptr_t>(put);
    const std::uintptr_t through = sent == pagesEnd ? pagesEnd : sent & ~(hugePage - 1);
    if (through > released) {
      madvise(at(released), through - released, MADV_DONTNEED);
      released = through;
    }
  }
  return writeAll(pipe, at(pagesEnd), end - pagesEnd);
}

// The child's side: the read, with standard output dropped and standard
// error into `report`, then what it read into `stream`; it never returns.
[[noreturn]] void runChild(pid_t parent, int report, int result, int stream,
                           const std::function<void(const HandOver&)>& read) {
  // A parent that dies (stopped by a signal) takes its reader with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(EXIT_FAILURE);
  }
  if (!forkIsSafe()) {
    writeWhole(result, std::string(1, inProcess));
    _exit(EXIT_SUCCESS);
  }
  // A lock that was held at the fork after all stops the child here, at
  // its first allocation, where the parent gives it up.
  void* volatile allocation = std::malloc(64);
  std::free(allocation);
  sharedState->started = 1;
  const int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, STDOUT_FILENO);
  dup2(report, STDERR_FILENO);
  // glibc writes its last words on a corrupted heap to the terminal, not to
  // standard error, unless told so.
  setenv("LIBC_FATAL_STDERR_", "1", 1);
  setStandardErrorRecord(STDERR_FILENO);
  // What the parent gets: the result's length and bytes, the voxels' length
  // and bytes. A parent that is gone ends the child (EPIPE).
  const HandOver handOver = [stream](const std::string& what, void* voxels, std::size_t bytes) {
    const std::uint64_t lengths[] = {what.size(), bytes};
    if (!writeAll(stream, &lengths[0], sizeof(lengths[0])) ||
        !writeAll(stream, what.data(), what.size()) ||
        !writeAll(stream, &lengths[1], sizeof(lengths[1])) ||
        !sendVoxels(stream, static_cast<char*>(voxels), bytes)) {
      _exit(EXIT_FAILURE);
    }
  };
  std::string outcome;
  try {
    read(handOver);
    outcome = std::string(1, returned);
  } catch (const itk::ImageFileReaderException& e) {
    outcome = readError + std::string(e.GetDescription());
  } catch (const itk::ImageFileWriterException& e) {
    outcome = writeError + std::string(e.GetDescription());
  } catch (const itk::MemoryAllocationError& e) {
    outcome = memoryError + std::string(e.GetDescription());
  } catch (const itk::ExceptionObject& e) {
    outcome = toolkitError + std::string(e.GetDescription());
  } catch (const std::bad_alloc&) {
    outcome = std::string(1, outOfMemory);
  } catch (const std::exception& e) {
    outcome = standardError + std::string(e.what());
  } catch (...) {
    outcome = std::string(1, foreignError);
  }
  writeWhole(result, outcome);
  _exit(EXIT_SUCCESS);
}

// Reads `bytes` from `fd` into `data`; false where it ends first.
bool readAll(int fd, void* data, std::size_t bytes) {
  auto* at = static_cast<char*>(data);
  for (std::size_t done = 0; done < bytes;) {
    const ssize_t got = read(fd, at + done, bytes - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// How a child ended, in words.
std::string howItEnded(int status) {
  return WIFSIGNALED(status) ? std::string(strsignal(WTERMSIG(status)))
                             : "exit status " + std::to_string(WEXITSTATUS(status));
}

pid_t waitForChild(pid_t child, int& status) {
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  return ended;
}

std::string printed(int report) {
  std::string text = readWhole(report);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

[[noreturn]] void rethrow(const std::string& fileName, const std::string& outcome) {
  const std::string description = outcome.substr(1);
  constexpr const char* location = "readImage";
  switch (outcome.front()) {
  case readError:
    throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), location);
  case writeError:
    throw itk::ImageFileWriterException(__FILE__, __LINE__, description.c_str(), location);
  case memoryError:
    throw itk::MemoryAllocationError(__FILE__, __LINE__, description.c_str(), location);
  case toolkitError:
    throw itk::ExceptionObject(__FILE__, __LINE__, description.c_str(), location);
  case outOfMemory:
    throw std::bad_alloc();
  case standardError:
    throw std::runtime_error(description);
  default:
    failRead(fileName + ": the toolkit's reader threw an exception of no kind it knows");
  }
}
} // namespace

int childReportDescriptor() {
  return standardErrorRecord();
}

void markReadingVoxels() {
  if (sharedState != nullptr) {
    sharedState->readingVoxels = 1;
  }
}

void readInProcessOnly(bool only) {
  inProcessOnly = only;
}

bool readInChild(const std::string& fileName, const std::function<void(const HandOver&)>& read,
                 ChildRead& out) {
  if (registered != 0 || sharedState != nullptr || inProcessOnly) {
    return false; // already in a child: read there
  }
  // A process of more threads than a fork may leave behind never forks.
  const long threads = countThreadsNow();
  if (threads < 1 || threads > threadsAllowed(true)) {
    return false;
  }
  const int report = memfd_create("reader-report", MFD_CLOEXEC);
  const int result = memfd_create("read-result", MFD_CLOEXEC);
  int stream[2] = {-1, -1};
  const bool piped = pipe2(stream, O_CLOEXEC) == 0;
  void* page =
      mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  const auto release = [&](bool handedOver) {
    for (const int fd :
         {result, stream[1], handedOver ? -1 : report, handedOver ? -1 : stream[0]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    stream[1] = -1;
    if (page != MAP_FAILED) {
      munmap(page, sizeof(SharedState));
      page = MAP_FAILED;
    }
  };
  if (report < 0 || result < 0 || !piped || page == MAP_FAILED) {
    release(false);
    return false;
  }
  fcntl(stream[1], F_SETPIPE_SZ, pipeBytes); // only fewer waits: a smaller pipe works too
  auto* state = static_cast<SharedState*>(page);
  state->started = 0;
  state->readingVoxels = 0;
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  const pid_t parent = getpid();
  countingThreads = true;
  const pid_t child = fork();
  countingThreads = false;
  if (child == 0) {
    sharedState = state;
    close(stream[0]);
    runChild(parent, report, result, stream[1], read);
  }
  if (child < 0) {
    release(false);
    return false; // no process left: read without the guard
  }
  close(stream[1]);
  stream[1] = -1;
  // A child forked from a process of several threads may find a lock held
  // for ever: one that has not started within a few seconds is given up,
  // and the file read in process. Once started, it reads for as long as the
  // file takes.
  int status = 0;
  bool done = false;
  constexpr int pollsPerSecond = 1000;
  for (int polls = 0; !done && state->started == 0; ++polls) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    done = ended == child || (ended < 0 && errno != EINTR);
    if (!done && polls == 5 * pollsPerSecond) {
      kill(child, SIGKILL);
      waitForChild(child, status);
      release(false);
      return false;
    }
    if (!done) {
      usleep(1000000 / pollsPerSecond);
    }
  }
  // What the read hands over, or nothing where it failed (the pipe ends
  // with the child).
  std::uint64_t length = 0;
  if (!done && readAll(stream[0], &length, sizeof(length))) {
    out.result.resize(length);
    std::uint64_t bytes = 0;
    if (readAll(stream[0], out.result.data(), out.result.size()) &&
        readAll(stream[0], &bytes, sizeof(bytes))) {
      out.bytes = bytes;
      out.voxels = stream[0];
      out.child = child;
      out.report = report;
      release(true);
      return true;
    }
  }
  if (!done) {
    waitForChild(child, status);
  }
  const std::string outcome = readWhole(result);
  const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS && !outcome.empty();
  if (ended && outcome.front() == inProcess) {
    release(false);
    return false;
  }
  const bool voxelPhase = state->readingVoxels != 0;
  const std::string said = printed(report);
  release(false);
  if (ended && outcome.front() != returned) {
    rethrow(fileName, outcome);
  }
  const std::string words = said.empty() ? std::string() : ": " + said;
  if (!voxelPhase) {
    failRead(fileName + ": the toolkit's readers end the process (" + howItEnded(status) +
             ") as they read its header: the file is damaged" + words);
  }
  failRead(fileName + ": the toolkit's reader ended the process (" + howItEnded(status) +
           ") as it read the voxels" + words);
}

ChildRead::~ChildRead() {
  if (voxels >= 0) {
    close(voxels);
  }
  if (child > 0) {
    kill(child, SIGKILL);
    int status = 0;
    waitForChild(child, status);
  }
  if (report >= 0) {
    close(report);
  }
}

void takeVoxels(ChildRead& read, void* buffer, const std::string& fileName) {
  const bool all = readAll(read.voxels, buffer, read.bytes);
  close(read.voxels);
  read.voxels = -1;
  int status = 0;
  const pid_t ended = waitForChild(read.child, status);
  read.child = -1;
  if (all && ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS) {
    return;
  }
  const std::string said = printed(read.report);
  failRead(fileName + ": the read in a child process ended (" +
           (ended > 0 ? howItEnded(status) : std::string(std::strerror(errno))) +
           ") before it had handed over all of its voxels" + (said.empty() ? "" : ": " + said));
}
