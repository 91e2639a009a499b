#include "ReadInChild.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

#include <itkImageFileReaderException.h>
#include <itkImageFileWriter.h>

#include "FileChecks.h"
#include "HugePages.h"
#include "Interruption.h"

namespace {
// What the child tells the parent outside the result's file: how far its
// read got, and the bytes of voxels it asked for. In a page shared with the
// parent, mapped before the fork.
struct SharedState {
  volatile int started;
  volatile int readingVoxels;
  volatile std::size_t voxelBytes;
};

SharedState* sharedState = nullptr; // in a child of readInChild only
int reportDescriptor = -1;          // in a child of readInChild only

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

void countThreads() {
  if (!countingThreads) {
    return;
  }
  threadsAtFork = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      threadsAtFork += entry->d_name[0] != '.';
    }
    closedir(tasks);
  } else {
    threadsAtFork = -1; // unknown: not safe
  }
}

const int registered = pthread_atfork(countThreads, nullptr, nullptr);

bool forkIsSafe() {
  return registered == 0 && threadsAtFork >= 1 && threadsAtFork <= 1 + interruptionThreads();
}

// The voxels' buffer cannot be shared (a file-size limit, ulimit -f, holds
// the memfd too): the read is made in the parent's process.
struct NoSharedBuffer {};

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

// The child's side: the read, with standard output dropped and standard
// error into `report`; it never returns.
[[noreturn]] void runChild(pid_t parent, int report, int result, int voxels,
                           const std::function<std::string(const VoxelBuffer&)>& read) {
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
  reportDescriptor = STDERR_FILENO;
  const VoxelBuffer buffer = [voxels](std::size_t bytes) -> void* {
    if (ftruncate(voxels, static_cast<off_t>(bytes)) != 0) {
      if (errno == EFBIG) {
        throw NoSharedBuffer();
      }
      throw std::bad_alloc();
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, voxels, 0);
    if (memory == MAP_FAILED) {
      throw std::bad_alloc();
    }
    preferHugePages(memory, bytes);
    sharedState->voxelBytes = bytes;
    return memory;
  };
  std::string outcome;
  try {
    outcome = returned + read(buffer);
  } catch (const NoSharedBuffer&) {
    outcome = std::string(1, inProcess);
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
  return reportDescriptor;
}

void markReadingVoxels() {
  if (sharedState != nullptr) {
    sharedState->readingVoxels = 1;
  }
}

bool readInChild(const std::string& fileName,
                 const std::function<std::string(const VoxelBuffer&)>& read, ChildRead& out) {
  if (registered != 0 || sharedState != nullptr) {
    return false; // already in a child: read there
  }
  const int report = memfd_create("reader-report", MFD_CLOEXEC);
  const int result = memfd_create("read-result", MFD_CLOEXEC);
  const int voxels = memfd_create("read-voxels", MFD_CLOEXEC);
  void* page =
      mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  const auto release = [&](bool keepVoxels) {
    for (const int fd : {report, result, keepVoxels ? -1 : voxels}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    if (page != MAP_FAILED) {
      munmap(page, sizeof(SharedState));
    }
  };
  if (report < 0 || result < 0 || voxels < 0 || page == MAP_FAILED) {
    release(false);
    return false;
  }
  auto* state = static_cast<SharedState*>(page);
  state->started = 0;
  state->readingVoxels = 0;
  state->voxelBytes = 0;
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  const pid_t parent = getpid();
  countingThreads = true;
  const pid_t child = fork();
  countingThreads = false;
  if (child == 0) {
    sharedState = state;
    runChild(parent, report, result, voxels, read);
  }
  if (child < 0) {
    release(false);
    return false; // no process left: read without the guard
  }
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
      waitpid(child, &status, 0);
      release(false);
      return false;
    }
    if (!done) {
      usleep(1000000 / pollsPerSecond);
    }
  }
  while (!done && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string outcome = readWhole(result);
  const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS && !outcome.empty();
  if (ended && outcome.front() == inProcess) {
    release(false);
    return false;
  }
  if (ended && outcome.front() == returned) {
    out.result = outcome.substr(1);
    out.voxels = voxels;
    out.bytes = state->voxelBytes;
    release(true);
    return true;
  }
  const bool voxelPhase = state->readingVoxels != 0;
  const std::string said = printed(report);
  release(false);
  if (ended) {
    rethrow(fileName, outcome);
  }
  const std::string how = WIFSIGNALED(status)
                              ? std::string(strsignal(WTERMSIG(status)))
                              : "exit status " + std::to_string(WEXITSTATUS(status));
  const std::string words = said.empty() ? std::string() : ": " + said;
  if (!voxelPhase) {
    failRead(fileName + ": the toolkit's readers end the process (" + how +
             ") as they read its header: the file is damaged" + words);
  }
  failRead(fileName + ": the toolkit's reader ended the process (" + how +
           ") as it read the voxels" + words);
}

ChildRead::~ChildRead() {
  if (voxels >= 0) {
    close(voxels);
  }
}

void takeVoxels(ChildRead& read, void* buffer) {
  constexpr std::size_t slab = std::size_t{16} << 20;
  auto* bytes = static_cast<char*>(buffer);
  for (std::size_t at = 0; at < read.bytes;) {
    const std::size_t length = std::min(slab, read.bytes - at);
    for (std::size_t done = 0; done < length;) {
      const ssize_t got =
          pread(read.voxels, bytes + at + done, length - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        close(read.voxels);
        read.voxels = -1;
        failRead("the voxels read in a child process could not be taken over: " +
                 std::string(got < 0 ? std::strerror(errno) : "they end early"));
      }
      done += static_cast<std::size_t>(got);
    }
    fallocate(read.voxels, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
              static_cast<off_t>(length));
    at += length;
  }
  close(read.voxels);
  read.voxels = -1;
}
