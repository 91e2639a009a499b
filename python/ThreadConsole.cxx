#include "ThreadConsole.h"

#include <iostream>
#include <streambuf>

namespace {
struct ThreadRoute {
  bool active = false;
  bool print = true;
};

thread_local ThreadRoute route;

// No put area: every write reaches xsputn or overflow, which keep no state of
// their own, so threads may write at once, as they may to the buffer behind.
class ThreadRoutedBuffer : public std::streambuf {
public:
  explicit ThreadRoutedBuffer(std::streambuf* target) : m_Target(target) {}

protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (route.active && !route.print) {
      return count;
    }
    return m_Target->sputn(text, count);
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char character = traits_type::to_char_type(c);
    return xsputn(&character, 1) == 1 ? c : traits_type::eof();
  }

  int sync() override { return route.active && !route.print ? 0 : m_Target->pubsync(); }

private:
  std::streambuf* m_Target;
};
} // namespace

void routeConsoleByThread() {
  // Never freed: std::cout is flushed at exit, after every static object
  // of this module may be gone.
  std::cout.rdbuf(new ThreadRoutedBuffer(std::cout.rdbuf()));
}

ConsoleScope::ConsoleScope(bool print) {
  route.active = true;
  route.print = print;
}

ConsoleScope::~ConsoleScope() {
  if (route.print) {
    std::cout << std::flush;
  }
  route = ThreadRoute();
}
