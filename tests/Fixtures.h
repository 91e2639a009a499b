#pragma once

// Masks written to files, maps read back, and the programs around the tool
// that some tests drive.

#include <array>
#include <string>

#include "ImageIO.h"
#include "RunTool.h"
#include "TestImages.h"

// Writes `mask` to `fileName` without the progress messages.
inline void writeMaskFile(const std::string& fileName, MaskImage::Pointer mask,
                          bool compress = false) {
  const bool saved = verbose;
  verbose = false;
  writeImage<MaskImage>(mask, fileName.c_str(), compress);
  verbose = saved;
}

template <typename TImage = DistanceImage>
typename TImage::Pointer readQuietly(const std::string& fileName) {
  const bool saved = verbose;
  verbose = false;
  auto image = readImage<TImage>(fileName.c_str());
  verbose = saved;
  return image;
}

// A mask of `size` holding 1 where x >= `firstObjectColumn`. Its distance map
// is known exactly: firstObjectColumn - x along every row.
inline MaskImage::Pointer makeHalfSpace(const itk::Size<3>& size,
                                        itk::IndexValueType firstObjectColumn) {
  auto mask = makeImage(size);
  const auto [nx, ny, nz] = std::array<itk::IndexValueType, 3>{
      static_cast<itk::IndexValueType>(size[0]), static_cast<itk::IndexValueType>(size[1]),
      static_cast<itk::IndexValueType>(size[2])};
  for (itk::IndexValueType z = 0; z < nz; ++z) {
    for (itk::IndexValueType y = 0; y < ny; ++y) {
      for (itk::IndexValueType x = firstObjectColumn; x < nx; ++x) {
        mask->SetPixel(makeIndex(x, y, z), 1);
      }
    }
  }
  return mask;
}

// Whether the shell finds `command` on the PATH.
inline bool commandAvailable(const std::string& command) {
  return runProgram("/bin/sh", {"-c", "command -v " + command}, ".").status == 0;
}

// The shell the recipes are written for, strict: a failing command or a
// failing stage of a pipe fails the whole recipe.
inline ToolRun runShell(const std::string& script, const std::filesystem::path& workingDirectory) {
  return runProgram("/bin/bash", {"-euo", "pipefail", "-c", script}, workingDirectory);
}
