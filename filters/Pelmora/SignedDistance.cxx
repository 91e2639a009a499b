#include "SignedDistance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// y passes run plane by plane while the plane is in cache. Where the processor
// has AVX2 and the image is small enough, the y and z passes work on eight
// columns at once (envelopeLanes); elsewhere, and for the columns left over
// beside those, on one at a time (lowerEnvelope), with the same result.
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

// Columns side by side in the vectorised column passes, and how many such
// strips they take at a time.
constexpr Coordinate Lanes = 8;
constexpr Coordinate StripsAtOnce = ColumnGroup / Lanes;

// The bits of a column's positions: 2^runBits(n) is at least n.
int runBits(Coordinate n) {
  int bits = 0;
  while ((Coordinate{1} << bits) < n) {
    ++bits;
  }
  return bits;
}

#if defined(__x86_64__)
// Eight neighbouring columns at once, one in each 32-bit lane of the
// processor's vectors, where their positions and squared distances are so
// small that every product stays within 31 bits. Each lane keeps its own
// kept sites; the lanes step together along the columns, so that the
// branches are taken per row for eight columns rather than per voxel.
//
// A kept site is held as (s, g = s^2 + f[s]) and, stored at its row, the
// differences (rise, run) of g and s from the kept site below it: (0, 0) for
// the lowest. The site below one is thus (s - run, g - rise), and its own
// differences are read back from its row, packed in one word: rise times
// 2^runBits(n) plus run.
#pragma GCC push_options
#pragma GCC target("avx2")

struct LaneScratch {
  explicit LaneScratch(Coordinate n)
      : links(static_cast<std::size_t>(n * Lanes)),
        local(static_cast<std::size_t>(n * ColumnGroup)), bits(runBits(n)) {}
  std::vector<std::int32_t> links;
  std::vector<std::uint32_t> local;
  int bits;
};

// The kept sites of the columns that start at `column`, n rows `step`
// apart, and then the envelope's squared distances row by row, from the
// last row up, handed to store(u, squared, reached) as vectors: `reached`
// marks the lanes whose column has a site.
template <typename Store>
void envelopeLanes(const std::uint32_t* column, std::ptrdiff_t step, Coordinate n,
                   LaneScratch& scratch, Store store) {
  using E = Encoding<std::uint32_t>;
  std::int32_t* links = scratch.links.data();
  const int bits = scratch.bits;
  const __m256i runMask = _mm256_set1_epi32((1 << bits) - 1);
  const __m256i unreached = _mm256_set1_epi32(static_cast<int>(E::Unreached));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m256i two = _mm256_set1_epi32(2);
  const auto height = [&](Coordinate u) {
    return u < n ? _mm256_and_si256(
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + u * step)),
                       unreached)
                 : unreached;
  };
  const auto isSite = [&](__m256i h) {
    return _mm256_xor_si256(_mm256_cmpeq_epi32(h, unreached), ones);
  };
  // The differences stored at the rows of the sites `site`, where `which`.
  __m256i rise = zero;
  __m256i run = zero;
  const auto loadLinks = [&](__m256i site, __m256i which) {
    const __m256i index = _mm256_add_epi32(_mm256_slli_epi32(site, 3), lane);
    const __m256i link = _mm256_mask_i32gather_epi32(zero, links, index, which, 4);
    rise = _mm256_blendv_epi8(rise, _mm256_srai_epi32(link, bits), which);
    run = _mm256_blendv_epi8(run, _mm256_and_si256(link, runMask), which);
  };
  __m256i s = zero;
  __m256i g = zero;
  __m256i reached = zero;
  __m256i previous = unreached;
  __m256i current = height(0);
  for (Coordinate u = 0; u < n; ++u) {
    const __m256i next = height(u + 1);
    const __m256i h = current;
    // A site that its two neighbours hide never counts: about a third of
    // them, dropped here without a step of the walk below.
    const __m256i hiddenByNeighbours = _mm256_and_si256(
        _mm256_and_si256(isSite(previous), isSite(next)),
        _mm256_cmpgt_epi32(
            _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(h, h), previous), next), two));
    previous = h;
    current = next;
    const __m256i site = _mm256_andnot_si256(hiddenByNeighbours, isSite(h));
    if (_mm256_testz_si256(site, site)) {
      continue;
    }
    const __m256i position = _mm256_set1_epi32(static_cast<int>(u));
    const __m256i gu =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(u * u)), _mm256_and_si256(h, site));
    // Drop the top while the new site and the one below it hide it.
    for (;;) {
      const __m256i left = _mm256_mullo_epi32(rise, _mm256_sub_epi32(position, s));
      const __m256i right = _mm256_mullo_epi32(_mm256_sub_epi32(gu, g), run);
      const __m256i hidden = _mm256_and_si256(site, _mm256_cmpgt_epi32(left, right));
      if (_mm256_testz_si256(hidden, hidden)) {
        break;
      }
      s = _mm256_sub_epi32(s, _mm256_and_si256(run, hidden));
      g = _mm256_sub_epi32(g, _mm256_and_si256(rise, hidden));
      loadLinks(s, hidden);
    }
    const __m256i newRise = _mm256_and_si256(_mm256_sub_epi32(gu, g), reached);
    const __m256i newRun = _mm256_and_si256(_mm256_sub_epi32(position, s), reached);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(links + u * Lanes),
                        _mm256_or_si256(_mm256_slli_epi32(newRise, bits), newRun));
    s = _mm256_blendv_epi8(s, position, site);
    g = _mm256_blendv_epi8(g, gu, site);
    rise = _mm256_blendv_epi8(rise, newRise, site);
    run = _mm256_blendv_epi8(run, newRun, site);
    reached = _mm256_or_si256(reached, site);
  }
  if (_mm256_testz_si256(reached, reached)) {
    for (Coordinate u = n - 1; u >= 0; --u) {
      store(u, zero, reached);
    }
    return;
  }
  // From the last row up, the lowest site moves down the kept ones: to the
  // one below where that is lower, that is where 2 u run < rise.
  for (Coordinate u = n - 1; u >= 0; --u) {
    const __m256i twice = _mm256_set1_epi32(static_cast<int>(2 * u));
    for (;;) {
      const __m256i lower = _mm256_cmpgt_epi32(rise, _mm256_mullo_epi32(twice, run));
      if (_mm256_testz_si256(lower, lower)) {
        break;
      }
      s = _mm256_sub_epi32(s, _mm256_and_si256(run, lower));
      g = _mm256_sub_epi32(g, _mm256_and_si256(rise, lower));
      loadLinks(s, lower);
    }
    const __m256i squared = _mm256_add_epi32(_mm256_sub_epi32(g, _mm256_mullo_epi32(twice, s)),
                                             _mm256_set1_epi32(static_cast<int>(u * u)));
    store(u, squared, reached);
  }
}

// Copies up to eight strips of eight columns, n rows `step` apart from
// `first`, to `local`, strip after strip, so that each strip's rows lie
// together: in the buffer the rows of a column may lie a power of two apart,
// where they fall on a handful of cache sets. The rows a few ahead are
// fetched meanwhile, since no prefetcher follows such steps.
void copyStrips(const std::uint32_t* first, std::ptrdiff_t step, Coordinate n, Coordinate strips,
                std::uint32_t* local) {
  constexpr Coordinate ahead = 8;
  for (Coordinate u = 0; u < n; ++u) {
    if (u + ahead < n) {
      for (Coordinate j = 0; j < strips; j += 2) {
        _mm_prefetch(reinterpret_cast<const char*>(first + (u + ahead) * step + j * Lanes),
                     _MM_HINT_T0);
      }
    }
    for (Coordinate j = 0; j < strips; ++j) {
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(local + (j * n + u) * Lanes),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + u * step + j * Lanes)));
    }
  }
}

// Copies the strips back, rows `step` apart from `first`; where the rows start
// on whole vectors, past the caches, since no pass reads them again soon.
void storeStrips(const std::uint32_t* local, Coordinate n, Coordinate strips, std::uint32_t* first,
                 std::ptrdiff_t step, bool streamed) {
  const bool aligned = reinterpret_cast<std::uintptr_t>(first) % 32 == 0 && step % Lanes == 0;
  for (Coordinate u = 0; u < n; ++u) {
    for (Coordinate j = 0; j < strips; ++j) {
      const __m256i value =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(local + (j * n + u) * Lanes));
      auto* at = reinterpret_cast<__m256i*>(first + u * step + j * Lanes);
      if (streamed && aligned) {
        _mm256_stream_si256(at, value);
      } else {
        _mm256_storeu_si256(at, value);
      }
    }
  }
}

// The y pass of up to eight strips of a plane's columns, in place.
void planeLanes(std::uint32_t* first, Coordinate n, std::ptrdiff_t step, Coordinate strips,
                LaneScratch& scratch) {
  const __m256i object = _mm256_set1_epi32(static_cast<int>(Encoding<std::uint32_t>::Object));
  std::uint32_t* local = scratch.local.data();
  copyStrips(first, step, n, strips, local);
  for (Coordinate j = 0; j < strips; ++j) {
    std::uint32_t* strip = local + j * n * Lanes;
    envelopeLanes(strip, Lanes, n, scratch, [&](Coordinate u, __m256i squared, __m256i reached) {
      auto* at = reinterpret_cast<__m256i*>(strip + u * Lanes);
      const __m256i value = _mm256_loadu_si256(at);
      _mm256_storeu_si256(
          at, _mm256_blendv_epi8(value, _mm256_or_si256(squared, _mm256_and_si256(value, object)),
                                 reached));
    });
  }
  storeStrips(local, n, strips, first, step, false);
}

// The z pass of up to eight strips of a slice's columns, and their signed
// distances in place; every squared distance is below 2^24.
void depthLanes(std::uint32_t* first, Coordinate n, std::ptrdiff_t step, Coordinate strips,
                LaneScratch& scratch) {
  const __m256i object = _mm256_set1_epi32(static_cast<int>(Encoding<std::uint32_t>::Object));
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  std::uint32_t* local = scratch.local.data();
  copyStrips(first, step, n, strips, local);
  for (Coordinate j = 0; j < strips; ++j) {
    std::uint32_t* strip = local + j * n * Lanes;
    envelopeLanes(strip, Lanes, n, scratch, [&](Coordinate u, __m256i squared, __m256i reached) {
      auto* at = reinterpret_cast<__m256i*>(strip + u * Lanes);
      const __m256i value = _mm256_loadu_si256(at);
      const __m256 distance = _mm256_blendv_ps(
          infinity, _mm256_sqrt_ps(_mm256_cvtepi32_ps(squared)), _mm256_castsi256_ps(reached));
      // Negative inside, but for the layer's 0 (and minus infinity inside
      // where nothing was reached).
      const __m256i inside = _mm256_andnot_si256(
          _mm256_and_si256(_mm256_cmpeq_epi32(squared, _mm256_setzero_si256()), reached),
          _mm256_and_si256(value, object));
      _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_castps_si256(distance), inside));
    });
  }
  storeStrips(local, n, strips, first, step, true);
}

#pragma GCC pop_options

bool processorHasAvx2() {
  return __builtin_cpu_supports("avx2");
}
#else
struct LaneScratch {
  explicit LaneScratch(Coordinate) {}
};
void planeLanes(std::uint32_t*, Coordinate, std::ptrdiff_t, Coordinate, LaneScratch&) {}
void depthLanes(std::uint32_t*, Coordinate, std::ptrdiff_t, Coordinate, LaneScratch&) {}
bool processorHasAvx2() {
  return false;
}
#endif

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
  // sides[x + 1]: background at x in the centre row or a face row, which
  // voxels x - 1 and x + 1 reach with one more step along x; sides[0] and
  // sides[nx + 1] stand for outside the image.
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

// Squared distances to the nearest layer voxel of the row (y, z), with the
// side bits; whether the row holds a layer voxel. `scratch` holds nx entries:
// the row is made there, where the loops vectorise, and copied whole.
template <typename Squared>
bool transformRow(const MaskPixel* mask, const RasterGrid& g, Coordinate y, Coordinate z,
                  const MaskPixel* none, std::vector<std::uint8_t>& side,
                  std::vector<std::uint8_t>& layer, std::vector<Squared>& scratch,
                  Work<Squared> work) {
  using E = Encoding<Squared>;
  const bool marked = markLayerRow(mask, g, y, z, none, side, layer);
  const auto start = static_cast<std::size_t>(g.rowStart(y, z));
  const MaskPixel* row = mask + start;
  const std::uint8_t* marks = layer.data();
  Squared* values = scratch.data();
  const auto nx = static_cast<std::size_t>(g.nx);
  if (marked) {
    // Steps to the nearest layer voxel on the left, then on either side;
    // from `far` up where there is none, which no steps within the row
    // reach (below 2 nx, which the type holds).
    const auto far = static_cast<Squared>(nx);
    Squared steps = far;
    for (std::size_t x = 0; x < nx; ++x) {
      steps = marks[x] ? 0 : steps + 1;
      values[x] = steps;
    }
    steps = far;
    for (std::size_t x = nx; x-- > 0;) {
      steps = marks[x] ? 0 : steps + 1;
      values[x] = std::min(values[x], steps);
    }
    for (std::size_t x = 0; x < nx; ++x) {
      const Squared nearest = values[x];
      values[x] = (nearest >= far ? E::Unreached : nearest * nearest) |
                  (row[x] != 0 ? E::Object : Squared{0});
    }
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
  std::vector<DistancePixel> distances;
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

// Along x and then y, plane by plane: each plane is still in cache for its
// columns.
template <typename Squared, typename Wide>
void transformPlanes(const MaskPixel* mask, Work<Squared> work, const RasterGrid& g, bool lanes) {
  const std::vector<MaskPixel> none(static_cast<std::size_t>(g.nx), 1);
  forEachBlock(splitWork(g.nz), [&](Coordinate, Coordinate firstPlane, Coordinate endPlane) {
    std::vector<std::uint8_t> side(static_cast<std::size_t>(g.nx + 2));
    std::vector<std::uint8_t> layer(static_cast<std::size_t>(g.nx));
    std::vector<Squared> rowScratch(static_cast<std::size_t>(g.nx));
    ColumnScratch<Squared> scratch(g.ny);
    LaneScratch laneScratch(lanes ? g.ny : 0);
    for (Coordinate z = firstPlane; z < endPlane; ++z) {
      bool marked = false;
      for (Coordinate y = 0; y < g.ny; ++y) {
        marked |= transformRow(mask, g, y, z, none.data(), side, layer, rowScratch, work);
      }
      // A plane without a layer voxel stays unreached.
      if (g.ny == 1 || !marked) {
        continue;
      }
      Coordinate x0 = 0;
      if constexpr (std::is_same_v<Squared, std::uint32_t>) {
        while (lanes && x0 + Lanes <= g.nx) {
          const Coordinate strips = std::min(StripsAtOnce, (g.nx - x0) / Lanes);
          planeLanes(reinterpret_cast<std::uint32_t*>(work.base) + g.at(x0, 0, z), g.ny, g.nx,
                     strips, laneScratch);
          x0 += strips * Lanes;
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
void transformDepth(Work<Squared> work, DistancePixel* out, const RasterGrid& g, bool single,
                    bool lanes) {
  forEachBlock(splitWork(g.ny), [&](Coordinate, Coordinate firstSlice, Coordinate endSlice) {
    ColumnScratch<Squared> scratch(g.nz);
    scratch.distances.resize(scratch.values.size());
    DistancePixel* distances = scratch.distances.data();
    LaneScratch laneScratch(lanes ? g.nz : 0);
    for (Coordinate y = firstSlice; y < endSlice; ++y) {
      Coordinate x0 = 0;
      if constexpr (std::is_same_v<Squared, std::uint32_t>) {
        while (lanes && x0 + Lanes <= g.nx) {
          const Coordinate strips = std::min(StripsAtOnce, (g.nx - x0) / Lanes);
          depthLanes(reinterpret_cast<std::uint32_t*>(work.base) + g.at(x0, y, 0), g.nz,
                     g.nx * g.ny, strips, laneScratch);
          x0 += strips * Lanes;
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

// Which column passes run eight columns at once (envelopeLanes), and whether
// every squared distance is below 2^24.
struct Passes {
  bool planeLanes;
  bool depthLanes;
  bool single;
};

template <typename Squared, typename Wide>
void transform(const MaskPixel* mask, Work<Squared> work, DistancePixel* out, const RasterGrid& g,
               const Passes& passes) {
  transformPlanes<Squared, Wide>(mask, work, g, passes.planeLanes);
  transformDepth<Squared, Wide>(work, out, g, passes.single, passes.depthLanes);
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

// Whether every product of the envelope of columns of n voxels (envelopeLanes)
// stays within 31 bits: differences of positions times those of s^2 + f[s],
// these also packed with a position.
bool lanesFit(Coordinate n, Int128 largest) {
  const Int128 steps = n - 1;
  return (steps * steps + largest) << runBits(n) < (Int128{1} << 31);
}
} // namespace

std::uintmax_t distanceMapScratchBytesPerVoxel(const MaskImage::SizeType& size) {
  return fitsIn31Bits(largestSquaredDistance(size)) ? 0 : sizeof(std::uint64_t);
}

DistanceImage::Pointer computeSignedDistanceMap(const MaskImage* mask, bool vectorised) {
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
    const bool single = largest < (Int128{1} << 24);
    const bool lanes = vectorised && processorHasAvx2();
    const Passes passes{lanes && lanesFit(g.ny, largest),
                        lanes && single && lanesFit(g.nz, largest), single};
    transform<std::uint32_t, std::int64_t>(in, {reinterpret_cast<unsigned char*>(out)}, out, g,
                                           passes);
  } else if (largest < (Int128{1} << 62)) {
    std::vector<std::uint64_t> wide(mask->GetLargestPossibleRegion().GetNumberOfPixels());
    transform<std::uint64_t, Int128>(in, {reinterpret_cast<unsigned char*>(wide.data())}, out, g,
                                     {false, false, false});
  } else {
    itkGenericExceptionMacro("image of " << size << " voxels too long along axis " << longest
                                         << " for the distance map");
  }
  return result;
}
