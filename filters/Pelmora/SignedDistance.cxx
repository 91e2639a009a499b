#include "SignedDistance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "RasterGrid.h"

// The map is one exact Euclidean distance transform to the object's outermost
// layer L: the object voxels with a background voxel among their 18 face and
// edge neighbours. The nearest object voxel of a background voxel always lies
// in L (a step from it towards the background voxel would otherwise reach a
// closer object voxel), and so does the nearest grown-background voxel of an
// object voxel outside L. So one transform, signed by the mask, gives both
// sides. It runs along x, then y, then z (the separable lower-envelope method),
// in integer squared distances, which makes it exact. Each voxel's squared
// distance carries the voxel's side in its top bit, so the mask is read once,
// by the first pass, and the last pass writes the signed distances. The x and
// y passes run plane by plane while the plane is in cache.
//
// On usual images the squared distances stay in the result's own buffer until
// the last pass, so the map needs 4 bytes per voxel besides the mask. An image
// with an axis so long that a squared distance may not fit in 31 bits works
// in 63 bits, in a buffer of its own.

namespace {
using Coordinate = RasterCoordinate;
// Columns are copied out this many neighbours at a time: four cache lines of
// each row they cross, so that the z pass, whose rows lie a whole plane
// apart, gets several lines out of every page it visits.
constexpr Coordinate ColumnGroup = 64;

// Squared distances of type Squared, with the voxel's side in the top bit.
template <typename Squared>
struct Encoding {
  static constexpr Squared Object = Squared{1} << (8 * sizeof(Squared) - 1);
  // Where nothing has been reached yet; above every squared distance.
  static constexpr Squared Unreached = Object - 1;
};

// The working buffer, read and written through memcpy so that it may be the
// result's float buffer.
template <typename Squared>
struct Work {
  unsigned char* base;
  Squared get(std::size_t i) const {
    Squared value;
    std::memcpy(&value, base + i * sizeof(Squared), sizeof(value));
    return value;
  }
  void set(std::size_t i, Squared value) const {
    std::memcpy(base + i * sizeof(Squared), &value, sizeof(value));
  }
};

// Whether the parabola of the middle of three sites (x1 < x2 < x3, heights f)
// lies above the other two where they cross, so that it is nowhere lowest.
// Only products: no division on the path that the next site waits for.
template <typename Wide>
bool hidden(Coordinate x1, std::int64_t f1, Coordinate x2, std::int64_t f2, Coordinate x3,
            std::int64_t f3) {
  const Wide a = x2 - x1;
  const Wide b = x3 - x2;
  const Wide c = x3 - x1;
  return c * f2 - b * f1 - a * f3 - a * b * c > 0;
}

// One column of n encoded values, in place: every value becomes min over the
// sites i of (u - i)^2 + f[i], its side bit kept; Unreached where the column
// has no site. `sites` and `heights` are scratch of n entries.
template <typename Squared, typename Wide>
void lowerEnvelope(Squared* f, Coordinate n, Coordinate* sites, std::int64_t* heights) {
  using E = Encoding<Squared>;
  Coordinate count = 0;
  for (Coordinate u = 0; u < n; ++u) {
    const Squared height = f[u] & E::Unreached;
    if (height == E::Unreached) {
      continue;
    }
    const auto h = static_cast<std::int64_t>(height);
    while (count >= 2 && hidden<Wide>(sites[count - 2], heights[count - 2], sites[count - 1],
                                      heights[count - 1], u, h)) {
      --count;
    }
    sites[count] = u;
    heights[count] = h;
    ++count;
  }
  if (count == 0) {
    return;
  }
  // The kept sites are lowest in turn along the column, each from where it
  // passes below the one before it: a walk that only compares, without a
  // division per site.
  Coordinate l = 0;
  Coordinate site = sites[0];
  std::int64_t height = heights[0];
  for (Coordinate u = 0; u < n; ++u) {
    std::int64_t value = (u - site) * (u - site) + height;
    while (l + 1 < count) {
      const Coordinate next = sites[l + 1];
      const std::int64_t nextValue = (u - next) * (u - next) + heights[l + 1];
      if (nextValue >= value) {
        break;
      }
      ++l;
      site = next;
      height = heights[l];
      value = nextValue;
    }
    f[u] = static_cast<Squared>(value) | (f[u] & E::Object);
  }
}

// The signed distance of an encoded squared distance: positive in the
// background, 0 on the layer, negative deeper inside, infinite where nothing
// was reached.
template <typename Squared>
DistancePixel signedDistance(Squared value) {
  using E = Encoding<Squared>;
  const Squared squared = value & E::Unreached;
  const bool object = (value & E::Object) != 0;
  if (squared == E::Unreached) {
    return object ? -std::numeric_limits<DistancePixel>::infinity()
                  : std::numeric_limits<DistancePixel>::infinity();
  }
  // In double, so that the square root is correctly rounded for every
  // squared distance, not only those a float holds exactly.
  const auto distance = static_cast<DistancePixel>(std::sqrt(static_cast<double>(squared)));
  return object && squared != 0 ? -distance : distance;
}

// Marks the row (y, z) of the outer layer: object voxels with a background
// voxel among their 18 face and edge neighbours. Rows outside the image are
// read as `none`, a row without background.
void markLayerRow(const MaskPixel* mask, const RasterGrid& g, std::ptrdiff_t y, std::ptrdiff_t z,
                  const MaskPixel* none, std::vector<std::uint8_t>& side,
                  std::vector<std::uint8_t>& layer) {
  const auto row = [&](std::ptrdiff_t dy, std::ptrdiff_t dz) {
    const std::ptrdiff_t qy = y + dy;
    const std::ptrdiff_t qz = z + dz;
    return qy < 0 || qz < 0 || qy >= g.ny || qz >= g.nz ? none : mask + g.rowStart(qy, qz);
  };
  // Plain local pointers, and no branch per voxel, so that both loops are
  // vectorised.
  const MaskPixel* centre = row(0, 0);
  const MaskPixel* f0 = row(-1, 0);
  const MaskPixel* f1 = row(1, 0);
  const MaskPixel* f2 = row(0, -1);
  const MaskPixel* f3 = row(0, 1);
  const MaskPixel* e0 = row(-1, -1);
  const MaskPixel* e1 = row(1, -1);
  const MaskPixel* e2 = row(-1, 1);
  const MaskPixel* e3 = row(1, 1);
  const auto nx = static_cast<std::size_t>(g.nx);
  // side[x + 1]: background at x in the centre row or a face row, which
  // voxels x - 1 and x + 1 reach with one more step along x; side[0] and
  // side[nx + 1] stand for outside the image.
  std::uint8_t* sides = side.data() + 1;
  sides[-1] = 0;
  sides[nx] = 0;
  for (std::size_t x = 0; x < nx; ++x) {
    sides[x] = static_cast<std::uint8_t>((f0[x] == 0) | (f1[x] == 0) | (f2[x] == 0) | (f3[x] == 0) |
                                         (centre[x] == 0));
  }
  std::uint8_t* marks = layer.data();
  for (std::size_t x = 0; x < nx; ++x) {
    const int near = sides[x - 1] | sides[x + 1] | (f0[x] == 0) | (f1[x] == 0) | (f2[x] == 0) |
                     (f3[x] == 0) | (e0[x] == 0) | (e1[x] == 0) | (e2[x] == 0) | (e3[x] == 0);
    marks[x] = static_cast<std::uint8_t>((centre[x] != 0) & near);
  }
}

// Squared distances to the nearest layer voxel of the row (y, z), with the
// side bits. `left` is scratch of nx entries.
template <typename Squared>
void transformRow(const MaskPixel* mask, const RasterGrid& g, Coordinate y, Coordinate z,
                  const MaskPixel* none, std::vector<std::uint8_t>& side,
                  std::vector<std::uint8_t>& layer, std::vector<Coordinate>& left,
                  Work<Squared> work) {
  using E = Encoding<Squared>;
  markLayerRow(mask, g, y, z, none, side, layer);
  const auto start = static_cast<std::size_t>(g.rowStart(y, z));
  const MaskPixel* row = mask + start;
  const std::uint8_t* marks = layer.data();
  Coordinate* lefts = left.data();
  // Steps to the nearest layer voxel on the left, then on either side; from
  // `far` up where there is none, which no steps within the row reach.
  const Coordinate far = g.nx;
  Coordinate steps = far;
  for (Coordinate x = 0; x < g.nx; ++x) {
    steps = marks[x] ? 0 : steps + 1;
    lefts[x] = steps;
  }
  steps = far;
  for (Coordinate x = g.nx - 1; x >= 0; --x) {
    steps = marks[x] ? 0 : steps + 1;
    const Coordinate nearest = std::min(lefts[x], steps);
    const Squared squared = nearest >= far
                                ? E::Unreached
                                : static_cast<Squared>(nearest) * static_cast<Squared>(nearest);
    work.set(start + static_cast<std::size_t>(x), squared | (row[x] != 0 ? E::Object : 0));
  }
}

// Scratch for the columns of one work unit.
template <typename Squared>
struct ColumnScratch {
  explicit ColumnScratch(Coordinate n)
      : values(static_cast<std::size_t>(ColumnGroup * n)), sites(static_cast<std::size_t>(n)),
        heights(static_cast<std::size_t>(n)) {}
  std::vector<Squared> values;
  std::vector<Coordinate> sites;
  std::vector<std::int64_t> heights;
};

// The lower envelopes of the columns of n voxels `step` apart that start at
// first + k, for k below width (at most ColumnGroup): they are copied out
// together, so that every read from the buffer uses whole cache lines, and
// handed to `store(i, value)` for buffer position i.
template <typename Squared, typename Wide, typename Store>
void transformColumnGroup(Work<Squared> work, std::size_t first, Coordinate width, Coordinate n,
                          Coordinate step, ColumnScratch<Squared>& scratch, Store store) {
  Squared* values = scratch.values.data();
  const auto at = [&](Coordinate u, Coordinate k) {
    return first + static_cast<std::size_t>(u * step + k);
  };
  for (Coordinate u = 0; u < n; ++u) {
    for (Coordinate k = 0; k < width; ++k) {
      values[k * n + u] = work.get(at(u, k));
    }
  }
  for (Coordinate k = 0; k < width; ++k) {
    lowerEnvelope<Squared, Wide>(values + k * n, n, scratch.sites.data(), scratch.heights.data());
  }
  for (Coordinate u = 0; u < n; ++u) {
    for (Coordinate k = 0; k < width; ++k) {
      store(at(u, k), values[k * n + u]);
    }
  }
}

// Along x and then y, plane by plane: each plane is still in cache for its
// columns.
template <typename Squared, typename Wide>
void transformPlanes(const MaskPixel* mask, Work<Squared> work, const RasterGrid& g) {
  const std::vector<MaskPixel> none(static_cast<std::size_t>(g.nx), 1);
  forEachBlock(splitWork(g.nz), [&](Coordinate, Coordinate firstPlane, Coordinate endPlane) {
    std::vector<std::uint8_t> side(static_cast<std::size_t>(g.nx + 2));
    std::vector<std::uint8_t> layer(static_cast<std::size_t>(g.nx));
    std::vector<Coordinate> left(static_cast<std::size_t>(g.nx));
    ColumnScratch<Squared> scratch(g.ny);
    for (Coordinate z = firstPlane; z < endPlane; ++z) {
      for (Coordinate y = 0; y < g.ny; ++y) {
        transformRow(mask, g, y, z, none.data(), side, layer, left, work);
      }
      if (g.ny == 1) {
        continue;
      }
      for (Coordinate x0 = 0; x0 < g.nx; x0 += ColumnGroup) {
        transformColumnGroup<Squared, Wide>(
            work, static_cast<std::size_t>(g.at(x0, 0, z)), std::min(ColumnGroup, g.nx - x0), g.ny,
            g.nx, scratch, [&](std::size_t i, Squared value) { work.set(i, value); });
      }
    }
  });
}

// Along z, slice y by slice y, and the signed distances into the result.
template <typename Squared, typename Wide>
void transformDepth(Work<Squared> work, DistancePixel* out, const RasterGrid& g) {
  forEachBlock(splitWork(g.ny), [&](Coordinate, Coordinate firstSlice, Coordinate endSlice) {
    ColumnScratch<Squared> scratch(g.nz);
    for (Coordinate y = firstSlice; y < endSlice; ++y) {
      for (Coordinate x0 = 0; x0 < g.nx; x0 += ColumnGroup) {
        transformColumnGroup<Squared, Wide>(
            work, static_cast<std::size_t>(g.at(x0, y, 0)), std::min(ColumnGroup, g.nx - x0), g.nz,
            g.nx * g.ny, scratch,
            [&](std::size_t i, Squared value) { out[i] = signedDistance(value); });
      }
    }
  });
}

template <typename Squared, typename Wide>
void transform(const MaskPixel* mask, Work<Squared> work, DistancePixel* out, const RasterGrid& g) {
  transformPlanes<Squared, Wide>(mask, work, g);
  transformDepth<Squared, Wide>(work, out, g);
}

DistanceImage::Pointer allocateLike(const MaskImage* mask) {
  auto result = DistanceImage::New();
  result->CopyInformation(mask);
  result->SetRegions(mask->GetLargestPossibleRegion());
  result->Allocate();
  preferHugePages(result->GetBufferPointer(),
                  result->GetPixelContainer()->Size() * sizeof(DistancePixel));
  return result;
}

// Products of three differences of positions, each below 2^31, next to
// heights below 2^62: beyond 64 bits.
__extension__ using Int128 = __int128;
} // namespace

namespace {
// The largest squared distance, exactly: each axis is below 2^32 or the image
// would not fit in memory, so each square is below 2^64.
Int128 largestSquaredDistance(const MaskImage::SizeType& size) {
  Int128 largest = 0;
  for (unsigned int axis = 0; axis < Dimension; ++axis) {
    const auto steps = static_cast<Int128>(size[axis]) - 1;
    largest += steps * steps;
  }
  return largest;
}

bool fitsIn31Bits(Int128 largest) {
  return largest < Encoding<std::uint32_t>::Unreached;
}
} // namespace

std::uintmax_t distanceMapScratchBytesPerVoxel(const MaskImage::SizeType& size) {
  return fitsIn31Bits(largestSquaredDistance(size)) ? 0 : sizeof(std::uint64_t);
}

DistanceImage::Pointer computeSignedDistanceMap(const MaskImage* mask) {
  requireWholeBuffer(*mask);
  const auto size = mask->GetLargestPossibleRegion().GetSize();
  const RasterGrid g = rasterGridOf(*mask);
  unsigned int longest = 0;
  for (unsigned int axis = 0; axis < Dimension; ++axis) {
    longest = size[axis] > size[longest] ? axis : longest;
  }
  const Int128 largest = largestSquaredDistance(size);
  const MaskPixel* in = mask->GetBufferPointer();
  auto result = allocateLike(mask);
  DistancePixel* out = result->GetBufferPointer();
  if (fitsIn31Bits(largest)) {
    static_assert(sizeof(DistancePixel) == sizeof(std::uint32_t));
    transform<std::uint32_t, std::int64_t>(in, {reinterpret_cast<unsigned char*>(out)}, out, g);
  } else if (largest < (Int128{1} << 62)) {
    std::vector<std::uint64_t> wide(mask->GetLargestPossibleRegion().GetNumberOfPixels());
    transform<std::uint64_t, Int128>(in, {reinterpret_cast<unsigned char*>(wide.data())}, out, g);
  } else {
    itkGenericExceptionMacro("image of " << size << " voxels too long along axis " << longest
                                         << " for the distance map");
  }
  return result;
}
