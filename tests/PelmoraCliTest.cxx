#include <filesystem>

#include <gtest/gtest.h>

#include "Fixtures.h"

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

TEST(PelmoraCli, WriteIntoMissingDirectoryIsReportedAndFails) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("in.mha"), makeHalfSpace12());
  const auto run = runTool({"in.mha", "nodir/out"}, dir.path());
  EXPECT_EQ(run.status, 1);
  const std::string tail = "Generating distance map ... Writing <nodir/out-ddm.mhd> ... ";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  EXPECT_TRUE(isOneErrorLine(run.err)) << run.err;
  EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{"in.mha"});
}

TEST(PelmoraCli, HalfSpaceDistancesCountVoxelSteps) {
  const float expectedRow[12] = {5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6};
  for (const double zSpacing : {1.0, 3.0}) {
    TemporaryDirectory dir;
    writeMaskFile(dir.file("in.mha"), makeHalfSpace12(zSpacing));
    const auto run = runTool({"in.mha", "out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;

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
