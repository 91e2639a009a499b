#include "SurfaceCleanup.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CleanupConsole.h"
#include "raster/RasterGrid.h"

namespace {

constexpr BlockInside bit(unsigned int n) {
  return BlockInside{1} << n;
}

constexpr int offsetAlong(unsigned int n, unsigned int axis) {
  const unsigned int steps[] = {1, 3, 9};
  return static_cast<int>((n / steps[axis]) % 3) - 1;
}

// The block's rows along x, three positions each.
constexpr unsigned int BlockRows = BlockSize / 3;

constexpr bool isCorner(unsigned int n) {
  return offsetAlong(n, 0) != 0 && offsetAlong(n, 1) != 0 && offsetAlong(n, 2) != 0;
}

// For every corner position, the positions within one step of it along every
// axis (the 2 x 2 x 2 cube in that corner of the block): the positions it may
// vouch for.
constexpr std::array<BlockInside, BlockSize> makeVouchedBy() {
  std::array<BlockInside, BlockSize> vouched{};
  for (unsigned int c = 0; c < BlockSize; ++c) {
    for (unsigned int n = 0; n < BlockSize && isCorner(c); ++n) {
      bool reachable = true;
      for (unsigned int axis = 0; axis < 3; ++axis) {
        const int d = offsetAlong(n, axis) - offsetAlong(c, axis);
        reachable = reachable && d >= -1 && d <= 1;
      }
      vouched[c] |= reachable ? bit(n) : 0;
    }
  }
  return vouched;
}

constexpr std::array<BlockInside, BlockSize> VouchedBy = makeVouchedBy();
constexpr std::array<unsigned int, 8> CornerPositions = {0, 2, 6, 8, 18, 20, 24, 26};
constexpr BlockInside CornerBits = [] {
  BlockInside bits = 0;
  for (const unsigned int c : CornerPositions) {
    bits |= bit(c);
  }
  return bits;
}();

// The number of bits set, in a few operations: without the popcnt
// instruction, which baseline x86-64 lacks, the builtin is a library call.
int countBits(BlockInside bits) {
  static_assert(sizeof(BlockInside) == 4, "32-bit masks");
  bits = bits - ((bits >> 1) & 0x55555555u);
  bits = (bits & 0x33333333u) + ((bits >> 2) & 0x33333333u);
  return static_cast<int>((((bits + (bits >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

} // namespace

// Most examined voxels have too many same-valued neighbours, so that test
// comes first; the rest needs no branch per position.
bool isRemovable(BlockInside same, BlockInside inside) {
  const BlockInside sameCorners = same & inside & CornerBits;
  if (sameCorners == 0 || countBits(same) > 9) {
    return false;
  }
  BlockInside vouched = 0;
  for (const unsigned int c : CornerPositions) {
    vouched |= (sameCorners & bit(c)) != 0 ? VouchedBy[c] : 0;
  }
  return (same & ~vouched) == 0;
}

namespace {

constexpr MaskPixel flippedValue(MaskPixel value) {
  return value == 0 ? 1 : 0;
}

// The stack's blocks are small enough to come from the heap, where freeing
// them keeps them in the process for later small allocations; on a noisy mask
// that is some 4 bytes per voxel held through the closing and the distance
// map. So they are freed, and the heap's free pages handed back, as soon as
// the stack is done with.
void releaseStack(BoundaryStack& stack) {
  stack = BoundaryStack();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// A flip pushes at most the 8 other positions of the block that held the
// flipped voxel's value (at most 9 do, itself included).
constexpr std::size_t mostPushed = 8;

// The pass loop: `examine` decides one popped voxel, flips it and pushes its
// former same-valued neighbours if it is removable, and says whether it
// flipped it.
template <typename Examine>
CleanupReport examineUntilEmpty(BoundaryStack& stack, std::size_t granted, const StackRoom& room,
                                Examine examine) {
  announceErosion();
  CleanupReport report;
  report.boundaryVoxels = stack.size();
  const std::size_t limit = flipLimit(stack.size());
  std::uint64_t examined = 0;
  std::uint64_t changed = 0;
  ProgressLine line;
  while (!stack.empty() && changed <= limit) {
    const BoundaryPosition position = stack.back();
    stack.pop_back();
    if (stack.size() + mostPushed > granted && room) {
      granted = room(stack.size(), stack.size() + mostPushed);
    }
    ++examined;
    if (examine(position)) {
      ++changed;
    }
    if (examined % 100 == 0) {
      showProgress(line, examined, changed, stack.size());
    }
  }
  finishProgress(line, examined, changed, stack.size());
  report.examined = examined;
  report.changed = changed;
  report.stopped = changed > limit;
  if (report.stopped) {
    reportStoppedCleanup(changed);
  }
  releaseStack(stack);
  return report;
}

// The clean-up needs what every raw-buffer stage needs, a buffer that holds
// the whole image, and an iterator that walks all of it.
void requireWholeWalk(const MaskNeighborhoodIterator& it) {
  const MaskImage& image = *it.GetImagePointer();
  requireWholeBuffer(image);
  if (it.GetRegion() != image.GetBufferedRegion()) {
    itkGenericExceptionMacro("the iterator walks " << it.GetRegion() << ", not the whole image "
                                                   << image.GetBufferedRegion());
  }
}

using Coordinate = itk::IndexValueType;
using Coordinates = std::array<Coordinate, 3>;
using Step = itk::OffsetValueType;

// Whether the whole 3 x 3 x 3 block around `at` lies inside the buffer.
bool blockInside(const RasterGrid& grid, const Coordinates& at) {
  for (unsigned int axis = 0; axis < 3; ++axis) {
    if (at[axis] < 1 || at[axis] > grid.size(axis) - 2) {
      return false;
    }
  }
  return true;
}

// ---- The boundary scan over the raw buffer.

// The boundary voxels of one slab, one bit per voxel: the scan holds 1/8 byte
// per voxel besides the stack, however many voxels it finds.
struct SlabMarks {
  Step first = 0;
  std::size_t count = 0;
  std::vector<std::uint64_t> bits;

  void mark(Step position) {
    const auto i = static_cast<std::size_t>(position - first);
    bits[i / 64] |= std::uint64_t{1} << (i % 64);
    ++count;
  }

  // Marks the voxels from `position` on whose flag (0 or 1) is set, eight at
  // a time: most groups hold none, and the rest need no branch per voxel.
  void markFlagged(const unsigned char* flags, Coordinate length, Step position) {
    Coordinate x = 0;
    for (; x + 8 <= length; x += 8) {
      std::uint64_t group;
      std::memcpy(&group, flags + x, sizeof group);
      if (group == 0) {
        continue;
      }
      const std::uint64_t gathered = gatherFlags(group);
      const auto i = static_cast<std::size_t>(position + x - first);
      bits[i / 64] |= gathered << (i % 64);
      if (i % 64 > 56) {
        bits[i / 64 + 1] |= gathered >> (64 - i % 64);
      }
      // The product sums the eight flags into the top byte.
      count += static_cast<std::size_t>(group * 0x0101010101010101u >> 56);
    }
    for (; x < length; ++x) {
      if (flags[x] != 0) {
        mark(position + x);
      }
    }
  }
};

// A voxel is on the boundary when the block around it, clipped to the image,
// holds more than one value: when its least and its greatest value differ.
// Both are separable, so they are taken over the block's three slices, then
// over its three lines, then along x: 13 operations per voxel in place of 27
// comparisons, each pass a plain loop along a line that the compiler
// vectorises. Any order of the values serves, so they are compared as signed
// 16-bit numbers, for which SSE2 has a one-instruction minimum and maximum. A
// line or slice outside the image is replaced by the voxel's own, which
// changes neither extreme.
using Level = std::int16_t;
static_assert(sizeof(Level) == sizeof(MaskPixel), "a label read as a signed number of its size");

void least3(const Level* __restrict a, const Level* __restrict b, const Level* __restrict c,
            Coordinate length, Level* __restrict out) {
  for (Coordinate x = 0; x < length; ++x) {
    out[x] = std::min(std::min(a[x], b[x]), c[x]);
  }
}

void greatest3(const Level* __restrict a, const Level* __restrict b, const Level* __restrict c,
               Coordinate length, Level* __restrict out) {
  for (Coordinate x = 0; x < length; ++x) {
    out[x] = std::max(std::max(a[x], b[x]), c[x]);
  }
}

// Flags the voxels of a line whose least and greatest values over x - 1 to
// x + 1, within the line, differ.
void flagSpread(const Level* __restrict low, const Level* __restrict high, Coordinate length,
                unsigned char* __restrict flags) {
  const auto clipped = [&](Coordinate x) {
    const Coordinate first = std::max<Coordinate>(x - 1, 0);
    const Coordinate end = std::min(x + 2, length);
    flags[x] = static_cast<unsigned char>(*std::min_element(low + first, low + end) !=
                                          *std::max_element(high + first, high + end));
  };
  clipped(0);
  for (Coordinate x = 1; x < length - 1; ++x) {
    const Level least = std::min(std::min(low[x - 1], low[x]), low[x + 1]);
    const Level greatest = std::max(std::max(high[x - 1], high[x]), high[x + 1]);
    flags[x] = static_cast<unsigned char>(least != greatest);
  }
  if (length > 1) {
    clipped(length - 1);
  }
}

// Marks, in raster order, the boundary voxels of the slices z0 to z1 - 1.
void scanSlab(const MaskPixel* buffer, const RasterGrid& grid, Coordinate z0, Coordinate z1,
              SlabMarks& found) {
  const Coordinate nx = grid.size(0);
  const Coordinate ny = grid.size(1);
  const Coordinate nz = grid.size(2);
  const auto* levels = reinterpret_cast<const Level*>(buffer);
  // The extremes over the three slices of the lines y - 1 to y + 1, kept by
  // y modulo 3, and those over their three lines.
  std::vector<Level> slicesLow(static_cast<std::size_t>(3 * nx));
  std::vector<Level> slicesHigh(static_cast<std::size_t>(3 * nx));
  std::vector<Level> blockLow(static_cast<std::size_t>(nx));
  std::vector<Level> blockHigh(static_cast<std::size_t>(nx));
  std::vector<unsigned char> flags(static_cast<std::size_t>(nx));
  const auto line = [nx](std::vector<Level>& lines, Coordinate y) {
    return lines.data() + y % 3 * nx;
  };
  for (Coordinate z = z0; z < z1; ++z) {
    const Step below = z > 0 ? -grid.stride(2) : 0;
    const Step above = z < nz - 1 ? grid.stride(2) : 0;
    const auto overSlices = [&](Coordinate y) {
      const Level* centre = levels + grid.rowStart(y, z);
      least3(centre + below, centre, centre + above, nx, line(slicesLow, y));
      greatest3(centre + below, centre, centre + above, nx, line(slicesHigh, y));
    };
    overSlices(0);
    for (Coordinate y = 0; y < ny; ++y) {
      if (y + 1 < ny) {
        overSlices(y + 1);
      }
      const Coordinate before = std::max<Coordinate>(y - 1, 0);
      const Coordinate after = std::min<Coordinate>(y + 1, ny - 1);
      least3(line(slicesLow, before), line(slicesLow, y), line(slicesLow, after), nx,
             blockLow.data());
      greatest3(line(slicesHigh, before), line(slicesHigh, y), line(slicesHigh, after), nx,
                blockHigh.data());
      flagSpread(blockLow.data(), blockHigh.data(), nx, flags.data());
      found.markFlagged(flags.data(), nx, grid.rowStart(y, z));
    }
  }
}

// Slabs of z, a few per thread so that uneven slabs even out; each collects
// its voxels in raster order and the slabs are laid end to end, which is the
// raster order of the whole image.
std::size_t scanBuffer(const MaskImage& image, BoundaryStack& stack, const StackRoom& room) {
  const RasterGrid grid = rasterGridOf(image);
  const MaskPixel* buffer = image.GetBufferPointer();
  const WorkSplit slabs = splitWork(grid.nz);
  std::vector<SlabMarks> found(static_cast<std::size_t>(slabs.blocks));
  forEachBlock(slabs, [&](Coordinate slab, Coordinate z0, Coordinate z1) {
    SlabMarks& marks = found[static_cast<std::size_t>(slab)];
    marks.first = z0 * grid.stride(2);
    marks.bits.resize(static_cast<std::size_t>((z1 - z0) * grid.stride(2) + 63) / 64);
    scanSlab(buffer, grid, z0, z1, marks);
  });
  // The stack is sized once, then each slab writes its positions into its own
  // part of it.
  std::vector<std::size_t> start(found.size() + 1, stack.size());
  for (std::size_t slab = 0; slab < found.size(); ++slab) {
    start[slab + 1] = start[slab] + found[slab].count;
  }
  const std::size_t granted = room ? room(stack.size(), start.back()) : SIZE_MAX;
  stack.grow(start.back() - stack.size(), grid.nz * grid.stride(2) - 1);
  forEachBlock(slabs, [&](Coordinate slab, Coordinate, Coordinate) {
    std::size_t out = start[static_cast<std::size_t>(slab)];
    const SlabMarks& marks = found[static_cast<std::size_t>(slab)];
    for (std::size_t word = 0; word < marks.bits.size(); ++word) {
      for (std::uint64_t bits = marks.bits[word]; bits != 0; bits &= bits - 1) {
        stack.set(out++, marks.first + static_cast<Step>(word * 64) + __builtin_ctzll(bits));
      }
    }
  });
  return granted;
}

// ---- The examinations over the raw buffer.

// The coordinates of a buffer position. Two integer divisions per examined
// voxel would cost more than the examination; a quotient taken in double is
// off by at most one, which the comparisons after it mend.
Coordinate quotient(Step dividend, Step divisor, double reciprocal) {
  auto q = static_cast<Step>(static_cast<double>(dividend) * reciprocal);
  q -= q * divisor > dividend ? 1 : 0;
  q += (q + 1) * divisor <= dividend ? 1 : 0;
  return q;
}

// Which positions of the block around `voxel` hold its value, the whole
// block inside the buffer: `steps` lead to its positions, `rows` to the
// starts, at x - 1, of its nine rows in the order of its positions. Without a
// branch: on a noisy surface which neighbours match is random. With SSE2
// (every x86-64 processor), each row's three voxels are compared at once:
// four are read, from x - 1 (from x - 2 on the block's last row, the last in
// the buffer, so that no read passes the buffer's end), and the masks of four
// rows at a time are packed to bytes and gathered into three bits a row.
BlockInside sameValued(const MaskPixel* voxel,
                       [[maybe_unused]] const std::array<Step, BlockSize>& steps,
                       [[maybe_unused]] const std::array<Step, BlockRows>& rows) {
#if defined(__SSE2__)
  static_assert(sizeof(MaskPixel) == 2 && BlockRows == 9, "nine rows of three 16-bit voxels");
  const __m128i value = _mm_set1_epi16(static_cast<short>(*voxel));
  const auto row = [&](unsigned int r) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(voxel + rows[r]));
  };
  const auto same = [&](__m128i a, __m128i b) {
    return _mm_cmpeq_epi16(_mm_unpacklo_epi64(a, b), value);
  };
  const __m128i last = _mm_srli_epi64(row(8) /* from x - 2 */, 16);
  const auto mask0 = static_cast<unsigned int>(
      _mm_movemask_epi8(_mm_packs_epi16(same(row(0), row(1)), same(row(2), row(3)))));
  const auto mask1 = static_cast<unsigned int>(
      _mm_movemask_epi8(_mm_packs_epi16(same(row(4), row(5)), same(row(6), row(7)))));
  const auto mask2 = static_cast<unsigned int>(
      _mm_movemask_epi8(_mm_packs_epi16(same(last, last), _mm_setzero_si128())));
  // Four bits a row, of which the first three are the block's.
  const auto threeOfFour = [](unsigned int m) {
    return (m & 0x7u) | ((m >> 1) & 0x38u) | ((m >> 2) & 0x1C0u) | ((m >> 3) & 0xE00u);
  };
  return threeOfFour(mask0) | (threeOfFour(mask1) << 12) | ((mask2 & 0x7u) << 24);
#else
  const MaskPixel value = *voxel;
  BlockInside same = 0;
  for (unsigned int n = 0; n < BlockSize; ++n) {
    same |= static_cast<BlockInside>(voxel[steps[n]] == value) << n;
  }
  return same;
#endif
}

CleanupReport examineOverBuffer(MaskImage& image, BoundaryStack& stack, std::size_t granted,
                                const StackRoom& room) {
  const RasterGrid grid = rasterGridOf(image);
  MaskPixel* buffer = image.GetBufferPointer();
  std::array<Step, BlockSize> steps;
  for (unsigned int n = 0; n < BlockSize; ++n) {
    steps[n] = grid.at(offsetAlong(n, 0), offsetAlong(n, 1), offsetAlong(n, 2));
  }
  std::array<Step, BlockRows> rows;
  for (unsigned int r = 0; r < BlockRows; ++r) {
    rows[r] = steps[3 * r] - (r + 1 == BlockRows ? 1 : 0);
  }
  const double perRow = 1.0 / static_cast<double>(grid.stride(1));
  const double perSlice = 1.0 / static_cast<double>(grid.stride(2));
  return examineUntilEmpty(stack, granted, room, [&](BoundaryPosition centre) {
    Coordinates at;
    at[2] = quotient(centre, grid.stride(2), perSlice);
    const Step inSlice = centre - at[2] * grid.stride(2);
    at[1] = quotient(inSlice, grid.stride(1), perRow);
    at[0] = inSlice - at[1] * grid.stride(1);
    // A voxel on the outermost layer is never removable: the position just
    // outside opposite it reads its own value, and every corner that could
    // vouch for that position lies outside too.
    if (!blockInside(grid, at)) {
      return false;
    }
    const MaskPixel* voxel = buffer + centre;
    const MaskPixel value = *voxel;
    const BlockInside same = sameValued(voxel, steps, rows);
    if (!isRemovable(same, WholeBlockInside)) {
      return false;
    }
    buffer[centre] = flippedValue(value);
    for (BlockInside pushed = same & ~bit(BlockCentre); pushed != 0; pushed &= pushed - 1) {
      stack.push_back(centre + steps[static_cast<unsigned int>(__builtin_ctz(pushed))]);
    }
    return true;
  });
}

// The iterator only hands its image back as const, but it was built on a
// writable image (it writes through SetCenterPixel), so writing through the
// buffer it reads is sound.
MaskImage& imageOf(const MaskNeighborhoodIterator& it) {
  return const_cast<MaskImage&>(*it.GetImagePointer());
}

} // namespace

// For a mask of 0s and 1s every flip lowers the number of unequal
// 26-neighbour pairs by at least 10: a flipped voxel lies off the outermost
// layer, disagreed with at least 18 of its neighbours and, there being only
// two values, agrees with them afterwards, while it now disagrees with at most
// the 8 that shared its value. Each unequal pair joins two boundary voxels and
// a boundary voxel has at most 26 neighbours, so there are at most 13 unequal
// pairs per boundary voxel, hence at most 1.3 flips per boundary voxel. Twice
// the number of boundary voxels is thus never reached by a 0/1 mask; a mask
// with other values, on which flips may undo one another forever, is stopped
// long before its stack exhausts memory.
std::size_t flipLimit(std::size_t boundaryVoxels) {
  return 2 * boundaryVoxels;
}

std::size_t findBoundaryVoxels(MaskNeighborhoodIterator& it, BoundaryStack& stack,
                               const StackRoom& room) {
  requireWholeWalk(it);
  announceBoundaryScan();
  const std::size_t granted = scanBuffer(imageOf(it), stack, room);
  reportBoundaryVoxels(stack.size());
  return granted;
}

CleanupReport erodePimplesAndDimples(MaskNeighborhoodIterator& it, BoundaryStack& stack,
                                     std::size_t granted, const StackRoom& room) {
  requireWholeWalk(it);
  return examineOverBuffer(imageOf(it), stack, granted, room);
}

CleanupReport cleanSurface(MaskImage* image, const StackRoom& room) {
  BoundaryStack stack;
  MaskNeighborhoodIterator::RadiusType radius;
  radius.Fill(1);
  MaskNeighborhoodIterator it(radius, image, image->GetRequestedRegion());
  const std::size_t granted = findBoundaryVoxels(it, stack, room);
  return erodePimplesAndDimples(it, stack, granted, room);
}
