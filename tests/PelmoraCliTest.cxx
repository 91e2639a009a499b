#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "CleanupCounts.h"
#include "Fixtures.h"
#include "PlainOracles.h"

namespace fs = std::filesystem;

namespace {
// A 12^3 mask holding 1 where x >= 5.
MaskImage::Pointer makeHalfSpace12(double zSpacing = 1.0) {
  auto mask = makeHalfSpace(makeSize(12, 12, 12), 5);
  MaskImage::SpacingType spacing;
  spacing.Fill(1.0);
  spacing[2] = zSpacing;
  mask->SetSpacing(spacing);
  return mask;
}
} // namespace

TEST(PelmoraCli, WrongArgumentCountPrintsUsageAndFails) {
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"in.mha"}, {"in.mha", "out", "extra"}};
  for (const auto& args : argumentLists) {
    TemporaryDirectory dir;
    const auto run = runTool(args, dir.path());
    EXPECT_EQ(run.status, 1) << args.size() << " arguments";
    EXPECT_EQ(run.out, "Format is : \nPelmora <image> <prefix>\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(listFiles(dir.path()).empty());
  }
}

TEST(PelmoraCli, OutputIsNamedByThePrefix) {
  struct Case {
    std::string prefix;
    std::string header;
    std::string data;
  };
  const Case cases[] = {{"out", "out-ddm.mhd", "out-ddm.raw"},
                        {"dir/case7", "dir/case7-ddm.mhd", "dir/case7-ddm.raw"},
                        {"a.mhd", "a.mhd-ddm.mhd", "a.mhd-ddm.raw"},
                        {"", "-ddm.mhd", "-ddm.raw"}};
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    fs::create_directory(dir.path() / "dir");
    writeMaskFile(dir.file("in.mha"), makeHalfSpace12());

    const auto run = runTool({"in.mha", c.prefix}, dir.path());
    EXPECT_EQ(run.status, 0) << "prefix '" << c.prefix << "': " << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Writing <" + c.header + "> ... done\n"), std::string::npos) << run.out;
    std::vector<std::string> expected = {"in.mha", c.header, c.data};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listFiles(dir.path()), expected);
    const std::string header = readTextFile(dir.file(c.header));
    EXPECT_NE(header.find("ElementDataFile = " + fs::path(c.data).filename().string() + "\n"),
              std::string::npos)
        << header;
  }
}

namespace {
// The map the whole run should write for `mask`, from the plain second
// implementations of its stages; `counts` gets the clean-up's.
std::vector<float> plainRun(const MaskImage* mask, CleanupCounts& counts) {
  const auto cleaned = plain::plainCleanup(mask);
  counts = cleaned.counts;
  auto cleanedImage = copyImage<MaskImage>(mask);
  std::copy(cleaned.values.begin(), cleaned.values.end(), cleanedImage->GetBufferPointer());
  const auto closed = plain::plainClose(plain::toPlain(cleanedImage), mask->GetSpacing(),
                                        mask->GetSpacing()[0] - 0.0001);
  std::copy(closed.voxels.begin(), closed.voxels.end(), cleanedImage->GetBufferPointer());
  return plain::bruteForceDistanceMap(cleanedImage);
}

MaskImage::Pointer withSpacing(MaskImage::Pointer mask, const MaskImage::SpacingType& spacing) {
  mask->SetSpacing(spacing);
  return mask;
}

// The console of a run on a 12^3 half-space at x >= 5: 144 boundary voxels on
// either side of the face; none is loose, and the closing has nothing to fill.
const std::string halfSpaceConsole = "Reading <in.mha> ... done\n"
                                     "Finding all boundary voxels ... 288 voxels\n"
                                     "Eroding pimples and dimples ... \n"
                                     "\r\tExamined 100, changed 0 (stack size 188)        "
                                     "\r\tExamined 200, changed 0 (stack size 88)        "
                                     "\r\tExamined 288, changed 0 (stack size 0)        \n"
                                     "Creating structuring element [1, 1, 1] ... done\n"
                                     "Dilating ... done\n"
                                     "Eroding ... done\n"
                                     "Generating distance map ... Writing <out-ddm.mhd> ... done\n";

// A whole run on one mask: what it should write is what the plain second
// implementations of its stages, chained, give. Some masks' console and map
// are also known in closed form.
struct WholeRun {
  const char* name;
  std::function<MaskImage::Pointer()> makeMask;
  std::string console = {};                              // the whole console, where known
  std::function<float(long x, long y, long z)> map = {}; // the map, where known
};

const auto cubic = makeSpacing(1, 1, 1);
const WholeRun wholeRuns[] = {
    {"Random9x8x7",
     [] {
       return withSpacing(makeRandomImage(makeSize(9, 8, 7), 41, {0, 1}, 0.3), cubic);
     }},
    {"Random12x10x11",
     [] {
       return withSpacing(makeRandomImage(makeSize(12, 10, 11), 42, {0, 1}, 0.5), cubic);
     }},
    {"Random10x11x12Dense",
     [] {
       return withSpacing(makeRandomImage(makeSize(10, 11, 12), 43, {0, 1}, 0.7), cubic);
     }},
    {"RandomFlatVoxels",
     [] {
       return withSpacing(makeRandomImage(makeSize(11, 9, 10), 44, {0, 1}, 0.5),
                          makeSpacing(0.5, 0.5, 2));
     }},
    {"RandomTallVoxels",
     [] {
       return withSpacing(makeRandomImage(makeSize(8, 9, 14), 45, {0, 1}, 0.6),
                          makeSpacing(2, 2, 0.5));
     }},
    {"RandomThinInX",
     [] {
       return withSpacing(makeRandomImage(makeSize(3, 13, 9), 46, {0, 1}, 0.5), cubic);
     }},
    // Distances count voxel steps along x, whatever the spacing across them.
    {"HalfSpace", [] { return makeHalfSpace12(); }, halfSpaceConsole,
     [](long x, long, long) { return static_cast<float>(5 - x); }},
    {"HalfSpaceThickPlanes", [] { return makeHalfSpace12(3.0); }, halfSpaceConsole,
     [](long x, long, long) { return static_cast<float>(5 - x); }},
    // Without an object the map is still written, infinite everywhere.
    {"NoObject", [] { return makeImage(makeSize(6, 5, 4)); },
     "Reading <in.mha> ... done\n"
     "Finding all boundary voxels ... 0 voxels\n"
     "Eroding pimples and dimples ... \n"
     "\r\tExamined 0, changed 0 (stack size 0)        \n"
     "Creating structuring element [1, 1, 1] ... done\n"
     "Dilating ... done\n"
     "Eroding ... done\n"
     "Generating distance map ... Writing <out-ddm.mhd> ... done\n",
     [](long, long, long) { return std::numeric_limits<float>::infinity(); }},
};
} // namespace

// The whole run voxel for voxel, with the counts of the clean-up and the
// geometry, and where known its console and its map in closed form.
TEST(PelmoraCli, WholeRunMatchesThePlainImplementations) {
  for (const auto& c : wholeRuns) {
    SCOPED_TRACE(c.name);
    const auto mask = c.makeMask();
    TemporaryDirectory dir;
    writeMaskFile(dir.file("in.mha"), mask);
    const auto run = runTool({"in.mha", "out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    if (!c.console.empty()) {
      EXPECT_EQ(run.out, c.console);
    }

    CleanupCounts expectedCounts;
    const auto expected = plainRun(mask, expectedCounts);
    EXPECT_EQ(parseCleanupCounts(run.out), expectedCounts);
    auto result = readQuietly(dir.file("out-ddm.mhd"));
    const auto size = mask->GetLargestPossibleRegion().GetSize();
    ASSERT_EQ(result->GetLargestPossibleRegion().GetSize(), size);
    EXPECT_EQ(result->GetSpacing(), mask->GetSpacing());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), result->GetBufferPointer()));
    if (c.map) {
      std::size_t wrong = 0;
      const float* voxel = result->GetBufferPointer();
      for (long z = 0; z < static_cast<long>(size[2]); ++z)
        for (long y = 0; y < static_cast<long>(size[1]); ++y)
          for (long x = 0; x < static_cast<long>(size[0]); ++x, ++voxel)
            wrong += *voxel == c.map(x, y, z) ? 0 : 1;
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// Labels 0, 1 and 2 that keep flipping: the clean-up stops at its limit with
// its notice, and the run goes on to write the map of the mask it left.
TEST(PelmoraCli, FlipLimitStopsTheCleanupAndTheRunGoesOn) {
  // Found by trying seeds; most such masks do settle.
  const auto mask = makeRandomImage(makeSize(10, 10, 10), 1637, {0, 1, 2}, 0.7);
  TemporaryDirectory dir;
  writeMaskFile(dir.file("in.mha"), mask);
  const auto run = runTool({"in.mha", "out"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  CleanupCounts expectedCounts;
  const auto expected = plainRun(mask, expectedCounts);
  const CleanupCounts counts = parseCleanupCounts(run.out);
  ASSERT_TRUE(counts.stopped) << run.out;
  EXPECT_EQ(counts, expectedCounts);
  const std::string notice = "        \nStopped after " + std::to_string(counts.changed) +
                             " changes: " + StopText + "\nCreating structuring element";
  EXPECT_NE(run.out.find(notice), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Writing <out-ddm.mhd> ... done\n"), std::string::npos) << run.out;
  auto result = readQuietly(dir.file("out-ddm.mhd"));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), result->GetBufferPointer()));
}

// The number of threads changes how the work is shared, never the result: the
// console and both files written are the same byte for byte.
TEST(PelmoraCli, SameOutputWithAnyNumberOfThreads) {
  // Rows longer than the scan's words of 64 marks, more planes than any
  // thread count below, and a few labels that are neither 0 nor 1.
  auto mask = makeRandomImage(makeSize(150, 23, 31), 7, {0, 1}, 0.55);
  const auto labels = makeRandomImage(makeSize(150, 23, 31), 8, {0, 2}, 0.01);
  for (std::size_t i = 0; i < mask->GetBufferedRegion().GetNumberOfPixels(); ++i) {
    mask->GetBufferPointer()[i] =
        std::max(mask->GetBufferPointer()[i], labels->GetBufferPointer()[i]);
  }
  struct Output {
    std::string console, header, data;
  };
  std::vector<Output> outputs;
  for (const std::string threads : {"1", "2", "3", "7"}) {
    TemporaryDirectory dir;
    writeMaskFile(dir.file("in.mha"), mask);
    const auto run =
        runTool({"in.mha", "out"}, dir.path(), {"ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=" + threads});
    ASSERT_EQ(run.status, 0) << threads << " threads: " << run.err;
    outputs.push_back(
        {run.out, readTextFile(dir.file("out-ddm.mhd")), readTextFile(dir.file("out-ddm.raw"))});
  }
  ASSERT_EQ(outputs[0].data.size(), 150u * 23 * 31 * sizeof(DistancePixel));
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "run " << i << " against the one-thread run");
    EXPECT_EQ(outputs[i].console, outputs[0].console);
    EXPECT_EQ(outputs[i].header, outputs[0].header);
    EXPECT_TRUE(outputs[i].data == outputs[0].data);
  }
}
