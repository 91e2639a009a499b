#pragma once

// The closing's and the opening's first implementation, a voxel flag per
// byte, kept as an oracle for the bit-plane kernels the tool runs: the
// dilation and the erosion on their own, with the tool's announcements, and
// the opening made of them. Binary dilation and erosion with foreground 1:
// outside the image counts as background for the dilation and as foreground
// for the erosion. The dilation sets a voxel to 1 when the ball around it
// meets a 1; the erosion clears a 1 when the ball around it meets an in-image
// voxel that is not 1; every other voxel keeps its value.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include "morphology/BinaryMorphology.h"
#include "raster/RasterGrid.h"

namespace byteFlag {

// Signed, since a cell of the ball may reach before the image's first voxel.
using Coordinate = itk::OffsetValueType;

// The ball's cells by the offset (dy, dz) of their row: a voxel row meets all
// the cells of one in the same neighbour row, which is then located once.
using BallRows = std::map<std::pair<Coordinate, Coordinate>, std::vector<Coordinate>>;

inline BallRows ballRows(const BallKernel& kernel) {
  BallRows rows;
  for (decltype(kernel.Size()) i = 0; i < kernel.Size(); ++i) {
    if (kernel[i] != 0) {
      const auto cell = kernel.GetOffset(i);
      rows[{cell[1], cell[2]}].push_back(cell[0]);
    }
  }
  return rows;
}

inline MaskImage::Pointer newImageLike(const MaskImage* image) {
  auto result = MaskImage::New();
  result->CopyInformation(image);
  result->SetRegions(image->GetLargestPossibleRegion());
  result->Allocate();
  return result;
}

// One voxel of a row in the dilation's and the erosion's scratch: 0 or 1.
using Flag = std::uint8_t;
// Runs work(firstRow, endRow) over the rows (y, z), row y + ny z, in blocks of
// neighbouring rows (slabs of z on a usual image).
template <typename Work>
void forEachRowBlock(const RasterGrid& g, Work work) {
  if (g.nx == 0) {
    return;
  }
  forEachBlock(splitWork(g.ny * g.nz),
               [&](Coordinate, Coordinate first, Coordinate end) { work(first, end); });
}

// Calls visit(neighbourRow, dx, from, to) for every cell of the ball whose
// neighbour row of row (y, z) lies in the image, where [from, to) are the x
// whose neighbour x + dx lies in the image as well. Clipping the range once
// per cell spares a bounds check per voxel, and leaves loops simple enough
// for the compiler to vectorise.
template <typename Visit>
void forEachInImageCell(const MaskPixel* image, const RasterGrid& g, const BallRows& ball,
                        Coordinate y, Coordinate z, Visit visit) {
  for (const auto& [offset, dxs] : ball) {
    const auto [dy, dz] = offset;
    if (!g.holdsRow(y + dy, z + dz)) {
      continue;
    }
    const MaskPixel* row = image + g.rowStart(y + dy, z + dz);
    for (const Coordinate dx : dxs) {
      const Coordinate from = std::max<Coordinate>(0, -dx);
      const Coordinate to = std::min(g.nx, g.nx - dx);
      if (from < to) {
        visit(row, dx, from, to);
      }
    }
  }
}

// hit[x] = 1 when the ball around (x, y, z) meets a 1 inside the image, else 0.
inline void markHits(const MaskPixel* image, const RasterGrid& g, const BallRows& ball,
                     Coordinate y, Coordinate z, Flag* hit) {
  std::fill(hit, hit + g.nx, Flag{0});
  forEachInImageCell(image, g, ball, y, z,
                     [&](const MaskPixel* row, Coordinate dx, Coordinate from, Coordinate to) {
                       // Plain local pointers: a store through a byte pointer
                       // could alias anything captured by reference, which
                       // would keep the loop from being vectorised.
                       const MaskPixel* source = row + (from + dx);
                       Flag* target = hit + from;
                       for (Coordinate i = 0; i < to - from; ++i) {
                         target[i] |= static_cast<Flag>(source[i] == 1);
                       }
                     });
}

// Clears keep[x] unless every cell of the ball around (x, y, z) that lies in
// the image holds 1; cells outside the image count as 1.
inline void keepWhereCellsHoldOne(const MaskPixel* image, const RasterGrid& g, const BallRows& ball,
                                  Coordinate y, Coordinate z, Flag* keep) {
  forEachInImageCell(image, g, ball, y, z,
                     [&](const MaskPixel* row, Coordinate dx, Coordinate from, Coordinate to) {
                       const MaskPixel* source = row + (from + dx);
                       Flag* target = keep + from;
                       for (Coordinate i = 0; i < to - from; ++i) {
                         target[i] &= static_cast<Flag>(source[i] == 1);
                       }
                     });
}

// The last step of every kernel: a voxel the step has a say on takes the 0 or
// 1 it decided, any other keeps the input's value.
inline void writeRow(const Flag* decided, const Flag* value, const MaskPixel* input,
                     MaskPixel* output, Coordinate nx) {
  for (Coordinate x = 0; x < nx; ++x) {
    output[x] = decided[x] != 0 ? static_cast<MaskPixel>(value[x]) : input[x];
  }
}

inline MaskImage::Pointer dilateImage(MaskImage::Pointer image, const BallKernel& kernel) {
  requireWholeBuffer(*image);
  std::cout << "Dilating ... " << std::flush;
  const auto ball = ballRows(kernel);
  const RasterGrid g = rasterGridOf(*image);
  const MaskPixel* in = image->GetBufferPointer();
  auto dilated = newImageLike(image);
  MaskPixel* out = dilated->GetBufferPointer();
  forEachRowBlock(g, [&](Coordinate first, Coordinate end) {
    std::vector<Flag> hit(static_cast<std::size_t>(g.nx));
    for (Coordinate row = first; row < end; ++row) {
      markHits(in, g, ball, row % g.ny, row / g.ny, hit.data());
      const Coordinate start = row * g.nx;
      writeRow(hit.data(), hit.data(), in + start, out + start, g.nx);
    }
  });
  std::cout << "done" << std::endl;
  return dilated;
}

inline MaskImage::Pointer erodeImage(MaskImage::Pointer image, const BallKernel& kernel) {
  requireWholeBuffer(*image);
  std::cout << "Eroding ... " << std::flush;
  const auto ball = ballRows(kernel);
  const RasterGrid g = rasterGridOf(*image);
  const MaskPixel* in = image->GetBufferPointer();
  auto eroded = newImageLike(image);
  MaskPixel* out = eroded->GetBufferPointer();
  forEachRowBlock(g, [&](Coordinate first, Coordinate end) {
    std::vector<Flag> ones(static_cast<std::size_t>(g.nx));
    std::vector<Flag> keep(static_cast<std::size_t>(g.nx));
    for (Coordinate row = first; row < end; ++row) {
      const Coordinate start = row * g.nx;
      std::transform(in + start, in + start + g.nx, ones.begin(),
                     [](MaskPixel value) { return static_cast<Flag>(value == 1); });
      keep = ones;
      keepWhereCellsHoldOne(in, g, ball, row % g.ny, row / g.ny, keep.data());
      writeRow(ones.data(), keep.data(), in + start, out + start, g.nx);
    }
  });
  std::cout << "done" << std::endl;
  return eroded;
}

inline MaskImage::Pointer openImage(MaskImage::Pointer image, double radius) {
  const auto kernel = createBall(kernelRadius(image->GetSpacing(), radius));
  const auto eroded = erodeImage(image, kernel);
  return dilateImage(eroded, kernel);
}

} // namespace byteFlag
