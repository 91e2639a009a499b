#pragma once

// The C++ type of each component type the toolkit's image IOs store.

#include <itkImageIOBase.h>

// Calls f(T()) with the C++ type T that components of `type` are read as,
// and returns true; returns false, without calling f, for a type that has
// none.
template <typename F>
bool withComponentType(itk::IOComponentEnum type, F&& f) {
  using C = itk::IOComponentEnum;
  switch (type) {
  case C::UCHAR:
    f(static_cast<unsigned char>(0));
    return true;
  case C::CHAR:
    f(static_cast<signed char>(0));
    return true;
  case C::USHORT:
    f(static_cast<unsigned short>(0));
    return true;
  case C::SHORT:
    f(static_cast<short>(0));
    return true;
  case C::UINT:
    f(0u);
    return true;
  case C::INT:
    f(0);
    return true;
  case C::ULONG:
    f(0ul);
    return true;
  case C::LONG:
    f(0l);
    return true;
  case C::ULONGLONG:
    f(0ull);
    return true;
  case C::LONGLONG:
    f(0ll);
    return true;
  case C::FLOAT:
    f(0.0f);
    return true;
  case C::DOUBLE:
    f(0.0);
    return true;
  default:
    return false;
  }
}
