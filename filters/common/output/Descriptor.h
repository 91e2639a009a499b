#pragma once

// A descriptor that the output layer owns, closed when it goes out of scope
// (RAII, as std::unique_ptr owns memory): a step that fails half way leaves
// none open. The close goes through the table it is given, the layer's
// (outputSystemCalls) unless its calls are made directly, so that the tests'
// table sees every close that it sees the open of. A close whose result or
// moment matters (a close whose failure is a write failure, one that must
// come before a removal) is made there with close() or reset().

#include <cerrno>
#include <utility>

#include "StagedOutput.h"

class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int fd, const OutputSystemCalls& calls = outputSystemCalls())
      : m_Fd(fd), m_Calls(&calls) {}
  Descriptor(Descriptor&& other) noexcept : m_Fd(other.release()), m_Calls(other.m_Calls) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      m_Calls = other.m_Calls;
      m_Fd = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return m_Fd; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(m_Fd, -1); }

  // Closes the descriptor held, if any, and holds `fd` instead. A failed
  // close loses nothing of a descriptor that nothing was written through,
  // and the descriptor is gone either way: its failure is ignored, and errno
  // is left as it was.
  void reset(int fd = -1) {
    const int held = std::exchange(m_Fd, fd);
    if (held >= 0) {
      const int error = errno;
      const int ignored = m_Calls->close(held);
      (void)ignored;
      errno = error;
    }
  }

  // Closes the descriptor now: 0, or -1 with errno where the close failed
  // (for a file written through it, a write that did not reach the disk).
  int close() {
    const int held = release();
    return held < 0 ? 0 : m_Calls->close(held);
  }

private:
  int m_Fd = -1;
  const OutputSystemCalls* m_Calls = &outputSystemCalls();
};
