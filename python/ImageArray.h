#pragma once

#include <pybind11/numpy.h>

// The image's buffer as an array indexed [z, y, x], without a copy: the
// array holds the image's pixel container until it goes.
template <typename TImage>
pybind11::array arrayOf(const typename TImage::Pointer& image) {
  namespace py = pybind11;
  using Pixel = typename TImage::PixelType;
  using Container = typename TImage::PixelContainer;
  Container* container = image->GetPixelContainer();
  container->Register();
  const py::capsule owner(container,
                          [](void* held) { static_cast<Container*>(held)->UnRegister(); });
  const auto& size = image->GetBufferedRegion().GetSize();
  const auto nx = static_cast<py::ssize_t>(size[0]);
  const auto ny = static_cast<py::ssize_t>(size[1]);
  const auto nz = static_cast<py::ssize_t>(size[2]);
  constexpr auto bytes = static_cast<py::ssize_t>(sizeof(Pixel));
  return py::array_t<Pixel>({nz, ny, nx}, {nx * ny * bytes, nx * bytes, bytes},
                            image->GetBufferPointer(), owner);
}
