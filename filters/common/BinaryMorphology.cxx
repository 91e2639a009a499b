#include "BinaryMorphology.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <itkMacro.h>

#include "RasterGrid.h"

namespace {

using SizeValueType = MaskImage::SizeValueType;

// The toolkit addresses voxels and bytes with signed offsets; a block whose
// byte count does not fit one cannot be allocated or indexed safely, and a
// wrapped size would allocate too little instead of failing.
constexpr SizeValueType maxVoxels =
    static_cast<SizeValueType>(std::numeric_limits<itk::OffsetValueType>::max()) /
    sizeof(MaskPixel);

// Far below maxVoxels, so 2 r + 1 and the margins cannot overflow; a larger
// radius could never pass the block check anyway.
const double maxKernelRadius = std::ldexp(1.0, 60);

[[noreturn]] void rejectRadius(const char* file, unsigned int line, const char* location,
                               double radius, const MaskImage::SpacingType& spacing,
                               const char* reason) {
  std::ostringstream description;
  description << std::setprecision(15) << "Cannot build a ball of radius " << radius
              << " for spacing [" << spacing[0] << ", " << spacing[1] << ", " << spacing[2]
              << "]: " << reason;
  throw itk::ExceptionObject(file, line, description.str(), location);
}

bool addressable(const MaskImage::SizeType& extent) {
  SizeValueType voxels = 1;
  for (unsigned int i = 0; i < Dimension; ++i) {
    if (extent[i] == 0 || extent[i] > maxVoxels / voxels) {
      return false;
    }
    voxels *= extent[i];
  }
  return true;
}

} // namespace

MaskImage::SizeType kernelRadius(const MaskImage::SpacingType& spacing, double radius) {
  for (unsigned int i = 0; i < Dimension; ++i) {
    if (!std::isfinite(spacing[i]) || spacing[i] <= 0.0) {
      rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing,
                   "every spacing must be positive and finite");
    }
  }
  if (!std::isfinite(radius)) {
    rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing, "the radius must be finite");
  }

  MaskImage::SizeType kernel;
  MaskImage::SizeType box;
  for (unsigned int i = 0; i < Dimension; ++i) {
    const double quotient = radius / spacing[i];
    if (quotient <= -1.0) {
      rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing,
                   "radius / spacing must lie above -1 on every axis");
    }
    // Also catches a quotient that overflowed to infinity on a tiny spacing.
    const double rounded = std::ceil(quotient);
    if (!(rounded <= maxKernelRadius)) {
      rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing,
                   "the kernel would be too large to address");
    }
    // ceil of a quotient in (-1, 0] is -0, which converts to 0.
    kernel[i] = static_cast<SizeValueType>(rounded);
    box[i] = 2 * kernel[i] + 1;
  }
  if (!addressable(box)) {
    rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing,
                 "the kernel would be too large to address");
  }
  const SizeValueType cells = box[0] * box[1] * box[2];
  if (cells > maxKernelCells) {
    std::ostringstream reason;
    reason << "the kernel [" << kernel[0] << ", " << kernel[1] << ", " << kernel[2] << "] spans "
           << box[0] << " x " << box[1] << " x " << box[2] << " cells, more than the "
           << maxKernelCells << " a closing takes";
    rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing, reason.str().c_str());
  }
  return kernel;
}

MaskImage::SizeValueType closingMargin(const MaskImage::SizeType& radius) {
  SizeValueType largest = 0;
  for (unsigned int i = 0; i < Dimension; ++i) {
    largest = std::max(largest, radius[i]);
  }
  return largest + 1;
}

namespace {

// Signed, since a cell of the ball may reach before the image's first voxel.
using Coordinate = itk::OffsetValueType;
// The closing's middle image needs to say only whether the dilation made a
// voxel 1: where it did not, the voxel still holds the input's value. A byte
// per voxel instead of a copy of the mask keeps the closing at five bytes per
// voxel.
using Flag = std::uint8_t;
using FlagImage = itk::Image<Flag, Dimension>;

// The ball's cells that share one offset (dy, dz) across rows: a voxel row
// meets all of them in the same neighbour row, which is then located once.
struct CellRow {
  Coordinate dy;
  Coordinate dz;
  std::vector<Coordinate> dxs;
};
using BallRows = std::vector<CellRow>;

BallRows ballRows(const BallKernel& kernel) {
  BallRows rows;
  for (decltype(kernel.Size()) i = 0; i < kernel.Size(); ++i) {
    if (kernel[i] == 0) {
      continue;
    }
    const auto cell = kernel.GetOffset(i);
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const CellRow& r) { return r.dy == cell[1] && r.dz == cell[2]; });
    if (row == rows.end()) {
      row = rows.insert(rows.end(), CellRow{cell[1], cell[2], {}});
    }
    row->dxs.push_back(cell[0]);
  }
  return rows;
}

template <typename Pixel>
typename itk::Image<Pixel, Dimension>::Pointer newImageLike(const MaskImage* image) {
  auto result = itk::Image<Pixel, Dimension>::New();
  result->CopyInformation(image);
  result->SetRegions(image->GetLargestPossibleRegion());
  // Left uninitialised: the worker threads write every voxel, and touch the
  // pages they work on first.
  result->Allocate();
  preferHugePages(result->GetBufferPointer(), result->GetPixelContainer()->Size() * sizeof(Pixel));
  return result;
}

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
// neighbour row of row (y, z) lies in the image, where [from, to) are the x of
// [xBegin, xEnd) whose neighbour x + dx lies in the image as well. Clipping the
// range once per cell spares a bounds check per voxel, and leaves loops simple
// enough for the compiler to vectorise.
template <typename Pixel, typename Visit>
void forEachInImageCell(const Pixel* image, const RasterGrid& g, const BallRows& ball, Coordinate y,
                        Coordinate z, Coordinate xBegin, Coordinate xEnd, Visit visit) {
  for (const auto& cells : ball) {
    if (!g.holdsRow(y + cells.dy, z + cells.dz)) {
      continue;
    }
    const Pixel* row = image + g.rowStart(y + cells.dy, z + cells.dz);
    for (const Coordinate dx : cells.dxs) {
      const Coordinate from = std::max(xBegin, -dx);
      const Coordinate to = std::min(xEnd, g.nx - dx);
      if (from < to) {
        visit(row, dx, from, to);
      }
    }
  }
}

// hit[x - xBegin] = 1 when the ball around (x, y, z) meets a 1 inside the
// image, else 0, for x in [xBegin, xEnd). The voxel itself may lie outside the
// image: that is how the closing learns what its margin dilates to.
void markHits(const MaskPixel* image, const RasterGrid& g, const BallRows& ball, Coordinate y,
              Coordinate z, Coordinate xBegin, Coordinate xEnd, Flag* hit) {
  std::fill(hit, hit + (xEnd - xBegin), Flag{0});
  forEachInImageCell(image, g, ball, y, z, xBegin, xEnd,
                     [&](const MaskPixel* row, Coordinate dx, Coordinate from, Coordinate to) {
                       // Plain local pointers: a store through a byte pointer
                       // could alias anything captured by reference, which
                       // would keep the loop from being vectorised.
                       const MaskPixel* source = row + (from + dx);
                       Flag* target = hit + (from - xBegin);
                       for (Coordinate i = 0; i < to - from; ++i) {
                         target[i] |= static_cast<Flag>(source[i] == 1);
                       }
                     });
}

// Clears keep[x] unless every cell of the ball around (x, y, z) that lies in
// the image holds 1; cells outside the image count as 1.
template <typename Pixel>
void keepWhereCellsHoldOne(const Pixel* image, const RasterGrid& g, const BallRows& ball,
                           Coordinate y, Coordinate z, Flag* keep) {
  forEachInImageCell(image, g, ball, y, z, 0, g.nx,
                     [&](const Pixel* row, Coordinate dx, Coordinate from, Coordinate to) {
                       const Pixel* source = row + (from + dx);
                       Flag* target = keep + from;
                       for (Coordinate i = 0; i < to - from; ++i) {
                         target[i] &= static_cast<Flag>(source[i] == 1);
                       }
                     });
}

// The last step of every kernel: a voxel the step has a say on takes the 0 or
// 1 it decided, any other keeps the input's value.
void writeRow(const Flag* decided, const Flag* value, const MaskPixel* input, MaskPixel* output,
              Coordinate nx) {
  for (Coordinate x = 0; x < nx; ++x) {
    output[x] = decided[x] != 0 ? static_cast<MaskPixel>(value[x]) : input[x];
  }
}

bool anySet(const Flag* flags, Coordinate from, Coordinate to) {
  return std::find(flags + from, flags + to, Flag{1}) != flags + to;
}

// The closing pads the image with background more than r voxels thick, so a
// cell of an in-image voxel's ball that leaves the image lands on a margin
// voxel: 0 before the dilation, 1 after it exactly when its own ball meets a 1
// of the input. Clears keep[x] where such a cell stayed 0. `margin` is scratch
// for one row stretched by r0 on either side, indexed by x + r0; it is filled
// only where some keep[x] still depends on it.
void keepWhereMarginCellsDilated(const MaskPixel* input, const RasterGrid& g, const BallRows& ball,
                                 Coordinate r0, Coordinate y, Coordinate z, Flag* keep,
                                 Flag* margin) {
  const Coordinate nx = g.nx;
  for (const auto& cells : ball) {
    const Coordinate ry = y + cells.dy;
    const Coordinate rz = z + cells.dz;
    if (!g.holdsRow(ry, rz)) {
      if (!anySet(keep, 0, nx)) {
        return;
      }
      markHits(input, g, ball, ry, rz, -r0, nx + r0, margin);
      for (const Coordinate dx : cells.dxs) {
        for (Coordinate x = 0; x < nx; ++x) {
          keep[x] &= margin[x + dx + r0];
        }
      }
      continue;
    }
    // In an in-image row only the cells stepping past either end leave it.
    bool endsMarked = false;
    for (const Coordinate dx : cells.dxs) {
      const Coordinate from = dx < 0 ? 0 : std::max<Coordinate>(0, nx - dx);
      const Coordinate to = dx < 0 ? std::min(nx, -dx) : nx;
      if (dx == 0 || !anySet(keep, from, to)) {
        continue;
      }
      if (!endsMarked) {
        markHits(input, g, ball, ry, rz, -r0, 0, margin);
        markHits(input, g, ball, ry, rz, nx, nx + r0, margin + nx + r0);
        endsMarked = true;
      }
      for (Coordinate x = from; x < to; ++x) {
        keep[x] &= margin[x + dx + r0];
      }
    }
  }
}

// Whether the dilation of the closing's padded image makes each in-image voxel
// 1. Inside the image the margin's zeros add nothing, so this is the dilation
// of the image alone with background beyond its border.
void markClosingDilation(const MaskPixel* input, const RasterGrid& g, const BallRows& ball,
                         Flag* dilated) {
  forEachRowBlock(g, [&](Coordinate first, Coordinate end) {
    for (Coordinate row = first; row < end; ++row) {
      markHits(input, g, ball, row % g.ny, row / g.ny, 0, g.nx, dilated + row * g.nx);
    }
  });
}

// The erosion of the closing's dilated padded image, on the input's region:
// a voxel the dilation made 1 stays 1 when every cell of its ball is 1 in the
// dilated image or in its dilated margin, and becomes 0 otherwise; every other
// voxel keeps the input's value.
void erodeClosingDilation(const MaskPixel* input, const Flag* dilated, const RasterGrid& g,
                          const BallRows& ball, Coordinate r0, MaskPixel* closed) {
  forEachRowBlock(g, [&](Coordinate first, Coordinate end) {
    std::vector<Flag> keep(static_cast<std::size_t>(g.nx));
    std::vector<Flag> margin(static_cast<std::size_t>(g.nx + 2 * r0));
    for (Coordinate row = first; row < end; ++row) {
      const Coordinate y = row % g.ny;
      const Coordinate z = row / g.ny;
      const Coordinate start = row * g.nx;
      const Flag* own = dilated + start;
      // A row the dilation left alone has no voxel for the erosion to take.
      if (!anySet(own, 0, g.nx)) {
        std::copy(input + start, input + start + g.nx, closed + start);
        continue;
      }
      std::copy(own, own + g.nx, keep.begin());
      keepWhereCellsHoldOne(dilated, g, ball, y, z, keep.data());
      keepWhereMarginCellsDilated(input, g, ball, r0, y, z, keep.data(), margin.data());
      writeRow(own, keep.data(), input + start, closed + start, g.nx);
    }
  });
}

} // namespace

BallKernel createBall(const MaskImage::SizeType& radius) {
  std::cout << "Creating structuring element [" << radius[0] << ", " << radius[1] << ", "
            << radius[2] << "] ... " << std::flush;
  BallKernel kernel;
  kernel.SetRadius(radius);
  // The toolkit's own construction flood-fills the box from its centre at a
  // cost that grows faster than the box; its test is done here cell by cell
  // in raster order, the kernel's own layout, with the same arithmetic: the
  // centre of cell d lies in the ellipsoid of semi-axes r + 1/2. The set it
  // selects shrinks toward the centre along every axis, so the flood fill
  // reaches every cell of it and the two agree cell for cell.
  const auto term = [](itk::OffsetValueType d, SizeValueType r) {
    return std::pow(static_cast<double>(d) / (0.5 * static_cast<double>(2 * r + 1)), 2.0);
  };
  const auto r = [&](unsigned int i) { return static_cast<itk::OffsetValueType>(radius[i]); };
  auto cell = kernel.Begin();
  for (itk::OffsetValueType z = -r(2); z <= r(2); ++z) {
    for (itk::OffsetValueType y = -r(1); y <= r(1); ++y) {
      for (itk::OffsetValueType x = -r(0); x <= r(0); ++x, ++cell) {
        double distance = 0;
        distance += term(x, radius[0]);
        distance += term(y, radius[1]);
        distance += term(z, radius[2]);
        *cell = distance <= 1 ? 1 : 0;
      }
    }
  }
  std::cout << "done" << std::endl;
  return kernel;
}

MaskImage::Pointer dilateImage(MaskImage::Pointer image, const BallKernel& kernel) {
  requireWholeBuffer(*image);
  std::cout << "Dilating ... " << std::flush;
  const auto ball = ballRows(kernel);
  const RasterGrid g = rasterGridOf(*image);
  const MaskPixel* in = image->GetBufferPointer();
  auto dilated = newImageLike<MaskPixel>(image);
  MaskPixel* out = dilated->GetBufferPointer();
  forEachRowBlock(g, [&](Coordinate first, Coordinate end) {
    std::vector<Flag> hit(static_cast<std::size_t>(g.nx));
    for (Coordinate row = first; row < end; ++row) {
      markHits(in, g, ball, row % g.ny, row / g.ny, 0, g.nx, hit.data());
      const Coordinate start = row * g.nx;
      writeRow(hit.data(), hit.data(), in + start, out + start, g.nx);
    }
  });
  std::cout << "done" << std::endl;
  return dilated;
}

MaskImage::Pointer erodeImage(MaskImage::Pointer image, const BallKernel& kernel) {
  requireWholeBuffer(*image);
  std::cout << "Eroding ... " << std::flush;
  const auto ball = ballRows(kernel);
  const RasterGrid g = rasterGridOf(*image);
  const MaskPixel* in = image->GetBufferPointer();
  auto eroded = newImageLike<MaskPixel>(image);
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

MaskImage::Pointer closeImage(MaskImage::Pointer image, double radius) {
  const auto radii = kernelRadius(image->GetSpacing(), radius);
  const auto margin = closingMargin(radii);
  const auto& size = image->GetLargestPossibleRegion().GetSize();
  MaskImage::SizeType padded;
  for (unsigned int i = 0; i < Dimension; ++i) {
    // margin <= 2^60 + 1, so 2 * margin cannot wrap.
    padded[i] = size[i] > maxVoxels - 2 * margin ? 0 : size[i] + 2 * margin;
  }
  // The margin is never stored, but the closing is defined on the padded
  // image, and one that could not be addressed has no closing.
  if (!addressable(padded)) {
    rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, image->GetSpacing(),
                 "the padded image would be too large to address");
  }
  requireWholeBuffer(*image);

  const auto kernel = createBall(radii);
  const auto ball = ballRows(kernel);
  const RasterGrid g = rasterGridOf(*image);
  const MaskPixel* in = image->GetBufferPointer();

  std::cout << "Dilating ... " << std::flush;
  const auto dilated = newImageLike<Flag>(image);
  markClosingDilation(in, g, ball, dilated->GetBufferPointer());
  std::cout << "done" << std::endl;

  std::cout << "Eroding ... " << std::flush;
  // The result starts at index 0 and keeps the physical position of every
  // voxel, as a crop of the padded image at the input's region would.
  auto closed = MaskImage::New();
  closed->SetRegions(MaskImage::RegionType(size));
  closed->SetSpacing(image->GetSpacing());
  closed->SetDirection(image->GetDirection());
  MaskImage::PointType origin;
  image->TransformIndexToPhysicalPoint(image->GetLargestPossibleRegion().GetIndex(), origin);
  closed->SetOrigin(origin);
  closed->Allocate();
  preferHugePages(closed->GetBufferPointer(),
                  closed->GetPixelContainer()->Size() * sizeof(MaskPixel));
  erodeClosingDilation(in, dilated->GetBufferPointer(), g, ball, static_cast<Coordinate>(radii[0]),
                       closed->GetBufferPointer());
  std::cout << "done" << std::endl;
  return closed;
}

MaskImage::Pointer openImage(MaskImage::Pointer image, double radius) {
  const auto kernel = createBall(kernelRadius(image->GetSpacing(), radius));
  const auto eroded = erodeImage(image, kernel);
  return dilateImage(eroded, kernel);
}
