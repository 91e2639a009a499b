#include "SignedDistance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <itkMultiThreaderBase.h>

// The map is one exact Euclidean distance transform to the object's outermost
// layer L: the object voxels with a background voxel among their 18 face and
// edge neighbours. The nearest object voxel of a background voxel always lies
// in L (a step from it towards the background voxel would otherwise reach a
// closer object voxel), and so does the nearest grown-background voxel of an
// object voxel outside L. So one transform, signed by the mask, gives both
// sides. It runs along x, then y, then z (the separable lower-envelope method
// of Meijster et al.), in integer squared distances, which makes it exact; the
// squared distances are kept in the result's own buffer until the final
// square root, so the whole map needs 4 bytes per voxel besides the mask.

namespace {
using Squared = std::uint32_t;
constexpr Squared Unreached = std::numeric_limits<Squared>::max();
// Larger than any squared distance in an image that fits in memory, small
// enough that sums of it stay far from overflowing.
constexpr std::int64_t Far = std::int64_t{1} << 40;
// Columns along y and z are copied out in groups of this many neighbouring x
// positions, so that every read from the image uses a whole cache line.
constexpr std::size_t ColumnGroup = 16;

struct Grid {
  std::ptrdiff_t nx, ny, nz;
  std::size_t at(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t z) const {
    return static_cast<std::size_t>((z * ny + y) * nx + x);
  }
};

// The result's buffer holds squared distances, bit for bit, until the end.
Squared loadSquared(const DistancePixel* buffer, std::size_t i) {
  Squared value;
  std::memcpy(&value, buffer + i, sizeof(value));
  return value;
}

void storeSquared(DistancePixel* buffer, std::size_t i, Squared value) {
  std::memcpy(buffer + i, &value, sizeof(value));
}

// For every u of a line of n values f (Far where there is nothing to measure
// to), min over i of (u - i)^2 + f[i]; Far or more where every f is Far.
// `from` and `until` are scratch of n entries.
void lowerEnvelope(const std::int64_t* f, std::int64_t* out, std::ptrdiff_t n, std::ptrdiff_t* from,
                   std::ptrdiff_t* until) {
  const auto parabola = [f](std::ptrdiff_t u, std::ptrdiff_t i) {
    return static_cast<std::int64_t>((u - i) * (u - i)) + f[i];
  };
  // The last u at which the parabola of i (i < u) lies at or below that of u.
  // The quotient of two whole numbers below 2^53 is rounded to the nearest
  // double, and with a divisor below 2^26 it can never round up to the next
  // whole number, so floor gives the exact integer quotient, much faster
  // than an integer division.
  const auto separation = [f](std::ptrdiff_t i, std::ptrdiff_t u) {
    const auto numerator =
        static_cast<double>(static_cast<std::int64_t>(u * u - i * i) + f[u] - f[i]);
    return static_cast<std::int64_t>(std::floor(numerator / static_cast<double>(2 * (u - i))));
  };
  std::ptrdiff_t q = -1;
  for (std::ptrdiff_t u = 0; u < n; ++u) {
    if (f[u] >= Far) {
      continue;
    }
    while (q >= 0 && parabola(until[q], from[q]) > parabola(until[q], u)) {
      --q;
    }
    if (q < 0) {
      q = 0;
      from[0] = u;
      until[0] = 0;
    } else {
      const std::int64_t start = 1 + separation(from[q], u);
      if (start < n) {
        ++q;
        from[q] = u;
        until[q] = static_cast<std::ptrdiff_t>(start);
      }
    }
  }
  if (q < 0) {
    std::fill(out, out + n, Far);
    return;
  }
  for (std::ptrdiff_t u = n - 1; u >= 0; --u) {
    out[u] = parabola(u, from[q]);
    if (u == until[q]) {
      --q;
    }
  }
}

// Marks the row (y, z) of the outer layer: object voxels with a background
// voxel among their 18 face and edge neighbours. Rows outside the image are
// read as `none`, a row without background.
void markLayerRow(const MaskPixel* mask, const Grid& g, std::ptrdiff_t y, std::ptrdiff_t z,
                  const MaskPixel* none, std::vector<std::uint8_t>& side,
                  std::vector<std::uint8_t>& layer) {
  const auto row = [&](std::ptrdiff_t dy, std::ptrdiff_t dz) {
    const std::ptrdiff_t qy = y + dy;
    const std::ptrdiff_t qz = z + dz;
    return qy < 0 || qz < 0 || qy >= g.ny || qz >= g.nz ? none : mask + g.at(0, qy, qz);
  };
  const MaskPixel* centre = row(0, 0);
  const MaskPixel* faces[4] = {row(-1, 0), row(1, 0), row(0, -1), row(0, 1)};
  const MaskPixel* edges[4] = {row(-1, -1), row(1, -1), row(-1, 1), row(1, 1)};
  const auto nx = static_cast<std::size_t>(g.nx);
  // side[x]: background at x in a face row, reached from x - 1, x and x + 1.
  for (std::size_t x = 0; x < nx; ++x) {
    side[x] = (faces[0][x] == 0) | (faces[1][x] == 0) | (faces[2][x] == 0) | (faces[3][x] == 0) |
              (centre[x] == 0);
  }
  for (std::size_t x = 0; x < nx; ++x) {
    const bool nearBackground = (x > 0 && side[x - 1]) || (x + 1 < nx && side[x + 1]) ||
                                (faces[0][x] == 0) | (faces[1][x] == 0) | (faces[2][x] == 0) |
                                    (faces[3][x] == 0) | (edges[0][x] == 0) | (edges[1][x] == 0) |
                                    (edges[2][x] == 0) | (edges[3][x] == 0);
    layer[x] = centre[x] != 0 && nearBackground;
  }
}

// Squared distances to the nearest layer voxel of the same row.
void transformRows(const MaskPixel* mask, DistancePixel* out, const Grid& g,
                   itk::MultiThreaderBase* threader) {
  const std::vector<MaskPixel> none(static_cast<std::size_t>(g.nx), 1);
  threader->ParallelizeArray(
      0, static_cast<itk::SizeValueType>(g.nz),
      [&](itk::SizeValueType slab) {
        const auto z = static_cast<std::ptrdiff_t>(slab);
        std::vector<std::uint8_t> side(static_cast<std::size_t>(g.nx));
        std::vector<std::uint8_t> layer(static_cast<std::size_t>(g.nx));
        for (std::ptrdiff_t y = 0; y < g.ny; ++y) {
          markLayerRow(mask, g, y, z, none.data(), side, layer);
          const std::size_t start = g.at(0, y, z);
          // Steps to the nearest layer voxel on the left, then on either side.
          std::ptrdiff_t steps = -1;
          for (std::ptrdiff_t x = 0; x < g.nx; ++x) {
            if (layer[static_cast<std::size_t>(x)]) {
              steps = 0;
            } else if (steps >= 0) {
              ++steps;
            }
            storeSquared(out, start + static_cast<std::size_t>(x),
                         steps < 0 ? Unreached : static_cast<Squared>(steps));
          }
          steps = -1;
          for (std::ptrdiff_t x = g.nx - 1; x >= 0; --x) {
            const std::size_t i = start + static_cast<std::size_t>(x);
            const Squared left = loadSquared(out, i);
            if (left == 0) {
              steps = 0;
            } else if (steps >= 0) {
              ++steps;
            }
            const Squared right = steps < 0 ? Unreached : static_cast<Squared>(steps);
            const Squared nearest = std::min(left, right);
            storeSquared(out, i, nearest == Unreached ? Unreached : nearest * nearest);
          }
        }
      },
      nullptr);
}

// Squared distances along one more axis: the lower envelope of every column
// of n voxels `step` apart. Columns start at plane * planeStep + x, for every
// plane and every x of a row; they are copied out ColumnGroup neighbours at a
// time, into scratch allocated once per plane.
void transformColumns(DistancePixel* out, const Grid& g, std::ptrdiff_t n, std::ptrdiff_t step,
                      std::ptrdiff_t planes, std::ptrdiff_t planeStep,
                      itk::MultiThreaderBase* threader) {
  const auto group = static_cast<std::ptrdiff_t>(ColumnGroup);
  threader->ParallelizeArray(
      0, static_cast<itk::SizeValueType>(planes),
      [&](itk::SizeValueType plane) {
        const auto length = static_cast<std::size_t>(n);
        std::vector<std::int64_t> values(ColumnGroup * length);
        std::vector<std::int64_t> envelope(length);
        std::vector<std::ptrdiff_t> from(length);
        std::vector<std::ptrdiff_t> until(length);
        for (std::ptrdiff_t x0 = 0; x0 < g.nx; x0 += group) {
          const std::ptrdiff_t width = std::min(group, g.nx - x0);
          const auto first =
              static_cast<std::size_t>(static_cast<std::ptrdiff_t>(plane) * planeStep + x0);
          const auto at = [&](std::ptrdiff_t u, std::ptrdiff_t k) {
            return first + static_cast<std::size_t>(u * step + k);
          };
          for (std::ptrdiff_t u = 0; u < n; ++u) {
            for (std::ptrdiff_t k = 0; k < width; ++k) {
              const Squared s = loadSquared(out, at(u, k));
              values[static_cast<std::size_t>(k * n + u)] = s == Unreached ? Far : s;
            }
          }
          for (std::ptrdiff_t k = 0; k < width; ++k) {
            lowerEnvelope(values.data() + k * n, envelope.data(), n, from.data(), until.data());
            for (std::ptrdiff_t u = 0; u < n; ++u) {
              const std::int64_t e = envelope[static_cast<std::size_t>(u)];
              storeSquared(out, at(u, k), e >= Far ? Unreached : static_cast<Squared>(e));
            }
          }
        }
      },
      nullptr);
}

// Every voxel's distance from its squared distance: positive in the
// background, 0 on the layer, negative deeper inside.
void signDistances(const MaskPixel* mask, DistancePixel* out, std::size_t count,
                   itk::MultiThreaderBase* threader) {
  constexpr std::size_t chunk = 1 << 16;
  threader->ParallelizeArray(
      0, static_cast<itk::SizeValueType>((count + chunk - 1) / chunk),
      [&](itk::SizeValueType block) {
        const std::size_t begin = static_cast<std::size_t>(block) * chunk;
        const std::size_t end = std::min(count, begin + chunk);
        for (std::size_t i = begin; i < end; ++i) {
          const Squared squared = loadSquared(out, i);
          // In double, so that the square root is correctly rounded for every
          // squared distance, not only those a float holds exactly.
          const auto distance = static_cast<DistancePixel>(std::sqrt(static_cast<double>(squared)));
          out[i] = mask[i] == 0 || squared == 0 ? distance : -distance;
        }
      },
      nullptr);
}

DistanceImage::Pointer allocateLike(const MaskImage* mask) {
  auto result = DistanceImage::New();
  result->CopyInformation(mask);
  result->SetRegions(mask->GetLargestPossibleRegion());
  result->Allocate();
  return result;
}
} // namespace

DistanceImage::Pointer computeSignedDistanceMap(const MaskImage* mask) {
  const auto size = mask->GetLargestPossibleRegion().GetSize();
  const Grid g{static_cast<std::ptrdiff_t>(size[0]), static_cast<std::ptrdiff_t>(size[1]),
               static_cast<std::ptrdiff_t>(size[2])};
  const std::size_t count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  const MaskPixel* in = mask->GetBufferPointer();
  const auto objectCount =
      static_cast<std::size_t>(std::count_if(in, in + count, [](MaskPixel v) { return v != 0; }));

  auto result = allocateLike(mask);
  DistancePixel* out = result->GetBufferPointer();
  if (objectCount == 0 || objectCount == count) {
    // One side is empty: there is no nearest voxel to measure to.
    result->FillBuffer(objectCount == 0 ? std::numeric_limits<DistancePixel>::infinity()
                                        : -std::numeric_limits<DistancePixel>::infinity());
    return result;
  }
  const double largest = static_cast<double>(g.nx - 1) * static_cast<double>(g.nx - 1) +
                         static_cast<double>(g.ny - 1) * static_cast<double>(g.ny - 1) +
                         static_cast<double>(g.nz - 1) * static_cast<double>(g.nz - 1);
  if (largest >= static_cast<double>(Unreached)) {
    itkGenericExceptionMacro("image of " << size << " voxels too large for the distance map");
  }

  auto threader = itk::MultiThreaderBase::New();
  transformRows(in, out, g, threader);
  transformColumns(out, g, g.ny, g.nx, g.nz, g.nx * g.ny, threader);
  transformColumns(out, g, g.nz, g.nx * g.ny, g.ny, g.nx, threader);
  signDistances(in, out, count, threader);
  return result;
}
