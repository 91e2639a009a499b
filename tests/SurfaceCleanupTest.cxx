#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkMultiThreaderBase.h>

#include "References.h"
#include "SurfaceCleanup.h"
#include "TestImages.h"

using namespace reference;

namespace {

// Pairs of 26-neighbours inside the image whose values differ, each counted once.
std::size_t unequalPairs(const MaskImage* image) {
  ReferenceMask mask(image);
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

struct Counts {
  unsigned long boundary = 0, examined = 0, changed = 0, stackSize = 0;
};

// The boundary count and the last progress line of a run's console text.
Counts parseCounts(const std::string& console) {
  Counts counts;
  EXPECT_EQ(
      std::sscanf(console.c_str(), "Finding all boundary voxels ... %lu voxels", &counts.boundary),
      1);
  const auto last = console.rfind("\r\tExamined ");
  EXPECT_NE(last, std::string::npos);
  EXPECT_EQ(std::sscanf(console.c_str() + last, "\r\tExamined %lu, changed %lu (stack size %lu)",
                        &counts.examined, &counts.changed, &counts.stackSize),
            3);
  return counts;
}

std::vector<MaskPixel> voxelsOf(const MaskImage* image) {
  const auto* buffer = image->GetBufferPointer();
  return {buffer, buffer + image->GetBufferedRegion().GetNumberOfPixels()};
}

// Runs the tool's clean-up and the reference on copies of `input` and expects
// the same cleaned mask and the same console text.
void expectSameAsReference(const MaskImage* input, std::optional<std::size_t> maxFlips = {}) {
  const ReferenceRun expected = referenceCleanup(input, maxFlips);
  auto image = copyImage(input);
  const std::string console = runCleanup(image);
  EXPECT_EQ(console, expected.console);
  EXPECT_TRUE(voxelsOf(image) == expected.values);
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
  const std::string console = runCleanup(image);
  const Counts counts = parseCounts(console);
  EXPECT_EQ(counts.boundary, c.boundary);
  EXPECT_EQ(counts.examined, c.examined);
  EXPECT_EQ(counts.changed, c.changed);
  EXPECT_EQ(counts.stackSize, 0u);
  EXPECT_TRUE(sameVoxels(image.GetPointer(), expected.GetPointer()));
  EXPECT_EQ(console, referenceCleanup(input).console);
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
  ReferenceMask mask(input);
  const std::vector<Voxel> expected = referenceBoundary(mask);

  testing::internal::CaptureStdout();
  BoundaryStack stack;
  MaskNeighborhoodIterator::RadiusType radius;
  radius.Fill(1);
  MaskNeighborhoodIterator it(radius, image, image->GetRequestedRegion());
  findBoundaryVoxels(it, stack);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Finding all boundary voxels ... " + std::to_string(expected.size()) + " voxels\n");

  ASSERT_EQ(stack.size(), expected.size());
  for (std::size_t i = 0; i < stack.size(); ++i) {
    EXPECT_EQ(stack[i],
              image->ComputeOffset(makeIndex(expected[i].x, expected[i].y, expected[i].z)))
        << i;
  }
  EXPECT_TRUE(sameVoxels(image.GetPointer(), input.GetPointer()));
}

// ---------------------------------------------------------------------------
// Against the reference on larger masks.

TEST(CleanupAgainstReference, RandomBinaryMasks) {
  const std::vector<itk::Size<3>> sizes = {makeSize(7, 9, 11), makeSize(20, 20, 20),
                                           makeSize(3, 4, 5), makeSize(16, 5, 9)};
  const std::vector<double> fractions = {0.05, 0.2, 0.5, 0.8, 0.95};
  unsigned int seed = 100;
  for (const auto& size : sizes) {
    for (const double fraction : fractions) {
      SCOPED_TRACE(testing::Message() << size << " fraction " << fraction << " seed " << seed);
      expectSameAsReference(makeRandomImage(size, seed++, {0, 1}, fraction));
    }
  }
}

TEST(CleanupAgainstReference, NoisySphere) {
  const auto input = makeNoisySphere(48, 16.0, 7);
  const ReferenceRun expected = referenceCleanup(input);
  EXPECT_GT(expected.changed, 100u); // the shell really is ragged
  expectSameAsReference(input);
}

// Masks with other values may not settle; both stop at the same flip.
TEST(CleanupAgainstReference, RandomLabelMasksWithTheFlipLimit) {
  const std::vector<std::vector<MaskPixel>> labelSets = {{0, 1, 2}, {0, 2}, {0, 1, 5}, {3, 7}};
  unsigned int seed = 300;
  for (const auto& labels : labelSets) {
    for (const auto& size : {makeSize(10, 10, 10), makeSize(7, 9, 11)}) {
      const auto input = makeRandomImage(size, seed++, labels, 0.5);
      ReferenceMask mask(input);
      const std::size_t boundary = referenceBoundary(mask).size();
      SCOPED_TRACE(testing::Message() << size << " seed " << seed - 1);
      expectSameAsReference(input, flipLimit(boundary));
    }
  }
}

TEST(CleanupAgainstReference, OutermostLayerNeverChanges) {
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

TEST(CleanupAgainstReference, ThinImagesStayAsTheyAre) {
  const std::vector<itk::Size<3>> sizes = {
      makeSize(1, 12, 12), makeSize(12, 1, 12), makeSize(12, 12, 1), makeSize(2, 12, 12),
      makeSize(12, 2, 12), makeSize(12, 12, 2), makeSize(1, 1, 1),   makeSize(2, 2, 2)};
  unsigned int seed = 40;
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size);
    const auto input = makeRandomImage(size, seed++, {0, 1}, 0.5);
    auto image = copyImage(input.GetPointer());
    const std::string console = runCleanup(image);
    EXPECT_TRUE(sameVoxels(image.GetPointer(), input.GetPointer()));
    EXPECT_EQ(parseCounts(console).changed, 0u);
    EXPECT_EQ(console, referenceCleanup(input).console);
  }
}

// ---------------------------------------------------------------------------
// The raw-buffer paths against the plain iterator walk: the same stack, in the
// same order, the same console text and the same cleaned mask.

using CleanupStep = void (*)(MaskNeighborhoodIterator&, BoundaryStack&);

struct StepsOutcome {
  std::string scanConsole;
  BoundaryStack found;
  std::string cleanupConsole;
  bool stackLeftEmpty = false;
  std::vector<MaskPixel> voxels;
};

// Runs `scan` and then `cleanup` on a copy of `input`, with the iterator
// walking `walk` (the whole image unless given).
StepsOutcome runSteps(const MaskImage* input, CleanupStep scan, CleanupStep cleanup,
                      std::optional<MaskImage::RegionType> walk = {}) {
  auto image = copyImage(input);
  MaskNeighborhoodIterator::RadiusType radius;
  radius.Fill(1);
  MaskNeighborhoodIterator it(radius, image, walk ? *walk : image->GetRequestedRegion());
  StepsOutcome outcome;
  testing::internal::CaptureStdout();
  scan(it, outcome.found);
  outcome.scanConsole = testing::internal::GetCapturedStdout();
  BoundaryStack stack = outcome.found;
  testing::internal::CaptureStdout();
  cleanup(it, stack);
  outcome.cleanupConsole = testing::internal::GetCapturedStdout();
  outcome.stackLeftEmpty = stack.empty();
  outcome.voxels = voxelsOf(image);
  return outcome;
}

// The first position at which two stacks differ, or their common size.
std::size_t firstDifference(const BoundaryStack& a, const BoundaryStack& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(mismatch.first - a.begin());
}

void expectFastMatchesIterator(const MaskImage* input,
                               std::optional<MaskImage::RegionType> walk = {}) {
  const StepsOutcome expected =
      runSteps(input, findBoundaryVoxelsReference, erodePimplesAndDimplesReference, walk);
  const StepsOutcome actual = runSteps(input, findBoundaryVoxels, erodePimplesAndDimples, walk);
  EXPECT_EQ(actual.scanConsole, expected.scanConsole);
  EXPECT_EQ(actual.found.size(), expected.found.size());
  EXPECT_EQ(firstDifference(actual.found, expected.found),
            std::min(actual.found.size(), expected.found.size()));
  EXPECT_EQ(actual.cleanupConsole, expected.cleanupConsole);
  EXPECT_TRUE(actual.voxels == expected.voxels);
  EXPECT_TRUE(actual.stackLeftEmpty);
}

// Thin images have no voxel whose block lies wholly inside, odd sizes leave
// uneven slabs, and three labels reach the flip limit.
TEST(FastPathsMatchIterator, RandomMasks) {
  const std::vector<itk::Size<3>> sizes = {
      makeSize(1, 1, 1),    makeSize(1, 5, 7),    makeSize(2, 2, 2),   makeSize(3, 17, 4),
      makeSize(7, 1, 9),    makeSize(5, 6, 1),    makeSize(3, 3, 3),   makeSize(4, 3, 40),
      makeSize(20, 20, 20), makeSize(33, 31, 29), makeSize(130, 4, 5), makeSize(260, 3, 3)};
  const std::vector<std::vector<MaskPixel>> labelSets = {{0, 1, 2}, {0, 1}};
  unsigned int seed = 2000;
  for (const auto& size : sizes) {
    for (const auto& labels : labelSets) {
      for (const double fraction : {0.1, 0.5, 0.9}) {
        SCOPED_TRACE(testing::Message() << size << " labels " << labels.size() << " fraction "
                                        << fraction << " seed " << seed);
        expectFastMatchesIterator(makeRandomImage(size, seed++, labels, fraction));
      }
    }
  }
}

TEST(FastPathsMatchIterator, NoisySpheres) {
  expectFastMatchesIterator(makeNoisySphere(48, 16.0, 7));
  // Odd size, and a sprinkling of a third label in the shell.
  auto sphere = makeNoisySphere(41, 14.0, 11);
  const auto labels = makeRandomImage(makeSize(41, 41, 41), 12, {0, 2}, 0.02);
  MaskPixel* buffer = sphere->GetBufferPointer();
  const MaskPixel* extra = labels->GetBufferPointer();
  for (std::size_t i = 0; i < sphere->GetBufferedRegion().GetNumberOfPixels(); ++i) {
    buffer[i] = std::max(buffer[i], extra[i]);
  }
  expectFastMatchesIterator(sphere);
}

// Positions on the stack are buffer positions, wherever the region starts.
TEST(FastPathsMatchIterator, RegionThatDoesNotStartAtZero) {
  const auto base = makeRandomImage(makeSize(9, 8, 7), 77, {0, 1}, 0.4);
  MaskImage::RegionType region(makeIndex(-3, 4, 7), makeSize(9, 8, 7));
  auto input = MaskImage::New();
  input->SetRegions(region);
  input->Allocate();
  std::copy(base->GetBufferPointer(), base->GetBufferPointer() + region.GetNumberOfPixels(),
            input->GetBufferPointer());
  expectFastMatchesIterator(input);
  const StepsOutcome fast = runSteps(input, findBoundaryVoxels, erodePimplesAndDimples);
  ASSERT_FALSE(fast.found.empty());
  for (const auto position : fast.found) {
    ASSERT_TRUE(position >= 0 &&
                position < static_cast<BoundaryPosition>(region.GetNumberOfPixels()))
        << position;
  }
}

// An iterator that walks only part of the buffer scans only that part.
TEST(FastPathsMatchIterator, IteratorOverPartOfTheBuffer) {
  const auto input = makeRandomImage(makeSize(12, 11, 10), 78, {0, 1}, 0.5);
  const MaskImage::RegionType walk(makeIndex(0, 2, 0), makeSize(12, 9, 7));
  expectFastMatchesIterator(input, walk);
  const StepsOutcome fast = runSteps(input, findBoundaryVoxels, erodePimplesAndDimples, walk);
  for (const auto position : fast.found) {
    ASSERT_TRUE(walk.IsInside(input->ComputeIndex(position))) << position;
  }
}

// However many threads share the scan, the slabs join in raster order.
TEST(FastPathsMatchIterator, ScanIsTheSameForAnyNumberOfThreads) {
  const auto saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  const std::vector<MaskImage::Pointer> inputs = {
      makeRandomImage(makeSize(33, 31, 29), 90, {0, 1, 2}, 0.5),
      makeRandomImage(makeSize(20, 20, 3), 91, {0, 1}, 0.3), makeNoisySphere(37, 12.0, 92)};
  for (const itk::ThreadIdType threads : {1u, 2u, 3u, 5u, 16u}) {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    for (const auto& input : inputs) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << input->GetBufferedRegion());
      expectFastMatchesIterator(input);
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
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
  ReferenceMask mask(input);
  const std::size_t boundary = referenceBoundary(mask).size();
  ASSERT_EQ(flipLimit(boundary), 2 * boundary);

  auto image = copyImage(input.GetPointer());
  const std::string console = runCleanup(image);
  const Counts counts = parseCounts(console);
  EXPECT_EQ(counts.boundary, boundary);
  EXPECT_EQ(counts.changed, 2 * boundary + 1);

  // The last progress line still ends in a newline, and the notice follows it.
  const std::string notice =
      "Stopped after " + std::to_string(2 * boundary + 1) + " changes: " + StopText + "\n";
  ASSERT_GE(console.size(), notice.size());
  EXPECT_EQ(console.substr(console.size() - notice.size()), notice);
  const std::string lastLine = "\r\tExamined " + std::to_string(counts.examined) + ", changed " +
                               std::to_string(counts.changed) + " (stack size " +
                               std::to_string(counts.stackSize) + ")        \n";
  EXPECT_EQ(console.substr(console.size() - notice.size() - lastLine.size(), lastLine.size()),
            lastLine);
  EXPECT_GT(counts.stackSize, 0u);

  const ReferenceRun expected = referenceCleanup(input, flipLimit(boundary));
  EXPECT_EQ(console, expected.console);
  EXPECT_TRUE(voxelsOf(image) == expected.values);
}

// Without the limit the same mask is still flipping long after twice the
// boundary count: the limit is what ends it.
TEST(FlipLimit, OscillatingMaskGoesOnWithoutIt) {
  const auto input = makeOscillatingMask();
  ReferenceMask mask(input);
  const std::size_t boundary = referenceBoundary(mask).size();
  const ReferenceRun longer = referenceCleanup(input, 20 * boundary);
  EXPECT_EQ(longer.changed, 20 * boundary + 1);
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
      const ReferenceRun unlimited = referenceCleanup(input);
      SCOPED_TRACE(testing::Message() << size << " fraction " << fraction << " seed " << seed - 1);
      EXPECT_LE(10 * std::size_t{unlimited.changed}, unequalPairs(input));
      EXPECT_LE(10 * std::size_t{unlimited.changed}, 13 * unlimited.boundary);
      EXPECT_LE(unlimited.changed, flipLimit(unlimited.boundary));
      if (unlimited.boundary > 0) {
        mostFlipsPerBoundaryVoxel = std::max(
            mostFlipsPerBoundaryVoxel, 1000 * std::size_t{unlimited.changed} / unlimited.boundary);
      }
      auto image = copyImage(input.GetPointer());
      EXPECT_EQ(runCleanup(image), unlimited.console);
      EXPECT_TRUE(voxelsOf(image) == unlimited.values);
    }
  }
  EXPECT_LE(mostFlipsPerBoundaryVoxel, 1300u);
}

} // namespace
