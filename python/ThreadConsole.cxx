#include "ThreadConsole.h"

#include <iostream>
#include <streambuf>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {
struct ThreadRoute {
  bool active = false;
  bool print = true;
  // What the call printed since it last reached sys.stdout.
  std::string pending;
};

thread_local ThreadRoute route;

// A call's progress goes to Python's sys.stdout, where a notebook or a
// redirect_stdout sees it, not past it to the process's descriptor 1. It is
// handed over at each flush (the stages flush every line, and every rewrite
// of the clean-up's line), with the interpreter held for that moment only.
void writePendingToPython() {
  if (route.pending.empty()) {
    return;
  }
  const std::string text = std::move(route.pending);
  route.pending.clear();
  if (!Py_IsInitialized()) {
    return;
  }
  py::gil_scoped_acquire hold;
  try {
    const py::object out = py::module_::import("sys").attr("stdout");
    if (out.is_none()) {
      return;
    }
    const auto line = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!line) {
      throw py::error_already_set();
    }
    out.attr("write")(line);
    out.attr("flush")();
  } catch (py::error_already_set& failed) {
    // A console that takes no writes loses the progress, not the result.
    failed.discard_as_unraisable("pelmora's progress on sys.stdout");
  }
}

// No put area: every write reaches xsputn or overflow, which keep no state of
// their own beyond the writing thread's, so threads may write at once, as
// they may to the buffer behind.
class ThreadRoutedBuffer : public std::streambuf {
public:
  explicit ThreadRoutedBuffer(std::streambuf* target) : m_Target(target) {}

protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (route.active) {
      if (route.print) {
        route.pending.append(text, static_cast<std::size_t>(count));
      }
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

  int sync() override {
    if (route.active) {
      writePendingToPython();
      return 0;
    }
    return m_Target->pubsync();
  }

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
  writePendingToPython();
  route = ThreadRoute();
}
