#include "ThreadConsole.h"

#include <algorithm>
#include <iostream>
#include <streambuf>

namespace {
struct ThreadRoute {
  bool active = false;
  bool print = true;
  std::string tail;
};

thread_local ThreadRoute route;

// No put area: every write reaches xsputn or overflow, which keep no state of
// their own, so threads may write at once, as they may to the buffer behind.
class ThreadRoutedBuffer : public std::streambuf {
public:
  explicit ThreadRoutedBuffer(std::streambuf* target) : m_Target(target) {}

protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (route.active) {
      keep(text, count);
      if (!route.print) {
        return count;
      }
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
  // A progress line begins with a carriage return; what came before it is
  // not needed. The bound only guards against a stage that never writes one.
  static void keep(const char* text, std::streamsize count) {
    const char* end = text + count;
    const char* lastReturn =
        std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(text), '\r').base();
    if (lastReturn != text) {
      route.tail.assign(lastReturn, end);
    } else {
      route.tail.append(text, end);
    }
    constexpr std::size_t kept = 4096;
    if (route.tail.size() > kept) {
      route.tail.erase(0, route.tail.size() - kept);
    }
  }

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
  route.tail.clear();
}

ConsoleScope::~ConsoleScope() {
  if (route.print) {
    std::cout << std::flush;
  }
  route = ThreadRoute();
}

const std::string& ConsoleScope::lastLine() const {
  return route.tail;
}
