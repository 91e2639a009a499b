#include "Console.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <itkMacro.h>

namespace {
int recordDescriptor = -1;
} // namespace

void setStandardErrorRecord(int descriptor) {
  recordDescriptor = descriptor;
}

int standardErrorRecord() {
  return recordDescriptor;
}

void runQuietly(const std::function<void()>& step) {
  std::string chatter;
  try {
    holdBackStandardError(step, chatter);
  } catch (itk::ExceptionObject& e) {
    // What the toolkit printed often says more than its exception does.
    if (!chatter.empty()) {
      e.SetDescription(std::string(e.GetDescription()) + " (" + chatter + ")");
    }
    throw;
  }
}

namespace {
// Appends what the file `fd` holds from `at` on to `text`.
void appendFileFrom(int fd, off_t at, std::string& text) {
  char buffer[4096];
  for (ssize_t got; (got = pread(fd, buffer, sizeof(buffer), at)) > 0; at += got) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Runs `step`, then `restore`, also when the step throws.
template <typename Restore>
void runThenRestore(const std::function<void()>& step, const Restore& restore) {
  try {
    step();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// In a child of readInChild, standard error already goes to a file that the
// parent reads if the child dies: what the step writes is held back there,
// after what is there already, and taken out again once it is over.
void holdBackInChild(const std::function<void()>& step, std::string& heldBack, int report) {
  std::fflush(stderr);
  const off_t start = lseek(report, 0, SEEK_END);
  const auto restore = [&] {
    std::fflush(stderr);
    heldBack.clear();
    appendFileFrom(report, start, heldBack);
    if (start >= 0 && ftruncate(report, start) == 0) {
      lseek(report, start, SEEK_SET);
    }
  };
  runThenRestore(step, restore);
}
} // namespace

void holdBackStandardError(const std::function<void()>& step, std::string& heldBack) {
  if (standardErrorRecord() >= 0) {
    holdBackInChild(step, heldBack, standardErrorRecord());
    return;
  }
  std::ostringstream streamed;
  std::streambuf* savedBuffer = std::cerr.rdbuf(streamed.rdbuf());
  // C stdio writes straight to descriptor 2; an anonymous in-memory file takes
  // its place for the step.
  std::fflush(stderr);
  const int capture = memfd_create("held-back-stderr", MFD_CLOEXEC);
  const int saved = capture >= 0 ? dup(2) : -1;
  const bool redirected = saved >= 0 && dup2(capture, 2) >= 0;
  const auto restore = [&] {
    std::fflush(stderr);
    if (redirected) {
      dup2(saved, 2);
    }
    if (saved >= 0) {
      close(saved);
    }
    std::cerr.rdbuf(savedBuffer);
    heldBack.clear();
    if (capture >= 0) {
      appendFileFrom(capture, 0, heldBack);
      close(capture);
    }
    heldBack += streamed.str();
  };
  runThenRestore(step, restore);
}
