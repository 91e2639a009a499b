#include "SignedDistance.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "DistanceEncoding.h"
#include "DistanceLanes.h"
#include "raster/HandedOver.h"
#include "raster/HugePages.h"
#include "raster/RasterGrid.h"

// The map is one exact Euclidean distance transform to the object's outermost
// layer L: the object voxels with a background voxel among their 18 face and
// edge neighbours. The nearest object voxel of a background voxel always lies
// in L (a step from it towards the background voxel would otherwise reach a
// closer object voxel), and so does the nearest grown-background voxel of an
// object voxel outside L. So one transform, signed by the mask, gives both
// sides. It runs along x, then y, then z (the separable lower-envelope method),
// in integer squared distances, which makes it exact. Each voxel's squared
// distance carries the voxel's side in its top bit (DistanceEncoding.h), so
// the mask is read once, by the first pass, and the last pass writes the
// signed distances. The x and y passes run plane by plane while the plane is
// in cache. Where the processor has AVX2 (and, for the z pass, every squared
// distance is below 2^24), the y and z passes work on eight columns at once
// (DistanceLanes.h), on any image that fits in memory but for axes of tens of
// thousands of voxels; elsewhere, and for the columns left over beside those,
// on one at a time (lowerEnvelope), with the same result.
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

// The signed distances of n encoded squared distances: positive in the
// background, 0 on the layer, negative deeper inside, infinite where nothing
// was reached. Without a branch, so that it is vectorised. Where every
// squared distance is below 2^24 (`single`), a float holds it exactly and its
// square root in float is the correctly rounded one, as in double.
template <typename Squared>
void toSignedDistances(const Squared* values, Coordinate n, bool single, DistancePixel* distances) {
  using E = Encoding<Squared>;
  using Signed = std::make_signed_t<Squared>;
  using Bits = std::uint32_t;
  static_assert(sizeof(DistancePixel) == sizeof(Bits));
  constexpr Bits sign = Bits{1} << 31;
  Bits infinity;
  const DistancePixel inf = std::numeric_limits<DistancePixel>::infinity();
  std::memcpy(&infinity, &inf, sizeof(inf));
  const auto convert = [&](auto root) {
    for (Coordinate u = 0; u < n; ++u) {
      const Squared value = values[u];
      const Squared squared = value & E::Unreached;
      const DistancePixel distance = root(static_cast<Signed>(squared));
      Bits bits;
      std::memcpy(&bits, &distance, sizeof(bits));
      const Bits unreached = Bits{0} - static_cast<Bits>(squared == E::Unreached);
      bits = (bits & ~unreached) | (infinity & unreached);
      const Bits inside = Bits{0} - static_cast<Bits>((value & E::Object) != 0 && squared != 0);
      bits ^= sign & inside;
      std::memcpy(distances + u, &bits, sizeof(bits));
    }
  };
  if (single) {
    convert([](Signed squared) { return std::sqrt(static_cast<DistancePixel>(squared)); });
  } else {
    convert([](Signed squared) {
      return static_cast<DistancePixel>(std::sqrt(static_cast<double>(squared)));
    });
  }
}

// Marks the row (y, z) of the outer layer: object voxels with a background
// voxel among their 18 face and edge neighbours, and tells whether it marked
// any. Rows outside the image are read as `none`, a row without background.
bool markLayerRow(const MaskPixel* mask, const RasterGrid& g, std::ptrdiff_t y, std::ptrdiff_t z,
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
  std::uint8_t* sides = side.data();
  sides[0] = 0;
  sides[nx + 1] = 0;
  for (std::size_t x = 0; x < nx; ++x) {
    sides[x + 1] = static_cast<std::uint8_t>((f0[x] == 0) | (f1[x] == 0) | (f2[x] == 0) |
                                             (f3[x] == 0) | (centre[x] == 0));
  }
  std::uint8_t* marks = layer.data();
  std::uint8_t any = 0;
  for (std::size_t x = 0; x < nx; ++x) {
    const int near = sides[x] | sides[x + 2] | (f0[x] == 0) | (f1[x] == 0) | (f2[x] == 0) |
                     (f3[x] == 0) | (e0[x] == 0) | (e1[x] == 0) | (e2[x] == 0) | (e3[x] == 0);
    marks[x] = static_cast<std::uint8_t>((centre[x] != 0) & near);
    any |= marks[x];
  }
  return any != 0;
}

// The squared distances of row positions [x, end) to their nearest of the
// layer voxels `left` and `right` (left < x, end <= right), with the side bits
// of `row`. One side may be missing, a sentinel at least 2 nx away.
template <typename Squared>
void fillBetween(const MaskPixel* row, std::ptrdiff_t left, std::ptrdiff_t right, std::size_t x,
                 std::size_t end, Squared* values) {
  using E = Encoding<Squared>;
  // In the narrowest signed type that holds positions and their squares, so
  // that the loop is vectorised on as many voxels as it can.
  using Signed = std::make_signed_t<Squared>;
  const auto l = static_cast<Signed>(left);
  const auto r = static_cast<Signed>(right);
  for (std::size_t u = x; u < end; ++u) {
    const auto p = static_cast<Signed>(u);
    const Signed nearest = std::min(p - l, r - p);
    values[u] = static_cast<Squared>(nearest * nearest) | (row[u] != 0 ? E::Object : Squared{0});
  }
}

// Squared distances to the nearest layer voxel of the row (y, z), with the
// side bits; whether the row holds a layer voxel. `scratch` holds nx entries:
// the row is made there and copied whole.
template <typename Squared>
bool transformRow(const MaskPixel* mask, const RasterGrid& g, Coordinate y, Coordinate z,
                  const MaskPixel* none, std::vector<std::uint8_t>& side,
                  std::vector<std::uint8_t>& layer, std::vector<Squared>& scratch,
                  Work<Squared> work) {
  using E = Encoding<Squared>;
  const auto start = static_cast<std::size_t>(g.rowStart(y, z));
  const MaskPixel* row = mask + start;
  const auto nx = static_cast<std::size_t>(g.nx);
  // A row without object voxels, the most usual kind beside the object, has
  // no layer voxel either: its neighbours need not be read.
  MaskPixel any = 0;
  for (std::size_t x = 0; x < nx; ++x) {
    any |= row[x];
  }
  if (any == 0) {
    for (std::size_t x = 0; x < nx; ++x) {
      work.set(start + x, E::Unreached);
    }
    return false;
  }
  const bool marked = markLayerRow(mask, g, y, z, none, side, layer);
  const std::uint8_t* marks = layer.data();
  Squared* values = scratch.data();
  if (marked) {
    // The row between each two layer voxels in turn, found eight marks at a
    // time: a usual row holds a few, and the stretches between them are
    // filled without a step that waits for the one before it. Before the
    // first and after the last, the missing side lies 2 nx away (below
    // 46341 where Squared is 32-bit, so that its square is held).
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "marks are read eight bytes a word");
    const auto sentinel = static_cast<std::ptrdiff_t>(2 * nx);
    std::ptrdiff_t left = -sentinel;
    std::size_t x = 0;
    for (std::size_t word = 0; word < nx; word += 8) {
      std::uint64_t eight = 0;
      std::memcpy(&eight, marks + word, std::min<std::size_t>(8, nx - word));
      while (eight != 0) {
        const std::size_t at = word + static_cast<std::size_t>(__builtin_ctzll(eight)) / 8;
        eight &= eight - 1;
        fillBetween(row, left, static_cast<std::ptrdiff_t>(at), x, at, values);
        values[at] = E::Object;
        left = static_cast<std::ptrdiff_t>(at);
        x = at + 1;
      }
    }
    fillBetween(row, left, static_cast<std::ptrdiff_t>(nx) + sentinel, x, nx, values);
  } else {
    // Half the rows of a usual mask miss the layer.
    for (std::size_t x = 0; x < nx; ++x) {
      values[x] = E::Unreached | (row[x] != 0 ? E::Object : Squared{0});
    }
  }
  std::memcpy(work.base + start * sizeof(Squared), values, nx * sizeof(Squared));
  return marked;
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
// handed to `finish(columns, at)`, column k at columns + k n, where at(u, k)
// is the buffer position of its voxel u.
template <typename Squared, typename Wide, typename Finish>
void transformColumnGroup(Work<Squared> work, std::size_t first, Coordinate width, Coordinate n,
                          Coordinate step, ColumnScratch<Squared>& scratch, Finish finish) {
  Squared* values = scratch.values.data();
  const auto at = [first, step](Coordinate u, Coordinate k) {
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
  finish(static_cast<const Squared*>(values), at);
}

// Which column passes run eight columns at once (DistanceLanes.h), and whether
// every squared distance is below 2^24.
struct Passes {
  bool planeLanes;
  bool depthLanes;
  bool single;
  // The largest squared distance.
  std::int64_t largest;
};

// Gives the pages that lie wholly within mask plane z back to the system:
// nothing reads the plane again, and the map's own pages take their place.
void releasePlane(const MaskPixel* mask, const RasterGrid& g, Coordinate z) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(mask + g.at(0, 0, z));
  const auto end = reinterpret_cast<std::uintptr_t>(mask + g.at(0, 0, z + 1));
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = end / page * page;
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

// Along x and then y, plane by plane: each plane is still in cache for its
// columns. Where `release`, each mask plane is released (releasePlane) as
// soon as the planes that read it, itself and its two neighbours, are done,
// by whichever thread finishes the last of them.
template <typename Squared, typename Wide>
void transformPlanes(const MaskPixel* mask, Work<Squared> work, const RasterGrid& g,
                     const Passes& passes, bool release) {
  const bool lanes = passes.planeLanes;
  const std::vector<MaskPixel> none(static_cast<std::size_t>(g.nx), 1);
  std::vector<std::atomic<int>> readers(static_cast<std::size_t>(release ? g.nz : 0));
  for (Coordinate z = 0; release && z < g.nz; ++z) {
    readers[static_cast<std::size_t>(z)] = 1 + (z > 0) + (z + 1 < g.nz);
  }
  const auto done = [&](Coordinate z) {
    for (Coordinate p = std::max<Coordinate>(0, z - 1); p <= std::min(g.nz - 1, z + 1); ++p) {
      if (--readers[static_cast<std::size_t>(p)] == 0) {
        releasePlane(mask, g, p);
      }
    }
  };
  forEachBlock(splitWork(g.nz), [&](Coordinate, Coordinate firstPlane, Coordinate endPlane) {
    std::vector<std::uint8_t> side(static_cast<std::size_t>(g.nx + 2));
    std::vector<std::uint8_t> layer(static_cast<std::size_t>(g.nx));
    std::vector<Squared> rowScratch(static_cast<std::size_t>(g.nx));
    ColumnScratch<Squared> scratch(g.ny);
    LaneScratch laneScratch(lanes ? g.ny : 0, passes.largest);
    for (Coordinate z = firstPlane; z < endPlane; ++z) {
      bool marked = false;
      for (Coordinate y = 0; y < g.ny; ++y) {
        marked |= transformRow(mask, g, y, z, none.data(), side, layer, rowScratch, work);
      }
      if (release) {
        done(z);
      }
      // A plane without a layer voxel stays unreached.
      if (g.ny == 1 || !marked) {
        continue;
      }
      Coordinate x0 = 0;
      if constexpr (std::is_same_v<Squared, std::uint32_t>) {
        if (lanes) {
          x0 = planeLanes(reinterpret_cast<std::uint32_t*>(work.base) + g.at(0, 0, z), g.nx, g.ny,
                          g.nx, laneScratch);
        }
      }
      for (; x0 < g.nx; x0 += ColumnGroup) {
        const Coordinate width = std::min(ColumnGroup, g.nx - x0);
        transformColumnGroup<Squared, Wide>(work, static_cast<std::size_t>(g.at(x0, 0, z)), width,
                                            g.ny, g.nx, scratch,
                                            [&](const Squared* columns, auto at) {
                                              for (Coordinate u = 0; u < g.ny; ++u) {
                                                for (Coordinate k = 0; k < width; ++k) {
                                                  work.set(at(u, k), columns[k * g.ny + u]);
                                                }
                                              }
                                            });
      }
    }
  });
}

// Along z, slice y by slice y, and the signed distances into the result.
template <typename Squared, typename Wide>
void transformDepth(Work<Squared> work, DistancePixel* out, const RasterGrid& g,
                    const Passes& passes) {
  const bool single = passes.single;
  const bool lanes = passes.depthLanes;
  forEachBlock(splitWork(g.ny), [&](Coordinate, Coordinate firstSlice, Coordinate endSlice) {
    ColumnScratch<Squared> scratch(g.nz);
    std::vector<DistancePixel> signedDistances(scratch.values.size());
    DistancePixel* distances = signedDistances.data();
    LaneScratch laneScratch(lanes ? g.nz : 0, passes.largest);
    for (Coordinate y = firstSlice; y < endSlice; ++y) {
      Coordinate x0 = 0;
      if constexpr (std::is_same_v<Squared, std::uint32_t>) {
        if (lanes) {
          x0 = depthLanes(reinterpret_cast<std::uint32_t*>(work.base) + g.at(0, y, 0), g.nx, g.nz,
                          g.nx * g.ny, laneScratch);
        }
      }
      for (; x0 < g.nx; x0 += ColumnGroup) {
        const Coordinate width = std::min(ColumnGroup, g.nx - x0);
        transformColumnGroup<Squared, Wide>(
            work, static_cast<std::size_t>(g.at(x0, y, 0)), width, g.nz, g.nx * g.ny, scratch,
            [&](const Squared* columns, auto at) {
              toSignedDistances(columns, width * g.nz, single, distances);
              for (Coordinate u = 0; u < g.nz; ++u) {
                for (Coordinate k = 0; k < width; ++k) {
                  out[at(u, k)] = distances[k * g.nz + u];
                }
              }
            });
      }
    }
  });
}

// `mask`'s buffer, when handed over, is freed after the first pass.
template <typename Squared, typename Wide>
void transform(MaskImage::ConstPointer mask, Work<Squared> work, DistancePixel* out,
               const RasterGrid& g, const Passes& passes, bool handedOver) {
  transformPlanes<Squared, Wide>(mask->GetBufferPointer(), work, g, passes, handedOver);
  mask = nullptr;
  transformDepth<Squared, Wide>(work, out, g, passes);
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

namespace {
DistanceImage::Pointer signedDistanceMap(MaskImage::ConstPointer mask, bool handedOver) {
  requireWholeBuffer(*mask);
  const auto size = mask->GetLargestPossibleRegion().GetSize();
  const RasterGrid g = rasterGridOf(*mask);
  unsigned int longest = 0;
  for (unsigned int axis = 0; axis < Dimension; ++axis) {
    longest = size[axis] > size[longest] ? axis : longest;
  }
  const Int128 largest = largestSquaredDistance(size);
  auto result = newImageLike<DistanceImage>(mask.GetPointer());
  DistancePixel* out = result->GetBufferPointer();
  if (fitsIn31Bits(largest)) {
    static_assert(sizeof(DistancePixel) == sizeof(std::uint32_t));
    const bool single = largest < (Int128{1} << 24);
    const bool lanes = processorHasAvx2();
    const auto squared = static_cast<std::int64_t>(largest);
    const auto fits = [&](Coordinate n) { return lanesFit(n, squared); };
    const Passes passes{lanes && fits(g.ny), lanes && single && fits(g.nz), single, squared};
    transform<std::uint32_t, std::int64_t>(std::move(mask), {reinterpret_cast<unsigned char*>(out)},
                                           out, g, passes, handedOver);
  } else if (largest < (Int128{1} << 62)) {
    std::vector<std::uint64_t> wide(mask->GetLargestPossibleRegion().GetNumberOfPixels());
    transform<std::uint64_t, Int128>(std::move(mask),
                                     {reinterpret_cast<unsigned char*>(wide.data())}, out, g,
                                     {false, false, false, 0}, handedOver);
  } else {
    itkGenericExceptionMacro("image of " << size << " voxels too long along axis " << longest
                                         << " for the distance map");
  }
  return result;
}
} // namespace

DistanceImage::Pointer computeSignedDistanceMap(const MaskImage* mask) {
  return signedDistanceMap(mask, false);
}

DistanceImage::Pointer computeSignedDistanceMap(MaskImage::Pointer&& mask) {
  // Its pages are given back only where they are the map's to give.
  const bool handedOver = isHandedOver(*mask);
  MaskImage::ConstPointer handed = mask.GetPointer();
  mask = nullptr;
  return signedDistanceMap(std::move(handed), handedOver);
}
