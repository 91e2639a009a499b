#pragma once

// pelmora.read_image and pelmora.write_image: image files, the map included,
// read and written through the library's own readImage and writeImage, with
// their checks and their staged, whole output.

#include <pybind11/pybind11.h>

// Adds read_image, write_image and their result type, Image, to `module`.
void defineImageFiles(pybind11::module_& module);
