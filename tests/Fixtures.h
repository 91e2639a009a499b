#pragma once

// Masks written to files, maps read back, and the programs around the tool
// that some tests drive.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <itkImageIOFactory.h>

#include "RunTool.h"
#include "TestImages.h"
#include "input/ReadImage.h"
#include "output/WriteImage.h"

// Writes `values` as an image of `size` stored as TPixel, as the toolkit's
// writer writes one (unit spacing, origin 0, no rotation), through the image IO
// that the file name's ending picks: a writer of each stored type would double
// the time these tests take to compile.
template <typename TPixel, unsigned int VDimension = 3>
inline void writeFile(const std::string& fileName, const std::vector<TPixel>& values,
                      const itk::Size<VDimension>& size, bool compress = false) {
  auto io = itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::IOFileModeEnum::WriteMode);
  ASSERT_TRUE(io) << fileName;
  io->SetNumberOfDimensions(VDimension);
  itk::ImageIORegion region(VDimension);
  for (unsigned int axis = 0; axis < VDimension; ++axis) {
    io->SetDimensions(axis, size[axis]);
    io->SetSpacing(axis, 1.0);
    io->SetOrigin(axis, 0.0);
    std::vector<double> direction(VDimension, 0.0);
    direction[axis] = 1.0;
    io->SetDirection(axis, direction);
    region.SetSize(axis, size[axis]);
  }
  io->SetPixelTypeInfo(static_cast<const TPixel*>(nullptr));
  io->SetUseCompression(compress);
  io->SetFileName(fileName);
  io->SetIORegion(region);
  io->Write(values.data());
}

// Writes `mask` to `fileName` without the progress messages.
inline void writeMaskFile(const std::string& fileName, MaskImage::Pointer mask,
                          bool compress = false) {
  const bool saved = verbose;
  verbose = false;
  writeImage<MaskImage>(mask, fileName.c_str(), compress);
  verbose = saved;
}

// Writes `mask` as a NIfTI-1 file (.nii) in the byte order opposite to this
// machine's: every number of the header and every voxel swapped.
inline void writeByteSwappedNifti(const std::string& fileName, MaskImage::Pointer mask) {
  writeMaskFile(fileName, mask);
  std::string bytes = readTextFile(fileName);
  float voxelOffset = 0;
  std::memcpy(&voxelOffset, bytes.data() + 108, sizeof voxelOffset);
  const auto swap = [&](std::size_t at, std::size_t width) {
    std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + width));
  };
  // The header's numbers by offset: sizeof_hdr, extents, intent_p1 to p3,
  // pixdim, vox_offset, scl_slope and scl_inter, cal_max and cal_min,
  // slice_duration, toffset, glmax and glmin, the quaternion and the offsets,
  // srow_x to srow_z; then session_error, dim, intent_code, datatype, bitpix,
  // slice_start, slice_end, qform_code and sform_code.
  for (const std::size_t at : {0, 32, 56, 60, 64, 108, 112, 116, 124, 128, 132, 136, 140, 144}) {
    swap(at, 4);
  }
  for (std::size_t at = 76; at < 108; at += 4) {
    swap(at, 4);
  }
  for (std::size_t at = 256; at < 328; at += 4) {
    swap(at, 4);
  }
  for (const std::size_t at : {36, 68, 70, 72, 74, 120, 252, 254}) {
    swap(at, 2);
  }
  for (std::size_t at = 40; at < 56; at += 2) {
    swap(at, 2);
  }
  for (auto at = static_cast<std::size_t>(voxelOffset); at + 2 <= bytes.size(); at += 2) {
    swap(at, 2);
  }
  writeTextFile(fileName, bytes);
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
