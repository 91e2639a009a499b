#include "BinaryMorphology.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <itkMacro.h>

#include "../raster/HandedOver.h"
#include "../raster/HugePages.h"
#include "../raster/RasterGrid.h"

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

// The ball's cells that share one offset (dy, dz) across rows: a run of
// `width` neighbours along x from dx = lo (an ellipsoid meets every line in
// one run). A voxel row meets all of them in the same neighbour row, which is
// then located once.
struct CellRow {
  Coordinate dy;
  Coordinate dz;
  Coordinate lo;
  Coordinate width;
};
using BallRows = std::vector<CellRow>;

BallRows ballRows(const BallKernel& kernel) {
  struct Cells {
    Coordinate dy;
    Coordinate dz;
    std::vector<Coordinate> dxs;
  };
  std::vector<Cells> lines;
  for (decltype(kernel.Size()) i = 0; i < kernel.Size(); ++i) {
    if (kernel[i] == 0) {
      continue;
    }
    const auto cell = kernel.GetOffset(i);
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const Cells& l) { return l.dy == cell[1] && l.dz == cell[2]; });
    if (line == lines.end()) {
      line = lines.insert(lines.end(), Cells{cell[1], cell[2], {}});
    }
    line->dxs.push_back(cell[0]);
  }
  BallRows rows;
  for (const auto& line : lines) {
    // The kernel's cells come in raster order, so each line's in increasing x.
    const Coordinate lo = line.dxs.front();
    const auto width = static_cast<Coordinate>(line.dxs.size());
    if (line.dxs.back() - lo + 1 != width) {
      itkGenericExceptionMacro("the ball's cells at dy " << line.dy << ", dz " << line.dz
                                                         << " do not form one run along x");
    }
    rows.push_back({line.dy, line.dz, lo, width});
  }
  return rows;
}

// The closing works on one bit per voxel: whether it holds 1. A 64-bit word
// then stands for 64 voxels of a row, and each cell of the ball costs a
// shift and an OR or an AND per 64 voxels instead of a compare per voxel.
using Word = std::uint64_t;
constexpr Coordinate wordBits = 64;

Coordinate wordsFor(Coordinate bits) {
  return (bits + wordBits - 1) / wordBits;
}

// The lowest `count` bits set (count at most 64).
Word lowBits(Coordinate count) {
  return count >= wordBits ? ~Word{0} : (Word{1} << count) - 1;
}

// Fresh zeroed memory straight from the system, and given back to it when
// the closing ends: from the heap, a block of this size could stay resident
// through the distance map and raise the run's peak.
struct Unmap {
  std::size_t bytes;
  void operator()(Word* words) const { munmap(words, bytes); }
};
using MappedWords = std::unique_ptr<Word[], Unmap>;

MappedWords mapWords(std::size_t count) {
  const std::size_t bytes = count * sizeof(Word);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::bad_alloc();
  }
  preferHugePages(memory, bytes);
  return MappedWords(static_cast<Word*>(memory), Unmap{bytes});
}

// A stack of planes, each `rows` rows of `rowBits` bits packed end to end: a
// row need not start on a word, so a thin image costs no more than its bits.
// Each plane starts on a word of its own, so the threads that fill different
// planes never write the same word. One more word after the last plane lets
// a read of 64 bits from any bit of a plane fetch the word after without a
// bounds check; what it fetches from beyond the row lands in bits the caller
// masks or ignores. All bits start 0.
struct BitPlanes {
  Coordinate planes;
  Coordinate rows;
  Coordinate rowBits;
  Coordinate planeWords;
  MappedWords words;

  Word* plane(Coordinate p) { return words.get() + p * planeWords; }
  const Word* plane(Coordinate p) const { return words.get() + p * planeWords; }
};

BitPlanes newBitPlanes(Coordinate planes, Coordinate rows, Coordinate rowBits) {
  const Coordinate planeWords = wordsFor(rows * rowBits);
  return {planes, rows, rowBits, planeWords,
          mapWords(static_cast<std::size_t>(planes * planeWords + 1))};
}

// The 64 bits that start `shift` (below 64) bits into source[0].
inline Word bitsFrom(const Word* source, unsigned int shift) {
  // Two shifts, so that a shift of 0 shifts the second word out rather than
  // by 64, which would be undefined.
  return (source[0] >> shift) | ((source[1] << 1) << (wordBits - 1 - shift));
}

// Combines into row[0, words) the bits of `plane` from bit `first` on: bit j
// of row[w] with bit first + 64 w + j. Reads the word after the last one as
// well, which the next plane or the guard word provides as long as the
// row's last needed bit lies in the plane.
template <typename Combine>
void combineBits(Word* row, Coordinate words, const Word* plane, Coordinate first,
                 Combine combine) {
  const Word* source = plane + first / wordBits;
  const auto shift = static_cast<unsigned int>(first % wordBits);
  for (Coordinate w = 0; w < words; ++w) {
    row[w] = combine(row[w], bitsFrom(source + w, shift));
  }
}

// Objects rather than functions, so that combineBits is compiled for each.
constexpr auto orWords = [](Word a, Word b) { return a | b; };
constexpr auto andWords = [](Word a, Word b) { return a & b; };

// Bit b of the result: whether any of bits b to b + width - 1 of `bits` is
// set, its planes read as one stream, with 0s past its end. A row of the
// ball's cells then costs the dilation one shift and OR per 64 voxels,
// however long its run. The runs it reads stay within a padded row (their
// cells lie within the kernel's radius of the row's voxels), so none passes
// into the next row or the end.
BitPlanes runsOf(const BitPlanes& bits, Coordinate width) {
  auto runs = newBitPlanes(bits.planes, bits.rows, bits.rowBits);
  const Word* in = bits.words.get();
  const Coordinate total = bits.planes * bits.planeWords + 1;
  const auto at = [&](Coordinate j) { return j < total ? in[j] : Word{0}; };
  forEachBlock(splitWork(bits.planes), [&](Coordinate, Coordinate first, Coordinate end) {
    Word* out = runs.words.get();
    for (Coordinate i = first * bits.planeWords; i < end * bits.planeWords; ++i) {
      Word value = in[i];
      for (Coordinate k = 1; k < width; ++k) {
        const Coordinate j = i + k / wordBits;
        const Word pair[2] = {at(j), at(j + 1)};
        value |= bitsFrom(pair, static_cast<unsigned int>(k % wordBits));
      }
      out[i] = value;
    }
  });
  return runs;
}

// The runs of `bits` (runsOf) for every run length of the ball's rows but 1,
// whose runs are the bits themselves.
std::map<Coordinate, BitPlanes> runsFor(const BitPlanes& bits, const BallRows& ball) {
  std::map<Coordinate, BitPlanes> runs;
  for (const auto& cells : ball) {
    if (cells.width > 1 && runs.count(cells.width) == 0) {
      runs.emplace(cells.width, runsOf(bits, cells.width));
    }
  }
  return runs;
}

const BitPlanes& runsOfWidth(const BitPlanes& bits, const std::map<Coordinate, BitPlanes>& runs,
                             Coordinate width) {
  return width == 1 ? bits : runs.at(width);
}

// ORs the bits of `row` into the plane from bit `first` on.
void depositRow(const Word* row, Coordinate rowWords, Word* plane, Coordinate planeWords,
                Coordinate first) {
  const Coordinate word = first / wordBits;
  const auto shift = static_cast<unsigned int>(first % wordBits);
  for (Coordinate w = 0; w < rowWords; ++w) {
    plane[word + w] |= row[w] << shift;
    if (shift != 0 && word + w + 1 < planeWords) {
      plane[word + w + 1] |= row[w] >> (wordBits - shift);
    }
  }
}

// Bit j of the result: whether voxel j of `count` (at most 64) holds 1, or
// where not `One`, whether it holds anything else.
template <bool One>
Word packOnes(const MaskPixel* voxels, Coordinate count) {
  std::array<std::uint8_t, wordBits> ones{};
  if (count == wordBits) {
    for (Coordinate j = 0; j < wordBits; ++j) {
      ones[j] = (voxels[j] == 1) == One;
    }
  } else {
    for (Coordinate j = 0; j < count; ++j) {
      ones[j] = (voxels[j] == 1) == One;
    }
  }
  Word packed = 0;
  for (Coordinate byte = 0; byte < wordBits; byte += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, ones.data() + byte, sizeof eight);
    packed |= gatherFlags(eight) << byte;
  }
  return packed;
}

// The voxels that hold 1 (or, where not `One`, the others), with 2 r0 zeros
// before and after each row: voxel (x, y, z) is plane z, row y, bit x + 2 r0.
// A cell of the dilation of any voxel the erosion reads then lands in its own
// row, so no read needs a mask.
template <bool One = true>
BitPlanes packOnesOf(const MaskPixel* input, const RasterGrid& g, Coordinate r0) {
  auto ones = newBitPlanes(g.nz, g.ny, g.nx + 4 * r0);
  forEachBlock(splitWork(g.nz), [&](Coordinate, Coordinate first, Coordinate end) {
    for (Coordinate z = first; z < end; ++z) {
      Word* plane = ones.plane(z);
      for (Coordinate y = 0; y < g.ny; ++y) {
        const MaskPixel* row = input + g.rowStart(y, z);
        for (Coordinate x = 0; x < g.nx; x += wordBits) {
          const Word packed = packOnes<One>(row + x, std::min(wordBits, g.nx - x));
          depositRow(&packed, 1, plane, ones.planeWords, y * ones.rowBits + 2 * r0 + x);
        }
      }
    }
  });
  return ones;
}

// The closing's dilation as bits: whether the ball around each voxel meets a
// 1, on the image widened by the kernel radius r on every side, which is all
// of the margin that the erosion of the image's own voxels reads. Voxel
// (x, y, z) is plane z + r2, row y + r1, bit x + r0. Beyond the image the
// margin holds no 1, so only cells that land in the image's rows count.
BitPlanes dilateOnes(const BitPlanes& ones, const RasterGrid& g, const BallRows& ball,
                     const MaskImage::SizeType& radius) {
  const auto r0 = static_cast<Coordinate>(radius[0]);
  const auto r1 = static_cast<Coordinate>(radius[1]);
  const auto r2 = static_cast<Coordinate>(radius[2]);
  auto hits = newBitPlanes(g.nz + 2 * r2, g.ny + 2 * r1, g.nx + 2 * r0);
  const Coordinate rowWords = wordsFor(hits.rowBits);
  const Word lastWord = lowBits(hits.rowBits - (rowWords - 1) * wordBits);
  const auto runs = runsFor(ones, ball);
  forEachBlock(splitWork(hits.planes), [&](Coordinate, Coordinate firstPlane, Coordinate endPlane) {
    std::vector<Word> row(static_cast<std::size_t>(rowWords));
    for (Coordinate p = firstPlane; p < endPlane; ++p) {
      Word* plane = hits.plane(p);
      for (Coordinate q = 0; q < hits.rows; ++q) {
        std::fill(row.begin(), row.end(), Word{0});
        for (const auto& cells : ball) {
          const Coordinate y = q - r1 + cells.dy;
          const Coordinate z = p - r2 + cells.dz;
          if (!g.holdsRow(y, z)) {
            continue;
          }
          // Bit i of the row is voxel x = i - r0, which reads the 1s at x + dx
          // for dx from lo on: the run from bit i + r0 + lo of the packed row.
          combineBits(row.data(), rowWords, runsOfWidth(ones, runs, cells.width).plane(z),
                      y * ones.rowBits + r0 + cells.lo, orWords);
        }
        // The last word read on into the next row.
        row[rowWords - 1] &= lastWord;
        depositRow(row.data(), rowWords, plane, hits.planeWords, q * hits.rowBits);
      }
    }
  });
  return hits;
}

// Sets the `count` (at most 64) voxels that `decided` has a bit for to the 0
// or 1 of `value`, eight at a time; the others keep theirs.
void setDecided(Word decided, Word value, MaskPixel* voxels, Coordinate count) {
  const Word all = lowBits(count);
  decided &= all;
  value &= all;
  // Every voxel decided, to one value (1 inside an object or a filled cavity,
  // 0 where the erosion takes all back): written at once.
  if (decided == all && (value == all || value == 0)) {
    std::fill(voxels, voxels + count, static_cast<MaskPixel>(value & 1));
    return;
  }
  for (Coordinate byte = 0; decided != 0; byte += 8, decided >>= 8, value >>= 8) {
    const auto some = static_cast<unsigned int>(decided & 0xff);
    if (some == 0) {
      continue;
    }
    MaskPixel* eight = voxels + byte;
    const Coordinate n = std::min<Coordinate>(8, count - byte);
    for (Coordinate i = 0; i < n; ++i) {
      if (((some >> i) & 1) != 0) {
        eight[i] = static_cast<MaskPixel>((value >> i) & 1);
      }
    }
  }
}

// The erosion of the dilated bits, cropped to the image, over `closed`, which
// holds the input's values or is filled with them here: a voxel the dilation
// made 1 stays 1 when every cell of its ball is 1 in the dilation, and becomes
// 0 otherwise; every other voxel keeps the input's value. Each voxel's result
// depends on its own value alone besides the bits, so `closed` may be the
// input.
void erodeHits(const BitPlanes& hits, const RasterGrid& g, const BallRows& ball,
               const MaskImage::SizeType& radius, const MaskPixel* input, MaskPixel* closed) {
  const auto r0 = static_cast<Coordinate>(radius[0]);
  const auto r1 = static_cast<Coordinate>(radius[1]);
  const auto r2 = static_cast<Coordinate>(radius[2]);
  const Coordinate words = wordsFor(g.nx);
  const Word lastWord = lowBits(g.nx - (words - 1) * wordBits);
  forEachBlock(splitWork(g.nz), [&](Coordinate, Coordinate first, Coordinate end) {
    std::vector<Word> hit(static_cast<std::size_t>(words));
    std::vector<Word> keep(static_cast<std::size_t>(words));
    for (Coordinate z = first; z < end; ++z) {
      for (Coordinate y = 0; y < g.ny; ++y) {
        MaskPixel* row = closed + g.rowStart(y, z);
        if (closed != input) {
          std::copy(input + g.rowStart(y, z), input + g.rowStart(y, z) + g.nx, row);
        }
        std::fill(hit.begin(), hit.end(), Word{0});
        combineBits(hit.data(), words, hits.plane(z + r2), (y + r1) * hits.rowBits + r0, orWords);
        hit[words - 1] &= lastWord;
        // A row the dilation did not reach has nothing for the erosion to take.
        if (std::all_of(hit.begin(), hit.end(), [](Word w) { return w == 0; })) {
          continue;
        }
        std::fill(keep.begin(), keep.end(), ~Word{0});
        // Cell by cell: runs of the whole planes (runsOf) would cost the
        // erosion about what they save, since it reads only the rows the
        // dilation reached.
        for (const auto& cells : ball) {
          const Word* plane = hits.plane(z + r2 + cells.dz);
          const Coordinate cellRow = (y + r1 + cells.dy) * hits.rowBits + r0;
          for (Coordinate dx = cells.lo; dx < cells.lo + cells.width; ++dx) {
            combineBits(keep.data(), words, plane, cellRow + dx, andWords);
          }
        }
        for (Coordinate w = 0; w < words; ++w) {
          setDecided(hit[w], keep[w], row + w * wordBits, std::min(wordBits, g.nx - w * wordBits));
        }
      }
    }
  });
}

// The opening's erosion as bits, laid out as packOnesOf lays them: the voxels
// that hold 1 (`ones`) whose ball meets no in-image voxel that holds anything
// else (`others`, the dilateOnes of those voxels). Outside the image nothing
// is another value, so it counts as 1.
BitPlanes keepUnmet(const BitPlanes& ones, const BitPlanes& others, const RasterGrid& g,
                    const MaskImage::SizeType& radius) {
  const auto r0 = static_cast<Coordinate>(radius[0]);
  const auto r1 = static_cast<Coordinate>(radius[1]);
  const auto r2 = static_cast<Coordinate>(radius[2]);
  auto kept = newBitPlanes(g.nz, g.ny, ones.rowBits);
  const Coordinate words = wordsFor(g.nx);
  const Word lastWord = lowBits(g.nx - (words - 1) * wordBits);
  forEachBlock(splitWork(g.nz), [&](Coordinate, Coordinate first, Coordinate end) {
    std::vector<Word> row(static_cast<std::size_t>(words));
    std::vector<Word> met(static_cast<std::size_t>(words));
    for (Coordinate z = first; z < end; ++z) {
      for (Coordinate y = 0; y < g.ny; ++y) {
        std::fill(row.begin(), row.end(), Word{0});
        std::fill(met.begin(), met.end(), Word{0});
        combineBits(row.data(), words, ones.plane(z), y * ones.rowBits + 2 * r0, orWords);
        combineBits(met.data(), words, others.plane(z + r2), (y + r1) * others.rowBits + r0,
                    orWords);
        for (Coordinate w = 0; w < words; ++w) {
          row[w] &= ~met[w];
        }
        row[words - 1] &= lastWord;
        depositRow(row.data(), words, kept.plane(z), kept.planeWords, y * kept.rowBits + 2 * r0);
      }
    }
  });
  return kept;
}

// The opening's dilation of its erosion (`hits`, the dilateOnes of it) into
// `opened`: a voxel the dilation reaches becomes 1, one that held 1 (`ones`)
// and is not reached becomes 0, every other keeps the input's value.
void writeOpened(const BitPlanes& hits, const BitPlanes& ones, const RasterGrid& g,
                 const MaskImage::SizeType& radius, const MaskPixel* input, MaskPixel* opened) {
  const auto r0 = static_cast<Coordinate>(radius[0]);
  const auto r1 = static_cast<Coordinate>(radius[1]);
  const auto r2 = static_cast<Coordinate>(radius[2]);
  const Coordinate words = wordsFor(g.nx);
  forEachBlock(splitWork(g.nz), [&](Coordinate, Coordinate first, Coordinate end) {
    std::vector<Word> hit(static_cast<std::size_t>(words));
    std::vector<Word> one(static_cast<std::size_t>(words));
    for (Coordinate z = first; z < end; ++z) {
      for (Coordinate y = 0; y < g.ny; ++y) {
        MaskPixel* row = opened + g.rowStart(y, z);
        std::copy(input + g.rowStart(y, z), input + g.rowStart(y, z) + g.nx, row);
        std::fill(hit.begin(), hit.end(), Word{0});
        std::fill(one.begin(), one.end(), Word{0});
        combineBits(hit.data(), words, hits.plane(z + r2), (y + r1) * hits.rowBits + r0, orWords);
        combineBits(one.data(), words, ones.plane(z), y * ones.rowBits + 2 * r0, orWords);
        for (Coordinate w = 0; w < words; ++w) {
          setDecided(hit[w] | one[w], hit[w], row + w * wordBits,
                     std::min(wordBits, g.nx - w * wordBits));
        }
      }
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

MaskImage::Pointer closeImage(MaskImage::Pointer image, double radius) {
  const auto radii = kernelRadius(image->GetSpacing(), radius);
  const auto margin = closingMargin(radii);
  const auto size = image->GetLargestPossibleRegion().GetSize();
  MaskImage::SizeType padded;
  for (unsigned int i = 0; i < Dimension; ++i) {
    // margin <= 2^60 + 1, so 2 * margin cannot wrap.
    padded[i] = size[i] > maxVoxels - 2 * margin ? 0 : size[i] + 2 * margin;
  }
  // Only r voxels of the margin are ever stored, but the closing is defined
  // on the padded image, and one that could not be addressed has no closing.
  if (!addressable(padded)) {
    rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, image->GetSpacing(),
                 "the padded image would be too large to address");
  }
  requireWholeBuffer(*image);

  const auto kernel = createBall(radii);
  const auto ball = ballRows(kernel);
  const RasterGrid g = rasterGridOf(*image);
  const MaskPixel* in = image->GetBufferPointer();

  // An image without voxels has nothing to close, and no row for a kernel.
  const bool empty = g.nx == 0 || g.ny == 0 || g.nz == 0;

  std::cout << "Dilating ... " << std::flush;
  const auto dilated =
      empty ? BitPlanes{}
            : dilateOnes(packOnesOf(in, g, static_cast<Coordinate>(radii[0])), g, ball, radii);
  std::cout << "done" << std::endl;

  std::cout << "Eroding ... " << std::flush;
  // The result starts at index 0 and keeps the physical position of every
  // voxel, as a crop of the padded image at the input's region would.
  MaskImage::PointType origin;
  image->TransformIndexToPhysicalPoint(image->GetLargestPossibleRegion().GetIndex(), origin);
  // A caller that handed over its only reference to the image and its own
  // buffer cannot see the input again, so the closing takes its place: no
  // fresh buffer to fault in, and no copy of the voxels the dilation did not
  // reach.
  const bool handedOver = isHandedOver(*image);
  MaskImage::Pointer closed = image;
  if (!handedOver) {
    closed = MaskImage::New();
    closed->SetSpacing(image->GetSpacing());
    closed->SetDirection(image->GetDirection());
    closed->SetRegions(MaskImage::RegionType(size));
    allocateOnHugePages(closed.GetPointer());
  } else {
    closed->SetRegions(MaskImage::RegionType(size));
  }
  closed->SetOrigin(origin);
  if (!empty) {
    erodeHits(dilated, g, ball, radii, in, closed->GetBufferPointer());
  }
  std::cout << "done" << std::endl;
  return closed;
}

MaskImage::Pointer openImage(MaskImage::Pointer image, double radius) {
  const auto radii = kernelRadius(image->GetSpacing(), radius);
  requireWholeBuffer(*image);
  const auto kernel = createBall(radii);
  const auto ball = ballRows(kernel);
  const RasterGrid g = rasterGridOf(*image);
  const MaskPixel* in = image->GetBufferPointer();
  auto opened = newImageLike<MaskImage>(image.GetPointer());
  const bool empty = g.nx == 0 || g.ny == 0 || g.nz == 0;
  const auto r0 = static_cast<Coordinate>(radii[0]);

  std::cout << "Eroding ... " << std::flush;
  const auto ones = empty ? BitPlanes{} : packOnesOf(in, g, r0);
  const auto kept =
      empty ? BitPlanes{}
            : keepUnmet(ones, dilateOnes(packOnesOf<false>(in, g, r0), g, ball, radii), g, radii);
  std::cout << "done" << std::endl;

  std::cout << "Dilating ... " << std::flush;
  if (!empty) {
    writeOpened(dilateOnes(kept, g, ball, radii), ones, g, radii, in, opened->GetBufferPointer());
  }
  std::cout << "done" << std::endl;
  return opened;
}
