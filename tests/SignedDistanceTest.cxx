#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include <itkSignedMaurerDistanceMapImageFilter.h>

#include "PlainOracles.h"
#include "RunBudget.h"
#include "SignedDistance.h"
#include "TestImages.h"

using namespace plain;

namespace {
// The same map from the toolkit's exact Maurer transform, run twice: once to
// the object, once to the grown background, combined voxel by voxel.
using LayerImage = itk::Image<unsigned char, Dimension>;

template <typename TImage>
DistanceImage::Pointer maurerDistanceToNonZero(const TImage* image) {
  using FilterType = itk::SignedMaurerDistanceMapImageFilter<TImage, DistanceImage>;
  auto filter = FilterType::New();
  filter->SetInput(image);
  filter->SetBackgroundValue(0);
  filter->SetSquaredDistance(false);
  filter->SetUseImageSpacing(false);
  filter->SetInsideIsPositive(false);
  filter->Update();
  return filter->GetOutput();
}

DistanceImage::Pointer maurerSignedDistanceMap(const MaskImage* mask) {
  const auto size = mask->GetLargestPossibleRegion().GetSize();
  auto grown = makeImage<LayerImage>(size);
  for (long z = 0; z < static_cast<long>(size[2]); ++z)
    for (long y = 0; y < static_cast<long>(size[1]); ++y)
      for (long x = 0; x < static_cast<long>(size[0]); ++x)
        for (long dz = -1; dz <= 1; ++dz)
          for (long dy = -1; dy <= 1; ++dy)
            for (long dx = -1; dx <= 1; ++dx) {
              const auto q = makeIndex(x + dx, y + dy, z + dz);
              const bool corner = dx != 0 && dy != 0 && dz != 0;
              if (!corner && mask->GetLargestPossibleRegion().IsInside(q) &&
                  mask->GetPixel(q) == 0) {
                grown->SetPixel(makeIndex(x, y, z), 1);
              }
            }
  auto result = maurerDistanceToNonZero(mask);
  auto inside = maurerDistanceToNonZero(grown.GetPointer());
  const std::size_t count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i) {
    if (mask->GetBufferPointer()[i] != 0) {
      result->GetBufferPointer()[i] =
          grown->GetBufferPointer()[i] != 0 ? 0.0f : -inside->GetBufferPointer()[i];
    }
  }
  return result;
}

std::size_t countDifferences(const DistanceImage* result, const std::vector<float>& expected) {
  const float* out = result->GetBufferPointer();
  std::size_t differences = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    differences += out[i] == expected[i] ? 0 : 1;
  }
  return differences;
}
} // namespace

TEST(SignedDistance, MatchesExhaustiveSearchOnRandomMasks) {
  struct Case {
    itk::Size<3> size;
    double objectFraction;
  };
  // Strips of 8 columns at once, alone (8, 9, 13), in pairs (16, 20, 23), in
  // a pair and one more (25, 24 + 5 = 29 below), and the columns left over
  // beside them, which the one-column pass takes; images narrower than a
  // strip (5, 1, 7) are the one-column pass's alone.
  const Case cases[] = {
      {makeSize(5, 5, 5), 0.1},   {makeSize(9, 7, 6), 0.5},    {makeSize(12, 12, 12), 0.9},
      {makeSize(16, 3, 11), 0.3}, {makeSize(1, 13, 17), 0.4},  {makeSize(20, 20, 20), 0.02},
      {makeSize(8, 8, 8), 0.5},   {makeSize(7, 15, 9), 0.6},   {makeSize(25, 9, 2), 0.2},
      {makeSize(23, 2, 14), 0.7}, {makeSize(13, 11, 19), 0.5}, {makeSize(21, 17, 13), 0.3},
      {makeSize(29, 6, 21), 0.8}};
  unsigned int seed = 1;
  for (const auto& c : cases) {
    for (int repeat = 0; repeat < 4; ++repeat, ++seed) {
      auto mask = makeRandomImage(c.size, seed, {0, 1}, c.objectFraction);
      const auto expected = bruteForceDistanceMap(mask);
      EXPECT_EQ(countDifferences(computeSignedDistanceMap(mask), expected), 0u)
          << "size " << c.size << " seed " << seed;
    }
  }
}

TEST(SignedDistance, LongColumnsMatchExhaustiveSearch) {
  // Columns so long that the products of the eight-column passes pass 31
  // bits: along y, and along z, whose pass also signs the distances. A handful
  // of object voxels, or of background ones, so that the nearest ones lie
  // hundreds of voxels apart.
  struct Case {
    itk::Size<3> size;
    std::vector<MaskPixel> values; // the common value first
  };
  const Case cases[] = {{makeSize(8, 8, 4000), {0, 1}},
                        {makeSize(8, 8, 4000), {1, 0}},
                        {makeSize(16, 4000, 2), {0, 1}},
                        {makeSize(19, 3000, 3), {1, 0}},
                        // Along z, two strips walked side by side, and one
                        // left beside them.
                        {makeSize(16, 3, 3000), {0, 1}},
                        {makeSize(24, 2, 3000), {1, 0}}};
  unsigned int seed = 40;
  for (const auto& c : cases) {
    auto mask = makeRandomImage(c.size, ++seed, c.values, 2e-5);
    const auto expected = bruteForceDistanceMap(mask);
    EXPECT_EQ(countDifferences(computeSignedDistanceMap(mask), expected), 0u)
        << "size " << c.size << " common value " << c.values[0];
  }
}

TEST(SignedDistance, HandedOverMaskGivesTheSameMap) {
  // Planes of several pages, so that the first pass gives some back while
  // the planes beside them are still to be read; on one thread and on many.
  const auto size = makeSize(128, 40, 45);
  for (const itk::ThreadIdType threads : {1u, 3u, 0u}) {
    const ThreadCount count(threads);
    for (const double objectFraction : {0.3, 0.97}) {
      auto mask = makeRandomImage(size, 60 + threads, {0, 1}, objectFraction);
      const auto expected = computeSignedDistanceMap(mask.GetPointer());
      auto handed = copyImage(mask.GetPointer());
      EXPECT_TRUE(sameVoxels<DistanceImage>(computeSignedDistanceMap(std::move(handed)), expected))
          << "threads " << threads << " object fraction " << objectFraction;
      // A mask that something else still refers to is left as it was.
      auto shared = copyImage(mask.GetPointer());
      auto other = shared;
      EXPECT_TRUE(sameVoxels<DistanceImage>(computeSignedDistanceMap(std::move(shared)), expected));
      EXPECT_TRUE(sameVoxels(other.GetPointer(), mask.GetPointer()));
    }
  }
}

// A mask whose memory a caller lent it (imported, not managed by the image)
// is read and nothing more, handed over or not: its pages are not the map's
// to give back, which would leave the caller's voxels zeroed.
TEST(SignedDistance, NeverWritesMemoryACallerLent) {
  // Planes of several pages, as above, so that a handed-over mask's pages
  // would go back during the first pass.
  const auto mask = makeRandomImage(makeSize(128, 40, 45), 71, {0, 1, 2}, 0.6);
  const auto expected = computeSignedDistanceMap(mask.GetPointer());
  const auto count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  for (const itk::ThreadIdType threads : {1u, 0u}) {
    const ThreadCount threadCount(threads);
    std::vector<MaskPixel> lent(mask->GetBufferPointer(), mask->GetBufferPointer() + count);
    auto borrower = MaskImage::New();
    borrower->CopyInformation(mask);
    borrower->SetRegions(mask->GetLargestPossibleRegion());
    borrower->GetPixelContainer()->SetImportPointer(lent.data(), count, false);
    EXPECT_TRUE(sameVoxels<DistanceImage>(computeSignedDistanceMap(std::move(borrower)), expected))
        << "threads " << threads;
    EXPECT_EQ(std::memcmp(lent.data(), mask->GetBufferPointer(), count * sizeof(MaskPixel)), 0)
        << "threads " << threads;
  }
}

TEST(SignedDistance, PlanesWithoutLayerVoxelsTakeTheirDistancesFromOtherPlanes) {
  // Random voxels in a few middle planes only: the planes above and below are
  // all background, or all object, and hold no layer voxel.
  for (const MaskPixel outside : {MaskPixel{0}, MaskPixel{1}}) {
    auto mask = makeRandomImage(makeSize(19, 11, 15), 7, {0, 1}, 0.4);
    for (long z = 0; z < 15; ++z)
      for (long y = 0; y < 11; ++y)
        for (long x = 0; x < 19; ++x)
          if (z < 6 || z > 8) {
            mask->SetPixel(makeIndex(x, y, z), outside);
          }
    const auto expected = bruteForceDistanceMap(mask);
    EXPECT_EQ(countDifferences(computeSignedDistanceMap(mask), expected), 0u)
        << "outside " << outside;
  }
}

TEST(SignedDistance, IsExactWhereAnApproximateTransformOverestimates) {
  auto mask = makeImage(makeSize(5, 5, 5), {makeIndex(0, 3, 0), makeIndex(0, 2, 1)});
  auto result = computeSignedDistanceMap(mask);
  EXPECT_EQ(result->GetPixel(makeIndex(0, 4, 1)), static_cast<float>(std::sqrt(2.0)));
  EXPECT_EQ(countDifferences(result, bruteForceDistanceMap(mask)), 0u);
}

TEST(SignedDistance, HalfSpaceRowsCountVoxelStepsWhateverTheSpacing) {
  const float expectedRow[12] = {5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6};
  for (const double zSpacing : {1.0, 3.0}) {
    auto mask = makeImage(makeSize(12, 12, 12));
    MaskImage::SpacingType spacing;
    spacing[0] = 1.0;
    spacing[1] = 1.0;
    spacing[2] = zSpacing;
    mask->SetSpacing(spacing);
    for (long z = 0; z < 12; ++z)
      for (long y = 0; y < 12; ++y)
        for (long x = 5; x < 12; ++x)
          mask->SetPixel(makeIndex(x, y, z), 1);

    auto result = computeSignedDistanceMap(mask);
    for (long z = 0; z < 12; ++z)
      for (long y = 0; y < 12; ++y)
        for (long x = 0; x < 12; ++x)
          ASSERT_EQ(result->GetPixel(makeIndex(x, y, z)), expectedRow[x])
              << "at " << x << ", " << y << ", " << z << " with z spacing " << zSpacing;
  }
}

TEST(SignedDistance, EveryNonZeroLabelIsObject) {
  auto ones = makeImage(makeSize(7, 7, 7));
  auto labels = makeImage(makeSize(7, 7, 7));
  const MaskPixel values[] = {1, 2, 7, 65535};
  int i = 0;
  for (long z = 2; z < 5; ++z)
    for (long y = 1; y < 6; ++y)
      for (long x = 1; x < 5; ++x, ++i) {
        ones->SetPixel(makeIndex(x, y, z), 1);
        labels->SetPixel(makeIndex(x, y, z), values[i % 4]);
      }
  EXPECT_TRUE(
      sameVoxels<DistanceImage>(computeSignedDistanceMap(ones), computeSignedDistanceMap(labels)));
}

TEST(SignedDistance, OutsideTheImageIsNotBackground) {
  // A full block with one background voxel at a corner of the image: the
  // object voxels on the faces far from it are deep inside, not on a layer.
  auto mask = makeImage(makeSize(6, 6, 6), {}, 1, 1);
  mask->SetPixel(makeIndex(0, 0, 0), 0);
  auto result = computeSignedDistanceMap(mask);
  EXPECT_EQ(result->GetPixel(makeIndex(0, 0, 0)), 1.0f);
  EXPECT_EQ(result->GetPixel(makeIndex(1, 1, 0)), 0.0f);
  EXPECT_EQ(result->GetPixel(makeIndex(1, 1, 1)), -1.0f);
  // The nearest layer voxel of the far corner is (1, 1, 0), not the image border.
  EXPECT_EQ(result->GetPixel(makeIndex(5, 5, 5)), static_cast<float>(-std::sqrt(57.0)));
  EXPECT_EQ(countDifferences(result, bruteForceDistanceMap(mask)), 0u);
}

TEST(SignedDistance, OneSidedMasksHaveInfiniteDistances) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const auto& size : {makeSize(4, 5, 6), makeSize(17, 9, 10)}) {
    const std::size_t count = size[0] * size[1] * size[2];
    auto empty = makeImage(size);
    auto full = makeImage(size, {}, 1, 3);
    EXPECT_EQ(countValue<DistanceImage>(computeSignedDistanceMap(empty), inf), count) << size;
    EXPECT_EQ(countValue<DistanceImage>(computeSignedDistanceMap(full), -inf), count) << size;
  }
}

TEST(SignedDistance, KeepsTheMaskGeometry) {
  auto mask = makeImage(makeSize(4, 5, 6), {makeIndex(1, 2, 3)});
  const auto spacing = makeSpacing(0.5, 2.0, 3.5);
  const auto origin = makePoint(-10.0, 4.0, 7.25);
  const auto direction = makeQuarterTurn();
  mask->SetSpacing(spacing);
  mask->SetOrigin(origin);
  mask->SetDirection(direction);

  for (auto input : {mask, makeImage(makeSize(4, 5, 6))}) {
    input->CopyInformation(mask);
    auto result = computeSignedDistanceMap(input);
    EXPECT_EQ(result->GetLargestPossibleRegion(), mask->GetLargestPossibleRegion());
    EXPECT_EQ(result->GetSpacing(), spacing);
    EXPECT_EQ(result->GetOrigin(), origin);
    EXPECT_EQ(result->GetDirection(), direction);
  }
}

TEST(SignedDistance, MatchesTheToolkitsMaurerTransformByteForByte) {
  struct Case {
    itk::Size<3> size;
    double objectFraction;
  };
  // 75 columns: eight strips copied out at once (four pairs), then one strip
  // alone and three columns left over.
  const Case cases[] = {{makeSize(40, 40, 40), 0.5}, {makeSize(64, 17, 33), 0.97},
                        {makeSize(33, 1, 65), 0.5},  {makeSize(1, 1, 70), 0.3},
                        {makeSize(70, 2, 1), 0.6},   {makeSize(31, 29, 27), 0.01},
                        {makeSize(17, 80, 3), 0.85}, {makeSize(75, 9, 30), 0.4}};
  unsigned int seed = 100;
  for (const auto& c : cases) {
    for (const std::vector<MaskPixel>& values :
         {std::vector<MaskPixel>{0, 1}, std::vector<MaskPixel>{0, 1, 2}}) {
      auto mask = makeRandomImage(c.size, ++seed, values, c.objectFraction);
      auto maurer = maurerSignedDistanceMap(mask);
      const std::size_t count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
      // The planes and slices split between threads, or all on one.
      for (const itk::ThreadIdType threads : {1u, 3u}) {
        const ThreadCount threadCount(threads);
        auto fast = computeSignedDistanceMap(mask);
        EXPECT_EQ(std::memcmp(fast->GetBufferPointer(), maurer->GetBufferPointer(),
                              count * sizeof(DistancePixel)),
                  0)
            << "size " << c.size << " seed " << seed << " threads " << threads;
      }
    }
  }
}

TEST(SignedDistance, BallOfSphereMatchesTheToolkitsMaurerTransform) {
  // A large smooth object: long columns, deep inside, far outside.
  const long n = 72;
  auto mask = makeImage(makeSize(n, n, n));
  for (long z = 0; z < n; ++z)
    for (long y = 0; y < n; ++y)
      for (long x = 0; x < n; ++x) {
        const long dx = x - 30, dy = y - 40, dz = z - 36;
        if (dx * dx + dy * dy + dz * dz <= 25 * 25) {
          mask->SetPixel(makeIndex(x, y, z), 1);
        }
      }
  auto maurer = maurerSignedDistanceMap(mask);
  EXPECT_TRUE(sameVoxels<DistanceImage>(computeSignedDistanceMap(mask), maurer));
}

TEST(SignedDistance, AxesWhoseSquaredDistancesPass32BitsAreExact) {
  // Distances of 65536 steps and more: squares from 2^32 up; and of 4097 steps
  // and more, squares from 2^24 up, which a float no longer holds exactly.
  // Along each axis, since the first one is transformed differently.
  struct Case {
    long n;
    long first, last; // the object's voxels along the axis
    long layer;       // its outermost voxel nearest to the background
  };
  const long wide = 65537;
  const long fine = 4200;
  const Case cases[] = {{wide, 0, 0, 0},
                        {wide, 0, wide - 2, wide - 2},
                        {wide, wide - 1, wide - 1, wide - 1},
                        {fine, 0, 0, 0},
                        {fine, 5, fine - 1, 5}};
  for (const auto& c : cases) {
    for (unsigned int axis = 0; axis < 3; ++axis) {
      itk::Size<3> size = makeSize(1, 1, 1);
      size[axis] = c.n;
      const auto at = [&](long i) {
        itk::Index<3> index = makeIndex(0, 0, 0);
        index[axis] = i;
        return index;
      };
      auto mask = makeImage(size);
      for (long i = c.first; i <= c.last; ++i) {
        mask->SetPixel(at(i), 1);
      }
      auto result = computeSignedDistanceMap(mask);
      long wrong = 0;
      for (long i = 0; i < c.n; ++i) {
        const bool object = i >= c.first && i <= c.last;
        const auto distance = static_cast<float>(std::abs(i - c.layer));
        wrong += result->GetPixel(at(i)) == (object ? -distance : distance) ? 0 : 1;
      }
      EXPECT_EQ(wrong, 0) << "size " << size << ", object from " << c.first << " to " << c.last;
    }
  }
}

// The wide scratch begins exactly where the largest squared distance no longer
// fits in 31 bits (2^31 - 1 marks an unreached voxel), along one axis or
// spread over two, and the run's budget counts it.
TEST(SignedDistance, WideScratchStartsWhereSquaredDistancesPass31Bits) {
  struct Case {
    long nx, ny, nz;
    std::uintmax_t bytes;
  };
  const Case cases[] = {{384, 384, 384, 0},       {46341, 1, 1, 0},        {46342, 1, 1, 8},
                        {32768, 32768, 1, 0},     {32769, 32769, 1, 8},    {1, 1, 46342, 8},
                        {26755, 26755, 26755, 0}, {26756, 26756, 26756, 8}};
  for (const auto& c : cases) {
    const auto size = makeSize(c.nx, c.ny, c.nz);
    EXPECT_EQ(distanceMapScratchBytesPerVoxel(size), c.bytes) << size;
    EXPECT_EQ(runPeakBytesPerVoxelFor(size), runPeakBytesPerVoxel + c.bytes) << size;
  }
}

TEST(SignedDistance, RefusesAnImageWhoseBufferHoldsPartOfIt) {
  auto mask = makeImage(makeSize(4, 4, 4));
  auto region = mask->GetLargestPossibleRegion();
  region.SetSize(2, 2);
  mask->SetBufferedRegion(region);
  EXPECT_THROW(computeSignedDistanceMap(mask), itk::ExceptionObject);
}
