#pragma once

// The stages report their progress on std::cout, which is one for the whole
// process. A call from Python keeps it to itself unless asked to print it, and
// reads back the last progress line (the clean-up's count of changes); calls
// on other threads, and any other code of the process, print as before.

#include <string>

// Routes std::cout through a buffer that asks, on each write, how the writing
// thread wants its output: to be called once, before any ConsoleScope.
void routeConsoleByThread();

// For its lifetime, what the current thread writes to std::cout is printed
// only when `print`, and the text after the last carriage return is kept.
class ConsoleScope {
public:
  explicit ConsoleScope(bool print);
  ~ConsoleScope();
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

  // What the thread wrote since the last carriage return (since the scope
  // began, if none).
  const std::string& lastLine() const;
};
