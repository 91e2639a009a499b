#pragma once

// The stages report their progress on std::cout, which is one for the whole
// process. A call from Python keeps it to itself unless asked to print it,
// and then prints it on Python's sys.stdout; calls on other threads, and any
// other code of the process, print as before.

// Routes std::cout through a buffer that asks, on each write, how the writing
// thread wants its output: to be called once, before any ConsoleScope.
void routeConsoleByThread();

// For its lifetime, what the current thread writes to std::cout goes to
// sys.stdout when `print` (at each flush, and at the scope's end), and nowhere
// otherwise. The thread may hold the interpreter or not.
class ConsoleScope {
public:
  explicit ConsoleScope(bool print);
  ~ConsoleScope();
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;
};
