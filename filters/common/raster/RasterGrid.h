#pragma once

// What the raw-buffer stages (the clean-up, the closing, the distance map)
// share: the buffer as plain memory, the condition under which they may walk
// it, and the way they split their work among the toolkit's threads.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <itkImageBase.h>
#include <itkMacro.h>
#include <itkMultiThreaderBase.h>

#include "Types.h"

// Signed, since a neighbour of a voxel may lie before the image's first one.
using RasterCoordinate = itk::OffsetValueType;

// An image's buffer as plain memory: x fastest, then y, then z.
struct RasterGrid {
  RasterCoordinate nx;
  RasterCoordinate ny;
  RasterCoordinate nz;

  RasterCoordinate size(unsigned int axis) const { return axis == 0 ? nx : axis == 1 ? ny : nz; }
  RasterCoordinate stride(unsigned int axis) const {
    return axis == 0 ? 1 : axis == 1 ? nx : nx * ny;
  }
  bool holdsRow(RasterCoordinate y, RasterCoordinate z) const {
    return y >= 0 && z >= 0 && y < ny && z < nz;
  }
  RasterCoordinate rowStart(RasterCoordinate y, RasterCoordinate z) const {
    return (z * ny + y) * nx;
  }
  RasterCoordinate at(RasterCoordinate x, RasterCoordinate y, RasterCoordinate z) const {
    return rowStart(y, z) + x;
  }
};

// Whether the buffer holds the image's whole region, as every image read from
// a file or made by a filter does: the raw-buffer kernels need it.
inline bool holdsWholeImage(const itk::ImageBase<Dimension>& image) {
  return image.GetBufferedRegion() == image.GetLargestPossibleRegion();
}

// Throws itk::ExceptionObject unless the buffer holds the whole image.
inline void requireWholeBuffer(const itk::ImageBase<Dimension>& image) {
  if (!holdsWholeImage(image)) {
    itkGenericExceptionMacro("the image's buffer " << image.GetBufferedRegion()
                                                   << " does not hold its whole region "
                                                   << image.GetLargestPossibleRegion());
  }
}

// The grid of an image whose buffer holds its whole region.
inline RasterGrid rasterGridOf(const itk::ImageBase<Dimension>& image) {
  const auto& size = image.GetBufferedRegion().GetSize();
  return {static_cast<RasterCoordinate>(size[0]), static_cast<RasterCoordinate>(size[1]),
          static_cast<RasterCoordinate>(size[2])};
}

// [0, count) cut into consecutive blocks, a few per work unit of the toolkit's
// pool so that uneven blocks even out. Which block does what never depends on
// the thread that runs it, so the results do not depend on the thread count.
struct WorkSplit {
  RasterCoordinate count;
  RasterCoordinate blocks;

  RasterCoordinate start(RasterCoordinate block) const {
    return count / blocks * block + std::min(block, count % blocks);
  }
};

inline WorkSplit splitWork(RasterCoordinate count) {
  const auto units =
      static_cast<RasterCoordinate>(itk::MultiThreaderBase::New()->GetNumberOfWorkUnits());
  return {count,
          std::max<RasterCoordinate>(1, std::min(count, 4 * std::max<RasterCoordinate>(1, units)))};
}

// Runs work(block, first, end) for every block of the split on the toolkit's
// threads.
template <typename Work>
void forEachBlock(const WorkSplit& split, Work work) {
  if (split.count <= 0) {
    return;
  }
  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
      0, static_cast<itk::SizeValueType>(split.blocks),
      [&](itk::SizeValueType b) {
        const auto block = static_cast<RasterCoordinate>(b);
        work(block, split.start(block), split.start(block + 1));
      },
      nullptr);
}

// Gathers eight flags, the bytes of `eight` (each 0 or 1, byte k the k-th),
// into the eight low bits: flag k sits at bit 8 k, and the product gathers it
// at bit 56 + k, no two partial products sharing or carrying into a bit.
inline std::uint64_t gatherFlags(std::uint64_t eight) {
  return eight * 0x0102040810204080u >> 56;
}
