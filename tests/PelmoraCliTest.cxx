#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "CleanupConsole.h"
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

bool isOneErrorLine(const std::string& err) {
  return err.rfind("Exception caught : ", 0) == 0 && err.size() > 20 && err.back() == '\n';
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

TEST(PelmoraCli, UnreadableInputIsReportedAndFails) {
  // Options do not exist: "-h" is just an input name that is not there.
  for (const std::string input : {"-h", "missing.mha"}) {
    TemporaryDirectory dir;
    const auto run = runTool({input, "x"}, dir.path());
    EXPECT_EQ(run.status, 1) << input;
    EXPECT_EQ(run.out, "Reading <" + input + "> ... ");
    EXPECT_TRUE(isOneErrorLine(run.err)) << run.err;
    EXPECT_TRUE(listFiles(dir.path()).empty());
  }
}

// Found before the input is read: the run would only fail at the end.
TEST(PelmoraCli, WriteIntoMissingDirectoryIsReportedAndFails) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("in.mha"), makeHalfSpace12());
  const auto run = runTool({"in.mha", "nodir/out"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(isOneErrorLine(run.err)) << run.err;
  EXPECT_NE(run.err.find("cannot write into nodir: No such file or directory"), std::string::npos)
      << run.err;
  EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{"in.mha"});
}

TEST(PelmoraCli, HalfSpaceDistancesCountVoxelSteps) {
  const float expectedRow[12] = {5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6};
  for (const double zSpacing : {1.0, 3.0}) {
    TemporaryDirectory dir;
    writeMaskFile(dir.file("in.mha"), makeHalfSpace12(zSpacing));
    const auto run = runTool({"in.mha", "out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // 144 boundary voxels on either side of the face; none is loose, and the
    // closing has nothing to fill.
    EXPECT_EQ(run.out, "Reading <in.mha> ... done\n"
                       "Finding all boundary voxels ... 288 voxels\n"
                       "Eroding pimples and dimples ... \n"
                       "\r\tExamined 100, changed 0 (stack size 188)        "
                       "\r\tExamined 200, changed 0 (stack size 88)        "
                       "\r\tExamined 288, changed 0 (stack size 0)        \n"
                       "Creating structuring element [1, 1, 1] ... done\n"
                       "Dilating ... done\n"
                       "Eroding ... done\n"
                       "Generating distance map ... Writing <out-ddm.mhd> ... done\n");

    auto result = readQuietly(dir.file("out-ddm.mhd"));
    EXPECT_EQ(result->GetLargestPossibleRegion().GetSize(), makeSize(12, 12, 12));
    EXPECT_EQ(result->GetSpacing()[2], zSpacing);
    std::size_t wrong = 0;
    for (long z = 0; z < 12; ++z)
      for (long y = 0; y < 12; ++y)
        for (long x = 0; x < 12; ++x)
          wrong += result->GetPixel(makeIndex(x, y, z)) == expectedRow[x] ? 0 : 1;
    EXPECT_EQ(wrong, 0u) << "z spacing " << zSpacing;
  }
}

TEST(PelmoraCli, MaskWithoutObjectIsStillWritten) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("in.mha"), makeImage(makeSize(6, 5, 4)));
  const auto run = runTool({"in.mha", "out"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Reading <in.mha> ... done\n"
                     "Finding all boundary voxels ... 0 voxels\n"
                     "Eroding pimples and dimples ... \n"
                     "\r\tExamined 0, changed 0 (stack size 0)        \n"
                     "Creating structuring element [1, 1, 1] ... done\n"
                     "Dilating ... done\n"
                     "Eroding ... done\n"
                     "Generating distance map ... Writing <out-ddm.mhd> ... done\n");
  auto result = readQuietly(dir.file("out-ddm.mhd"));
  EXPECT_EQ(countValue<DistanceImage>(result, std::numeric_limits<float>::infinity()), 6u * 5 * 4);
}

// The whole run against the plain second implementations of its stages,
// chained: voxel for voxel, with the counts of the clean-up.
TEST(PelmoraCli, WholeRunMatchesThePlainImplementations) {
  struct Case {
    itk::Size<3> size;
    double objectFraction;
    MaskImage::SpacingType spacing;
  };
  const auto cubic = makeSpacing(1, 1, 1);
  const auto flat = makeSpacing(0.5, 0.5, 2);
  const auto tall = makeSpacing(2, 2, 0.5);
  const Case cases[] = {{makeSize(9, 8, 7), 0.3, cubic},    {makeSize(12, 10, 11), 0.5, cubic},
                        {makeSize(10, 11, 12), 0.7, cubic}, {makeSize(11, 9, 10), 0.5, flat},
                        {makeSize(8, 9, 14), 0.6, tall},    {makeSize(3, 13, 9), 0.5, cubic}};
  unsigned int seed = 40;
  for (const auto& c : cases) {
    auto mask = makeRandomImage(c.size, ++seed, {0, 1}, c.objectFraction);
    mask->SetSpacing(c.spacing);
    TemporaryDirectory dir;
    writeMaskFile(dir.file("in.mha"), mask);
    const auto run = runTool({"in.mha", "out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;

    const auto cleaned = plain::plainCleanup(mask);
    auto cleanedImage = copyImage<MaskImage>(mask);
    std::copy(cleaned.values.begin(), cleaned.values.end(), cleanedImage->GetBufferPointer());
    const auto closed =
        plain::plainClose(plain::toPlain(cleanedImage), c.spacing, c.spacing[0] - 0.0001);
    auto closedImage = copyImage<MaskImage>(mask);
    std::copy(closed.voxels.begin(), closed.voxels.end(), closedImage->GetBufferPointer());
    const auto expected = plain::bruteForceDistanceMap(closedImage);

    EXPECT_EQ(parseCleanupCounts(run.out), cleaned.counts) << "seed " << seed;
    auto result = readQuietly(dir.file("out-ddm.mhd"));
    ASSERT_EQ(result->GetLargestPossibleRegion().GetSize(), c.size);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), result->GetBufferPointer()))
        << "seed " << seed;
    EXPECT_EQ(result->GetSpacing(), c.spacing);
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
} // namespace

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
  // Rows longer than the clean-up's runs of 128 voxels, more planes than any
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
