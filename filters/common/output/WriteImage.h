#pragma once

#include "../base/Console.h"

// Writes `image` to `fileName`; the file name's ending picks the format. The
// files are staged beside their final place and committed whole (see
// StagedOutput.h); an earlier output of the same name stays as it was until
// then, and after any failure. Every file the writer opens lies in the
// staging directory, whatever the working directory holds.
template <typename TImage>
void writeImage(typename TImage::Pointer image, const char* fileName, bool compress);

// The template's body is in WriteImage.hxx, compiled once for the tool's own
// image types in WriteImageInstantiations.cxx.
