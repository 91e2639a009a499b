#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <itkImageRegionConstIteratorWithIndex.h>

#include "CleanupSteps.h"
#include "IteratorCleanup.h"
#include "PlainOracles.h"
#include "SurfaceCleanup.h"
#include "TestImages.h"

using namespace plain;

namespace {

// Pairs of 26-neighbours inside the image whose values differ, each counted once.
std::size_t unequalPairs(const MaskImage* image) {
  PlainCleanupMask mask(image);
  std::size_t pairs = 0;
  for (long z = 0; z < mask.nz; ++z)
    for (long y = 0; y < mask.ny; ++y)
      for (long x = 0; x < mask.nx; ++x)
        for (long n = 14; n < 27; ++n) {
          const long qx = x + n % 3 - 1, qy = y + n / 3 % 3 - 1, qz = z + n / 9 - 1;
          pairs += mask.inside(qx, qy, qz) && mask.at(qx, qy, qz) != mask.at(x, y, z) ? 1 : 0;
        }
  return pairs;
}

// ---------------------------------------------------------------------------
// The tool's own functions, called the way the driver calls them.

std::string runCleanup(MaskImage* image) {
  testing::internal::CaptureStdout();
  BoundaryStack stack;
  MaskNeighborhoodIterator::RadiusType radius;
  radius.Fill(1);
  MaskNeighborhoodIterator it(radius, image, image->GetRequestedRegion());
  findBoundaryVoxels(it, stack);
  erodePimplesAndDimples(it, stack);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stack.empty());
  return console;
}

std::vector<MaskPixel> voxelsOf(const MaskImage* image) {
  const auto* buffer = image->GetBufferPointer();
  return {buffer, buffer + image->GetBufferedRegion().GetNumberOfPixels()};
}

// The voxels on the stack, bottom first, as indices of `image`. The one place
// that reads the stack's entries.
std::vector<itk::Index<3>> stackedVoxels(const BoundaryStack& stack, const MaskImage* image) {
  std::vector<itk::Index<3>> indices;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    indices.push_back(image->ComputeIndex(stack[i]));
  }
  return indices;
}

// The boundary voxels of the plain implementation, in the order it pushes them,
// as indices of `image`.
std::vector<itk::Index<3>> plainBoundary(const MaskImage* image) {
  PlainCleanupMask mask(image);
  const auto start = image->GetBufferedRegion().GetIndex();
  std::vector<itk::Index<3>> indices;
  for (const Voxel& v : plainBoundary(mask)) {
    indices.push_back(makeIndex(start[0] + v.x, start[1] + v.y, start[2] + v.z));
  }
  return indices;
}

// The first position at which two lists of voxels differ, or their common size.
std::size_t firstDifference(const std::vector<itk::Index<3>>& a,
                            const std::vector<itk::Index<3>>& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(mismatch.first - a.begin());
}

bool onOutermostLayer(const itk::Index<3>& index, const itk::Size<3>& size) {
  for (unsigned int axis = 0; axis < 3; ++axis) {
    if (index[axis] == 0 || index[axis] == static_cast<long>(size[axis]) - 1) {
      return true;
    }
  }
  return false;
}

MaskImage::Pointer makeSlab(const itk::Size<3>& size, long topLayer) {
  auto image = makeImage(size);
  for (long z = 0; z <= topLayer; ++z)
    for (long y = 0; y < static_cast<long>(size[1]); ++y)
      for (long x = 0; x < static_cast<long>(size[0]); ++x) {
        image->SetPixel(makeIndex(x, y, z), 1);
      }
  return image;
}

// A ball of object with a ragged shell, standing in for a real segmentation.
MaskImage::Pointer makeNoisySphere(long side, double radius, unsigned int seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  auto image = makeImage(makeSize(side, side, side));
  const double centre = 0.5 * static_cast<double>(side - 1);
  for (long z = 0; z < side; ++z)
    for (long y = 0; y < side; ++y)
      for (long x = 0; x < side; ++x) {
        const double dx = static_cast<double>(x) - centre;
        const double dy = static_cast<double>(y) - centre;
        const double dz = static_cast<double>(z) - centre;
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        const double objectChance = std::clamp((radius + 2.0 - d) / 4.0, 0.0, 1.0);
        image->SetPixel(makeIndex(x, y, z), uniform(engine) < objectChance ? 1 : 0);
      }
  return image;
}

// ---------------------------------------------------------------------------
// The stack on its own, with positions that images of 2^32 voxels or more
// would put on it: no test image is that large.

constexpr BoundaryPosition TwoTo32 = BoundaryPosition{1} << 32;

std::vector<BoundaryPosition> entriesOf(const BoundaryStack& stack) {
  std::vector<BoundaryPosition> entries;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    entries.push_back(stack[i]);
  }
  return entries;
}

struct StackCase {
  const char* name;
  std::vector<BoundaryPosition> pushed;
};

void PrintTo(const StackCase& c, std::ostream* out) {
  *out << c.name;
}

const std::vector<StackCase> StackCases = {
    {"Narrow", {0, 1, 7, TwoTo32 - 1, 12345}},
    {"WideFromTheStart", {TwoTo32, TwoTo32 + 5, 3 * TwoTo32 - 1, BoundaryPosition{1} << 62}},
    {"WideAfterNarrow", {TwoTo32 - 1, 0, 99, TwoTo32, 17, TwoTo32 + 17, 5 * TwoTo32}},
    {"SameLowHalves", {42, TwoTo32 + 42, 2 * TwoTo32 + 42, 42}},
};

class BoundaryStackOrder : public testing::TestWithParam<StackCase> {};

// Pushes one by one, then pops one by one: the clean-up's use of it.
TEST_P(BoundaryStackOrder, PopsInReverseOrderOfPushes) {
  const auto& pushed = GetParam().pushed;
  BoundaryStack stack;
  for (const BoundaryPosition position : pushed) {
    stack.push_back(position);
    EXPECT_EQ(stack.back(), position);
  }
  EXPECT_EQ(stack.size(), pushed.size());
  EXPECT_EQ(entriesOf(stack), pushed);
  for (auto expected = pushed.rbegin(); expected != pushed.rend(); ++expected) {
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.back(), *expected);
    stack.pop_back();
  }
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(stack.size(), 0u);
}

// Grown and written in parts by several threads, as the scan fills it, on top
// of what was pushed before, and then used as a stack.
TEST_P(BoundaryStackOrder, GrownAndWrittenInPartsByThreads) {
  const auto& pushed = GetParam().pushed;
  BoundaryStack stack;
  stack.push_back(3);
  stack.push_back(11);
  std::vector<BoundaryPosition> expected = {3, 11};
  constexpr std::size_t Parts = 4;
  std::vector<BoundaryPosition> written;
  for (std::size_t part = 0; part < Parts; ++part) {
    for (const BoundaryPosition position : pushed) {
      written.push_back(position + static_cast<BoundaryPosition>(part));
    }
  }
  expected.insert(expected.end(), written.begin(), written.end());
  stack.grow(written.size(), *std::max_element(written.begin(), written.end()));
  ASSERT_EQ(stack.size(), expected.size());
  std::vector<std::thread> threads;
  for (std::size_t part = 0; part < Parts; ++part) {
    threads.emplace_back([&, part] {
      const std::size_t first = 2 + part * pushed.size();
      for (std::size_t i = first; i < first + pushed.size(); ++i) {
        stack.set(i, written[i - 2]);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(entriesOf(stack), expected);

  stack.push_back(TwoTo32 + 1);
  stack.push_back(2);
  EXPECT_EQ(stack.back(), 2);
  stack.pop_back();
  EXPECT_EQ(stack.back(), TwoTo32 + 1);
  stack.pop_back();
  for (auto entry = expected.rbegin(); entry != expected.rend(); ++entry) {
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.back(), *entry);
    stack.pop_back();
  }
  EXPECT_TRUE(stack.empty());
}

INSTANTIATE_TEST_SUITE_P(Positions, BoundaryStackOrder, testing::ValuesIn(StackCases),
                         [](const testing::TestParamInfo<StackCase>& stackCase) {
                           return std::string(stackCase.param.name);
                         });

// A long run of pushes and pops at random, the positions on either side of
// 2^32, against a plain vector.
TEST(BoundaryStack, MatchesAVectorOverLongRandomUse) {
  std::mt19937_64 engine(2026);
  BoundaryStack stack;
  std::vector<BoundaryPosition> model;
  for (int step = 0; step < 200000; ++step) {
    // Narrow positions only for the first half; pushes outnumber pops, so the
    // stack spans many of its blocks.
    const bool wide = step >= 100000 && engine() % 4 == 0;
    if (model.empty() || engine() % 5 < 3) {
      const auto position =
          static_cast<BoundaryPosition>(engine() % (wide ? 8 * TwoTo32 : TwoTo32));
      stack.push_back(position);
      model.push_back(position);
    } else {
      ASSERT_EQ(stack.back(), model.back()) << "step " << step;
      stack.pop_back();
      model.pop_back();
    }
    ASSERT_EQ(stack.size(), model.size());
  }
  EXPECT_EQ(entriesOf(stack), model);
}

// Growing by positions that fit leaves the stack narrow; growing by one that
// does not widens every entry already on it.
TEST(BoundaryStack, GrowingPastTwoTo32KeepsEarlierEntries) {
  BoundaryStack stack;
  stack.push_back(TwoTo32 - 1);
  stack.grow(2, TwoTo32 - 2);
  stack.set(1, 0);
  stack.set(2, TwoTo32 - 2);
  stack.grow(2, TwoTo32);
  stack.set(3, TwoTo32);
  stack.set(4, 1);
  EXPECT_EQ(entriesOf(stack),
            (std::vector<BoundaryPosition>{TwoTo32 - 1, 0, TwoTo32 - 2, TwoTo32, 1}));
  stack = BoundaryStack();
  EXPECT_TRUE(stack.empty());
  stack.push_back(7);
  EXPECT_EQ(entriesOf(stack), std::vector<BoundaryPosition>{7});
}

// ---------------------------------------------------------------------------
// The removability rule on single blocks.

struct BlockCase {
  const char* name;
  std::vector<unsigned int> sameValued; // besides the centre
  BlockInside inside;
  bool removable;
  MaskPixel value = 1;
  MaskPixel other = 0;
};

VoxelBlock makeBlock(const BlockCase& c) {
  VoxelBlock block;
  block.fill(c.other);
  block[BlockCentre] = c.value;
  for (const unsigned int n : c.sameValued) {
    block[n] = c.value;
  }
  return block;
}

constexpr BlockInside withoutPositions(std::initializer_list<unsigned int> outside) {
  BlockInside inside = WholeBlockInside;
  for (const unsigned int n : outside) {
    inside &= ~(BlockInside{1} << n);
  }
  return inside;
}

// Positions 0 to 8 are the layer dz = -1.
const BlockInside LowZLayerOutside = withoutPositions({0, 1, 2, 3, 4, 5, 6, 7, 8});

const std::vector<BlockCase> BlockCases = {
    {"IsolatedVoxelHasNoCorner", {}, WholeBlockInside, false},
    {"EightCornersAreNinePositions", {0, 2, 6, 8, 18, 20, 24, 26}, WholeBlockInside, true},
    {"EightCornersAndAFaceAreTen", {0, 2, 6, 8, 18, 20, 24, 26, 4}, WholeBlockInside, false},
    {"EightCornersAndAnEdgeAreTen", {0, 2, 6, 8, 18, 20, 24, 26, 1}, WholeBlockInside, false},
    {"TouchingAtACorner", {26}, WholeBlockInside, true},
    {"TouchingAtAFace", {14}, WholeBlockInside, false},
    {"TouchingAtAnEdge", {17}, WholeBlockInside, false},
    {"EdgeBesideASameValuedCorner", {17, 26}, WholeBlockInside, true},
    {"EdgeAwayFromTheSameValuedCorner", {17, 20}, WholeBlockInside, false},
    {"FaceBesideASameValuedCorner", {14, 26}, WholeBlockInside, true},
    {"FaceAwayFromTheSameValuedCorner", {14, 0}, WholeBlockInside, false},
    {"SameValuedCornerOutsideTheImage", {26}, withoutPositions({26}), false},
    {"CornerOutsideFailsThoughAnotherIsInside", {0, 26}, withoutPositions({26}), false},
    {"CornerInsideWhileOthersAreOutside", {0}, withoutPositions({2, 6, 8, 18, 20, 24, 26}), true},
    {"StandingOnAFlatFace", {0, 1, 2, 3, 4, 5, 6, 7, 8}, WholeBlockInside, false},
    {"EightOfAFlatFaceAreStillLoose", {0, 1, 2, 3, 5, 6, 7, 8}, WholeBlockInside, true},
    // On the outermost layer the position outside reads the voxel's own value,
    // and the corners that could vouch for it are all outside.
    {"OutermostLayerVoxel", {4, 26}, LowZLayerOutside, false},
    {"LabelTwoAtACorner", {26}, WholeBlockInside, true, 2, 0},
    {"OtherLabelsCountAsDifferent", {26}, WholeBlockInside, true, 1, 2},
    {"BackgroundVoxelAtACorner", {26}, WholeBlockInside, true, 0, 1},
};

void PrintTo(const BlockCase& c, std::ostream* out) {
  *out << c.name;
}

class IsRemovable : public testing::TestWithParam<BlockCase> {};

TEST_P(IsRemovable, DecidesByCountAndCorners) {
  const BlockCase& c = GetParam();
  EXPECT_EQ(isRemovable(makeBlock(c), c.inside), c.removable);
}

INSTANTIATE_TEST_SUITE_P(Blocks, IsRemovable, testing::ValuesIn(BlockCases),
                         [](const testing::TestParamInfo<BlockCase>& blockCase) {
                           return std::string(blockCase.param.name);
                         });

// ---------------------------------------------------------------------------
// Whole clean-ups of small masks with known outcomes.

struct CleanupCase {
  const char* name;
  MaskImage::Pointer (*make)();
  unsigned long boundary, examined, changed;
  std::vector<itk::Index<3>> flipped;
};

MaskImage::Pointer filledImage(const itk::Size<3>& size, MaskPixel value) {
  return makeImage<MaskImage>(size, {}, 1, value);
}

const std::vector<CleanupCase> CleanupCases = {
    {"UniformBackground", [] { return filledImage(makeSize(5, 5, 5), 0); }, 0, 0, 0, {}},
    {"UniformObject", [] { return filledImage(makeSize(5, 5, 5), 1); }, 0, 0, 0, {}},
    {"UniformOtherLabel", [] { return filledImage(makeSize(4, 5, 6), 7); }, 0, 0, 0, {}},
    {"SingleObjectVoxel",
     [] { return makeImage(makeSize(5, 5, 5), {makeIndex(2, 2, 2)}); },
     27,
     27,
     0,
     {}},
    {"CornerPairLaterOneFlips",
     [] {
       return makeImage(makeSize(6, 6, 6), {makeIndex(2, 2, 2), makeIndex(3, 3, 3)});
     },
     46,
     47,
     1,
     {makeIndex(3, 3, 3)}},
    {"BackgroundCornerPairLaterOneFills",
     [] {
       return makeImage<MaskImage>(makeSize(6, 6, 6), {makeIndex(2, 2, 2), makeIndex(3, 3, 3)}, 0,
                                   1);
     },
     46,
     47,
     1,
     {makeIndex(3, 3, 3)}},
    {"FacePairStays",
     [] {
       return makeImage(makeSize(6, 6, 6), {makeIndex(2, 2, 2), makeIndex(3, 2, 2)});
     },
     36,
     36,
     0,
     {}},
    {"EdgePairStays",
     [] {
       return makeImage(makeSize(6, 6, 6), {makeIndex(2, 2, 2), makeIndex(3, 3, 2)});
     },
     42,
     42,
     0,
     {}},
    {"VoxelOnAFlatFaceStays",
     [] {
       auto image = makeSlab(makeSize(7, 7, 7), 2);
       image->SetPixel(makeIndex(3, 3, 3), 1);
       return image;
     },
     107,
     107,
     0,
     {}},
    {"PitInAFlatFaceStays",
     [] {
       auto image = makeSlab(makeSize(7, 7, 7), 3);
       image->SetPixel(makeIndex(3, 3, 3), 0);
       return image;
     },
     107,
     107,
     0,
     {}},
    {"EnclosedBackgroundVoxelStays",
     [] { return makeImage<MaskImage>(makeSize(5, 5, 5), {makeIndex(2, 2, 2)}, 0, 1); },
     27,
     27,
     0,
     {}},
    {"DiagonalChainKeepsOnlyItsFirstVoxel",
     [] {
       return makeImage(makeSize(6, 6, 6), {makeIndex(1, 1, 1), makeIndex(2, 2, 2),
                                            makeIndex(3, 3, 3), makeIndex(4, 4, 4)});
     },
     84,
     87,
     3,
     {makeIndex(2, 2, 2), makeIndex(3, 3, 3), makeIndex(4, 4, 4)}},
    // The later voxel in raster order lies on the outermost layer, so the
    // earlier one flips instead.
    {"CornerPairOnTheOutermostLayer",
     [] {
       return makeImage(makeSize(5, 5, 5), {makeIndex(1, 1, 3), makeIndex(2, 2, 4)});
     },
     37,
     38,
     1,
     {makeIndex(1, 1, 3)}},
    {"LabelTwoCornerPairKeepsOneTwo",
     [] {
       return makeImage(makeSize(6, 6, 6), {makeIndex(2, 2, 2), makeIndex(3, 3, 3)}, 2);
     },
     46,
     47,
     1,
     {makeIndex(3, 3, 3)}},
};

void PrintTo(const CleanupCase& c, std::ostream* out) {
  *out << c.name;
}

class CleanupOfSmallMask : public testing::TestWithParam<CleanupCase> {};

TEST_P(CleanupOfSmallMask, FlipsExactlyTheLooseVoxels) {
  const CleanupCase& c = GetParam();
  const auto input = c.make();
  auto expected = copyImage(input.GetPointer());
  for (const auto& index : c.flipped) {
    expected->SetPixel(index, expected->GetPixel(index) == 0 ? 1 : 0);
  }
  auto image = copyImage(input.GetPointer());
  const CleanupCounts counts = parseCleanupCounts(runCleanup(image));
  EXPECT_EQ(counts.boundary, c.boundary);
  EXPECT_EQ(counts.examined, c.examined);
  EXPECT_EQ(counts.changed, c.changed);
  EXPECT_EQ(counts.stackLeft, 0u);
  EXPECT_FALSE(counts.stopped);
  EXPECT_TRUE(sameVoxels(image.GetPointer(), expected.GetPointer()));
}

// What cleanSurface returns is what its console lines show, and what the
// case expects.
TEST_P(CleanupOfSmallMask, ReportsTheCountsItsConsoleShows) {
  const CleanupCase& c = GetParam();
  auto image = c.make();
  testing::internal::CaptureStdout();
  const CleanupReport report = cleanSurface(image);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countsOf(report), parseCleanupCounts(console));
  EXPECT_EQ(report.boundaryVoxels, c.boundary);
  EXPECT_EQ(report.examined, c.examined);
  EXPECT_EQ(report.changed, c.changed);
  EXPECT_FALSE(report.stopped);
}

INSTANTIATE_TEST_SUITE_P(Masks, CleanupOfSmallMask, testing::ValuesIn(CleanupCases),
                         [](const testing::TestParamInfo<CleanupCase>& cleanupCase) {
                           return std::string(cleanupCase.param.name);
                         });

TEST(CleanupConsole, UniformImageWritesOnlyTheFinalLine) {
  auto image = filledImage(makeSize(3, 4, 5), 0);
  EXPECT_EQ(runCleanup(image), "Finding all boundary voxels ... 0 voxels\n"
                               "Eroding pimples and dimples ... \n"
                               "\r\tExamined 0, changed 0 (stack size 0)        \n");
}

// Six voxels on a space diagonal: 122 boundary voxels; 13 of them follow the
// last chain voxel in raster order, then the chain flips from its end, each
// flip pushing only its predecessor, and the first voxel stays.
TEST(CleanupConsole, WholeRunOfADiagonalChain) {
  auto image = makeImage(makeSize(8, 8, 8));
  for (long k = 1; k <= 6; ++k) {
    image->SetPixel(makeIndex(k, k, k), 1);
  }
  EXPECT_EQ(runCleanup(image), "Finding all boundary voxels ... 122 voxels\n"
                               "Eroding pimples and dimples ... \n"
                               "\r\tExamined 100, changed 5 (stack size 27)        "
                               "\r\tExamined 127, changed 5 (stack size 0)        \n");
  EXPECT_EQ(countValue(image.GetPointer(), MaskPixel{1}), 1u);
  EXPECT_EQ(image->GetPixel(makeIndex(1, 1, 1)), 1);
}

// The two faces of a slab make 200 boundary voxels, none of them loose: the
// stack empties at the second progress line, which is then written again.
TEST(CleanupConsole, StackEmptyingAtAHundredWritesTheLineTwice) {
  auto image = makeSlab(makeSize(10, 10, 6), 2);
  const auto input = copyImage(image.GetPointer());
  EXPECT_EQ(runCleanup(image), "Finding all boundary voxels ... 200 voxels\n"
                               "Eroding pimples and dimples ... \n"
                               "\r\tExamined 100, changed 0 (stack size 100)        "
                               "\r\tExamined 200, changed 0 (stack size 0)        "
                               "\r\tExamined 200, changed 0 (stack size 0)        \n");
  EXPECT_TRUE(sameVoxels(image.GetPointer(), input.GetPointer()));
}

TEST(FindBoundaryVoxels, PushesInRasterOrderAndLeavesTheImage) {
  const auto input = makeRandomImage(makeSize(7, 9, 11), 5, {0, 1}, 0.3);
  auto image = copyImage(input.GetPointer());
  const auto expected = plainBoundary(input);

  testing::internal::CaptureStdout();
  BoundaryStack stack;
  MaskNeighborhoodIterator::RadiusType radius;
  radius.Fill(1);
  MaskNeighborhoodIterator it(radius, image, image->GetRequestedRegion());
  findBoundaryVoxels(it, stack);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Finding all boundary voxels ... " + std::to_string(expected.size()) + " voxels\n");

  EXPECT_TRUE(stackedVoxels(stack, image) == expected);
  EXPECT_TRUE(sameVoxels(image.GetPointer(), input.GetPointer()));
}

// ---------------------------------------------------------------------------
// The tool's raw-buffer clean-up and the iterator walk it replaced against the
// plain implementation. Each must push the same voxels in the same order,
// report the same counts and leave the same mask.

using CleanupStep = void (*)(MaskNeighborhoodIterator&, BoundaryStack&);

struct CleanupPath {
  const char* name;
  CleanupStep scan;
  CleanupStep cleanup;
};

const CleanupPath RawBufferPath = {"raw buffer", findBoundaryVoxels, erodePimplesAndDimples};
const CleanupPath IteratorPath = {"iterator", iteratorCleanup::findBoundaryVoxels,
                                  iteratorCleanup::erodePimplesAndDimples};

struct StepsOutcome {
  std::vector<itk::Index<3>> found;
  std::string console;
  bool stackLeftEmpty = false;
  std::vector<MaskPixel> voxels;
};

// Runs one path's scan and clean-up on a copy of `input`.
StepsOutcome runSteps(const MaskImage* input, const CleanupPath& path) {
  auto image = copyImage(input);
  MaskNeighborhoodIterator::RadiusType radius;
  radius.Fill(1);
  MaskNeighborhoodIterator it(radius, image, image->GetRequestedRegion());
  StepsOutcome outcome;
  BoundaryStack stack;
  testing::internal::CaptureStdout();
  path.scan(it, stack);
  outcome.found = stackedVoxels(stack, image);
  path.cleanup(it, stack);
  outcome.console = testing::internal::GetCapturedStdout();
  outcome.stackLeftEmpty = stack.empty();
  outcome.voxels = voxelsOf(image);
  return outcome;
}

void expectFoundVoxels(const std::vector<itk::Index<3>>& actual,
                       const std::vector<itk::Index<3>>& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_EQ(firstDifference(actual, expected), std::min(actual.size(), expected.size()));
}

void expectBothPathsMatchThePlainImplementation(const MaskImage* input) {
  const PlainCleanupRun expected = plainCleanup(input);
  const auto boundary = plainBoundary(input);
  for (const CleanupPath& path : {RawBufferPath, IteratorPath}) {
    SCOPED_TRACE(path.name);
    const StepsOutcome actual = runSteps(input, path);
    expectFoundVoxels(actual.found, boundary);
    EXPECT_EQ(parseCleanupCounts(actual.console), expected.counts);
    EXPECT_TRUE(actual.stackLeftEmpty);
    EXPECT_TRUE(actual.voxels == expected.values);
  }
}

struct CleanupRow {
  std::string name;
  std::function<MaskImage::Pointer()> make;
  itk::ThreadIdType threads; // 0: the toolkit's default
};

void PrintTo(const CleanupRow& row, std::ostream* out) {
  *out << row.name;
}

std::string sizeName(const itk::Size<3>& size) {
  return std::to_string(size[0]) + "x" + std::to_string(size[1]) + "x" + std::to_string(size[2]);
}

std::string labelsName(const std::vector<MaskPixel>& labels) {
  std::string name = "Labels";
  for (const MaskPixel label : labels) {
    name += std::to_string(label);
  }
  return name;
}

std::string threadsName(itk::ThreadIdType threads) {
  return threads == 0 ? "" : "_Threads" + std::to_string(threads);
}

// Random masks: every size with every label set, object fraction and number
// of threads.
void addRandomRows(std::vector<CleanupRow>& rows, unsigned int& seed,
                   const std::vector<itk::Size<3>>& sizes,
                   const std::vector<std::vector<MaskPixel>>& labelSets,
                   const std::vector<double>& fractions,
                   const std::vector<itk::ThreadIdType>& threadCounts = {0}) {
  for (const auto& size : sizes) {
    for (const auto& labels : labelSets) {
      for (const double fraction : fractions) {
        for (const itk::ThreadIdType threads : threadCounts) {
          const unsigned int s = seed++;
          rows.push_back({sizeName(size) + "_" + labelsName(labels) + "_Object" +
                              std::to_string(std::lround(100 * fraction)) + threadsName(threads) +
                              "_Seed" + std::to_string(s),
                          [=] { return makeRandomImage(size, s, labels, fraction); }, threads});
        }
      }
    }
  }
}

// A noisy sphere with a sprinkling of a third label in its shell.
MaskImage::Pointer makeSphereWithTwos(long side, double radius, unsigned int seed) {
  auto sphere = makeNoisySphere(side, radius, seed);
  const auto labels = makeRandomImage(makeSize(side, side, side), seed + 1, {0, 2}, 0.02);
  MaskPixel* buffer = sphere->GetBufferPointer();
  const MaskPixel* extra = labels->GetBufferPointer();
  for (std::size_t i = 0; i < sphere->GetBufferedRegion().GetNumberOfPixels(); ++i) {
    buffer[i] = std::max(buffer[i], extra[i]);
  }
  return sphere;
}

std::vector<CleanupRow> makeCleanupRows() {
  std::vector<CleanupRow> rows;
  unsigned int seed = 100;
  const std::vector<MaskPixel> binary = {0, 1};
  // The whole range of object fractions.
  addRandomRows(rows, seed,
                {makeSize(7, 9, 11), makeSize(20, 20, 20), makeSize(3, 4, 5), makeSize(16, 5, 9)},
                {binary}, {0.05, 0.2, 0.5, 0.8, 0.95});
  // Other labels, and object values other than 1: these masks may reach the
  // flip limit.
  addRandomRows(rows, seed, {makeSize(10, 10, 10), makeSize(7, 9, 11)},
                {{0, 1, 2}, {0, 2}, {0, 1, 5}, {3, 7}}, {0.5});
  // Thin images have no voxel whose block lies wholly inside, odd sizes leave
  // uneven slabs, and rows of 130 and 260 voxels end within the scan's words
  // of 64 marks.
  addRandomRows(rows, seed,
                {makeSize(1, 1, 1), makeSize(1, 5, 7), makeSize(2, 2, 2), makeSize(3, 17, 4),
                 makeSize(7, 1, 9), makeSize(5, 6, 1), makeSize(3, 3, 3), makeSize(4, 3, 40),
                 makeSize(20, 20, 20), makeSize(33, 31, 29), makeSize(130, 4, 5),
                 makeSize(260, 3, 3)},
                {{0, 1, 2}, binary}, {0.1, 0.5, 0.9});
  addRandomRows(rows, seed,
                {makeSize(1, 12, 12), makeSize(12, 1, 12), makeSize(12, 12, 1), makeSize(2, 12, 12),
                 makeSize(12, 2, 12), makeSize(12, 12, 2)},
                {binary}, {0.5});
  // However many threads share the scan, the slabs join in raster order.
  const std::vector<itk::ThreadIdType> threadCounts = {1, 2, 3, 5, 16};
  addRandomRows(rows, seed, {makeSize(33, 31, 29)}, {{0, 1, 2}}, {0.5}, threadCounts);
  addRandomRows(rows, seed, {makeSize(20, 20, 3)}, {binary}, {0.3}, threadCounts);
  // Labels on both sides of 2^15, where a signed reading of the values orders
  // them differently.
  addRandomRows(rows, seed, {makeSize(9, 8, 7), makeSize(1, 6, 5)},
                {{0, 32768}, {1, 32767, 32768, 65535}}, {0.5});
  rows.push_back({"NoisySphere48", [] { return makeNoisySphere(48, 16.0, 7); }, 0});
  rows.push_back({"NoisySphere41WithTwos", [] { return makeSphereWithTwos(41, 14.0, 11); }, 0});
  for (const itk::ThreadIdType threads : threadCounts) {
    rows.push_back({"NoisySphere37" + threadsName(threads),
                    [] { return makeNoisySphere(37, 12.0, 92); }, threads});
  }
  return rows;
}

class CleanupTable : public testing::TestWithParam<CleanupRow> {};

TEST_P(CleanupTable, BothPathsMatchThePlainImplementation) {
  const ThreadCount threads(GetParam().threads);
  expectBothPathsMatchThePlainImplementation(GetParam().make());
}

INSTANTIATE_TEST_SUITE_P(Masks, CleanupTable, testing::ValuesIn(makeCleanupRows()),
                         [](const testing::TestParamInfo<CleanupRow>& row) {
                           return row.param.name;
                         });

// The table's masks hold the share of object they ask for, whatever the labels.
TEST(CleanupTable, RandomMasksHoldTheAskedShareOfObject) {
  for (const double fraction : {0.1, 0.5, 0.9}) {
    SCOPED_TRACE(fraction);
    const auto mask = makeRandomImage(makeSize(20, 20, 20), 1, {0, 1, 2}, fraction);
    const double voxels = 8000;
    EXPECT_NEAR(static_cast<double>(countValue(mask.GetPointer(), MaskPixel{0})) / voxels,
                1 - fraction, 0.02);
    EXPECT_NEAR(static_cast<double>(countValue(mask.GetPointer(), MaskPixel{1})) / voxels,
                fraction / 2, 0.02);
  }
}

// Indices on the stack are image indices, not buffer positions.
TEST(CleanupPaths, RegionThatDoesNotStartAtZero) {
  const auto base = makeRandomImage(makeSize(9, 8, 7), 77, {0, 1}, 0.4);
  MaskImage::RegionType region(makeIndex(-3, 4, 7), makeSize(9, 8, 7));
  auto input = MaskImage::New();
  input->SetRegions(region);
  input->Allocate();
  std::copy(base->GetBufferPointer(), base->GetBufferPointer() + region.GetNumberOfPixels(),
            input->GetBufferPointer());
  ASSERT_FALSE(plainBoundary(input).empty());
  expectBothPathsMatchThePlainImplementation(input);
}

// The raw-buffer steps refuse an iterator that walks only part of the buffer,
// and an image whose buffer holds only part of it, and leave the mask alone.
TEST(CleanupPaths, RefuseToWalkPartOfTheImage) {
  const auto input = makeRandomImage(makeSize(12, 11, 10), 78, {0, 1}, 0.5);
  MaskNeighborhoodIterator::RadiusType radius;
  radius.Fill(1);
  for (const bool partOfTheBuffer : {true, false}) {
    SCOPED_TRACE(partOfTheBuffer ? "iterator over part of the buffer" : "buffer of part");
    auto image = copyImage(input.GetPointer());
    const MaskImage::RegionType part(makeIndex(0, 2, 0), makeSize(12, 9, 7));
    if (!partOfTheBuffer) {
      image->SetBufferedRegion(part);
    }
    MaskNeighborhoodIterator it(radius, image, part);
    BoundaryStack stack;
    EXPECT_THROW(findBoundaryVoxels(it, stack), itk::ExceptionObject);
    stack.push_back(image->ComputeOffset(makeIndex(3, 4, 5)));
    EXPECT_THROW(erodePimplesAndDimples(it, stack), itk::ExceptionObject);
    image->SetBufferedRegion(input->GetBufferedRegion());
    EXPECT_TRUE(sameVoxels(image.GetPointer(), input.GetPointer()));
  }
}

// The clean-up asks for its stack's memory before the stack takes it: for the
// scan's voxels once they are counted, then before any flip that could push
// the stack past what it was granted; a refusal ends the clean-up, and the
// asking changes nothing in what it does.
TEST(CleanupStackRoom, AskedBeforeTheStackGrowsPastItsGrant) {
  const auto input = makeRandomImage(makeSize(12, 11, 10), 3, {0, 1}, 0.3);
  auto expected = copyImage(input.GetPointer());
  const CleanupCounts counts = parseCleanupCounts(runCleanup(expected));
  ASSERT_GT(counts.changed, 0u);

  auto image = copyImage(input.GetPointer());
  std::vector<std::pair<std::size_t, std::size_t>> asked;
  testing::internal::CaptureStdout();
  cleanSurface(image, [&](std::size_t held, std::size_t needed) {
    asked.emplace_back(held, needed);
    return needed;
  });
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sameVoxels(image.GetPointer(), expected.GetPointer()));
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_pair(std::size_t{0}, std::size_t{counts.boundary}));
  for (std::size_t i = 1; i < asked.size(); ++i) {
    // One flip pushes at most the 8 other voxels of its block that shared its value.
    EXPECT_EQ(asked[i].second, asked[i].first + 8) << i;
    EXPECT_GT(asked[i].second, asked[i - 1].second) << i;
  }

  image = copyImage(input.GetPointer());
  testing::internal::CaptureStdout();
  EXPECT_THROW(cleanSurface(image,
                            [calls = 0](std::size_t, std::size_t needed) mutable -> std::size_t {
                              if (++calls > 1) {
                                throw itk::ExceptionObject(__FILE__, __LINE__, "no room");
                              }
                              return needed;
                            }),
               itk::ExceptionObject);
  testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Properties of every clean-up.

TEST(CleanupProperties, OutermostLayerNeverChanges) {
  const auto size = makeSize(9, 8, 7);
  for (unsigned int seed = 0; seed < 10; ++seed) {
    const auto input = makeRandomImage(size, seed, {0, 1}, 0.1 * (seed + 1) - 0.05);
    auto image = copyImage(input.GetPointer());
    runCleanup(image);
    itk::ImageRegionConstIteratorWithIndex<MaskImage> original(input, input->GetBufferedRegion());
    for (; !original.IsAtEnd(); ++original) {
      if (onOutermostLayer(original.GetIndex(), size)) {
        ASSERT_EQ(image->GetPixel(original.GetIndex()), original.Get())
            << original.GetIndex() << " seed " << seed;
      }
    }
  }
}

TEST(CleanupProperties, ThinImagesStayAsTheyAre) {
  const std::vector<itk::Size<3>> sizes = {
      makeSize(1, 12, 12), makeSize(12, 1, 12), makeSize(12, 12, 1), makeSize(2, 12, 12),
      makeSize(12, 2, 12), makeSize(12, 12, 2), makeSize(1, 1, 1),   makeSize(2, 2, 2)};
  unsigned int seed = 40;
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size);
    const auto input = makeRandomImage(size, seed++, {0, 1}, 0.5);
    auto image = copyImage(input.GetPointer());
    const CleanupCounts counts = parseCleanupCounts(runCleanup(image));
    EXPECT_TRUE(sameVoxels(image.GetPointer(), input.GetPointer()));
    EXPECT_EQ(counts.changed, 0u);
  }
}

TEST(CleanupProperties, NoisySphereLosesItsRaggedShell) {
  auto image = makeNoisySphere(48, 16.0, 7);
  EXPECT_GT(parseCleanupCounts(runCleanup(image)).changed, 100u);
}

// ---------------------------------------------------------------------------
// The flip limit.

// A 10 x 10 x 10 mask of 0s and 2s that keeps flipping without the limit
// (found by trying seeds; most such masks do settle).
MaskImage::Pointer makeOscillatingMask() {
  return makeRandomImage(makeSize(10, 10, 10), 335, {0, 2}, 0.6);
}

TEST(FlipLimit, StopsAMaskThatNeverSettles) {
  const auto input = makeOscillatingMask();
  auto image = copyImage(input.GetPointer());
  const std::string console = runCleanup(image);
  const CleanupCounts counts = parseCleanupCounts(console);
  EXPECT_TRUE(counts.stopped);
  EXPECT_EQ(counts.changed, 2 * counts.boundary + 1);
  // The limit, not an empty stack, ended the run.
  EXPECT_GT(counts.stackLeft, 0u);

  // The last progress line still ends in a newline, and the notice follows it.
  const std::string notice =
      "Stopped after " + std::to_string(counts.changed) + " changes: " + StopText + "\n";
  ASSERT_GE(console.size(), notice.size());
  EXPECT_EQ(console.substr(console.size() - notice.size()), notice);
  const std::string lastLine = "\r\tExamined " + std::to_string(counts.examined) + ", changed " +
                               std::to_string(counts.changed) + " (stack size " +
                               std::to_string(counts.stackLeft) + ")        \n";
  EXPECT_EQ(console.substr(console.size() - notice.size() - lastLine.size(), lastLine.size()),
            lastLine);

  const PlainCleanupRun expected = plainCleanup(input);
  EXPECT_EQ(counts, expected.counts);
  EXPECT_TRUE(voxelsOf(image) == expected.values);
}

// What the limit stopped had not settled: a second clean-up of the result
// finds loose voxels again.
TEST(FlipLimit, StoppedMaskHasNotSettled) {
  auto image = makeOscillatingMask();
  ASSERT_TRUE(parseCleanupCounts(runCleanup(image)).stopped);
  EXPECT_GT(parseCleanupCounts(runCleanup(image)).changed, 0u);
}

TEST(FlipLimit, TheReportSaysTheLimitStoppedThePass) {
  auto image = makeOscillatingMask();
  testing::internal::CaptureStdout();
  const CleanupReport report = cleanSurface(image);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(report.changed, flipLimit(report.boundaryVoxels) + 1);
  // The entries the stopped pass dropped are shown, not reported.
  CleanupCounts shown = parseCleanupCounts(console);
  EXPECT_GT(shown.stackLeft, 0u);
  shown.stackLeft = 0;
  EXPECT_EQ(countsOf(report), shown);
}

// For 0/1 masks every flip removes at least 10 unequal neighbour pairs, so
// the flips stay within a tenth of those pairs and below the limit; the tool
// then matches an unlimited run exactly.
TEST(FlipLimit, NeverReachedByBinaryMasks) {
  const std::vector<itk::Size<3>> sizes = {makeSize(6, 6, 6), makeSize(7, 9, 11),
                                           makeSize(12, 12, 12), makeSize(20, 8, 5)};
  unsigned int seed = 1000;
  std::size_t mostFlipsPerBoundaryVoxel = 0; // in thousandths
  for (int round = 0; round < 25; ++round) {
    for (const auto& size : sizes) {
      const double fraction = 0.04 * (round + 0.5);
      const auto input = makeRandomImage(size, seed++, {0, 1}, fraction);
      const PlainCleanupRun unlimited = plainCleanup(input, false);
      const CleanupCounts& expected = unlimited.counts;
      SCOPED_TRACE(testing::Message() << size << " fraction " << fraction << " seed " << seed - 1);
      EXPECT_LE(10 * std::size_t{expected.changed}, unequalPairs(input));
      EXPECT_LE(10 * std::size_t{expected.changed}, 13 * expected.boundary);
      EXPECT_LE(expected.changed, 2 * expected.boundary);
      if (expected.boundary > 0) {
        mostFlipsPerBoundaryVoxel = std::max(
            mostFlipsPerBoundaryVoxel, 1000 * std::size_t{expected.changed} / expected.boundary);
      }
      auto image = copyImage(input.GetPointer());
      EXPECT_EQ(parseCleanupCounts(runCleanup(image)), expected);
      EXPECT_TRUE(voxelsOf(image) == unlimited.values);
    }
  }
  EXPECT_LE(mostFlipsPerBoundaryVoxel, 1300u);
}

} // namespace
