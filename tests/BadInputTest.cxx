#include <sys/mount.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "Fixtures.h"

namespace fs = std::filesystem;

namespace {
MaskImage::Pointer makeBall(itk::SizeValueType n) {
  auto mask = makeImage(makeSize(n, n, n));
  const double c = (static_cast<double>(n) - 1) / 2;
  MaskPixel* voxel = mask->GetBufferPointer();
  for (itk::SizeValueType z = 0; z < n; ++z)
    for (itk::SizeValueType y = 0; y < n; ++y)
      for (itk::SizeValueType x = 0; x < n; ++x, ++voxel) {
        const double dx = static_cast<double>(x) - c;
        const double dy = static_cast<double>(y) - c;
        const double dz = static_cast<double>(z) - c;
        *voxel = dx * dx + dy * dy + dz * dz <= c * c / 2 ? 1 : 0;
      }
  return mask;
}

std::string metaHeader(const std::string& dimSize, const std::string& spacing,
                       const std::string& dataFile) {
  return "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
         "DimSize = " +
         dimSize + "\nElementSpacing = " + spacing +
         "\nElementType = MET_USHORT\nElementDataFile = " + dataFile + "\n";
}

void cutFile(const std::string& fileName, std::uintmax_t bytes) {
  fs::resize_file(fileName, fs::file_size(fileName) - bytes);
}

struct BadInput {
  const char* name;
  // Makes the input files in the directory; returns the input and prefix.
  std::function<std::pair<std::string, std::string>(const TemporaryDirectory&)> make;
  const char* message; // a part of the error line
};

const BadInput badInputs[] = {
    {"MissingFile", [](const TemporaryDirectory&) { return std::make_pair("none.mha", "out"); },
     "none.mha"},
    {"EmptyFile",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("empty.mha"), "");
       return std::make_pair("empty.mha", "out");
     },
     "empty.mha"},
    {"DirectoryAsInput",
     [](const TemporaryDirectory& dir) {
       fs::create_directory(dir.path() / "masks.mha");
       return std::make_pair("masks.mha", "out");
     },
     "masks.mha"},
    {"UnknownFormat",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("mask.xyz"), "just some text\n");
       return std::make_pair("mask.xyz", "out");
     },
     "Could not create IO object"},
    {"MissingDataFile",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mhd"), metaHeader("4 4 4", "1 1 1", "m.raw"));
       return std::make_pair("m.mhd", "out");
     },
     "m.mhd: the voxel data is missing"},
    {"ShortDataFile",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mhd"), makeBall(16));
       cutFile(dir.file("m.raw"), 100);
       return std::make_pair("m.mhd", "out");
     },
     "the voxel data is incomplete (8092 of 8192 bytes)"},
    {"ShortLocalData",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mha"), makeBall(16));
       cutFile(dir.file("m.mha"), 1);
       return std::make_pair("m.mha", "out");
     },
     "the voxel data is incomplete (8191 of 8192 bytes)"},
    {"ShortCompressedData",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mhd"), makeRandomImage(makeSize(16, 16, 16), 5), true);
       cutFile(dir.file("m.zraw"), 200);
       return std::make_pair("m.mhd", "out");
     },
     "the voxel data is incomplete"},
    {"ShortGzipNifti",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.nii.gz"), makeRandomImage(makeSize(16, 16, 16), 6));
       cutFile(dir.file("m.nii.gz"), 200);
       return std::make_pair("m.nii.gz", "out");
     },
     "m.nii.gz: the voxel data was not read whole"},
    {"SizeTooLargeForMemory",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mhd"), metaHeader("100000 100000 100000", "1 1 1", "m.raw"));
       writeTextFile(dir.file("m.raw"), std::string(64, '\0'));
       return std::make_pair("m.mhd", "out");
     },
     "does not fit in memory"},
    {"ZeroSize",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mhd"), metaHeader("4 0 4", "1 1 1", "m.raw"));
       writeTextFile(dir.file("m.raw"), "");
       return std::make_pair("m.mhd", "out");
     },
     "no voxels"},
    {"UnparsableSpacing",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mha"),
                     metaHeader("2 2 2", "nan 1 1", "LOCAL") + std::string(16, '\0'));
       return std::make_pair("m.mha", "out");
     },
     "Cannot parse file"},
    {"ZeroSpacing",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mha"),
                     metaHeader("2 2 2", "0 1 1", "LOCAL") + std::string(16, '\0'));
       return std::make_pair("m.mha", "out");
     },
     "spacing"},
    {"NegativeSpacing",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mha"),
                     metaHeader("2 2 2", "1 -2 1", "LOCAL") + std::string(16, '\0'));
       return std::make_pair("m.mha", "out");
     },
     "spacing"},
    {"OutputDirectoryMissing",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mha"), makeBall(8));
       return std::make_pair("m.mha", "nodir/out");
     },
     "nodir"},
    {"DataFileNameTakenByDirectory",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mha"), makeBall(8));
       fs::create_directory(dir.path() / "out-ddm.raw");
       return std::make_pair("m.mha", "out");
     },
     "out-ddm.raw"},
};

void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

class PelmoraBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(PelmoraBadInput, FailsWithOneLineAndLeavesNoOutput) {
  TemporaryDirectory dir;
  const auto [input, prefix] = GetParam().make(dir);
  const auto before = listFiles(dir.path());

  const auto run = runTool({input, prefix}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find("Writing <" + prefix + "-ddm.mhd> ... done"), std::string::npos);
  EXPECT_EQ(run.err.rfind("Exception caught : ", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  EXPECT_EQ(listFiles(dir.path()), before);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PelmoraBadInput, testing::ValuesIn(badInputs),
                         [](const testing::TestParamInfo<BadInput>& param) {
                           return std::string(param.param.name);
                         });

TEST(PelmoraOutput, ReplacesAnEarlierOutputWhole) {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("small.mha"), makeBall(6));
  writeMaskFile(dir.file("large.mha"), makeBall(10));
  ASSERT_EQ(runTool({"small.mha", "out"}, dir.path()).status, 0);
  ASSERT_EQ(runTool({"large.mha", "out"}, dir.path()).status, 0);
  EXPECT_EQ(listFiles(dir.path()),
            (std::vector<std::string>{"large.mha", "out-ddm.mhd", "out-ddm.raw", "small.mha"}));
  auto result = readQuietly(dir.file("out-ddm.mhd"));
  EXPECT_EQ(result->GetLargestPossibleRegion().GetSize(), makeSize(10, 10, 10));
}

// A file system of 1 MiB cannot take the 1 MiB of voxel data of a 64^3 map.
TEST(PelmoraOutput, FullDiskFailsAndKeepsTheEarlierOutput) {
  TemporaryDirectory dir;
  const fs::path disk = dir.path() / "disk";
  fs::create_directory(disk);
  if (mount("pelmora-test", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); the full-disk case needs root";
  }
  writeMaskFile(dir.file("small.mha"), makeBall(8));
  writeMaskFile(dir.file("large.mha"), makeBall(64));
  const auto first = runTool({"small.mha", "disk/out"}, dir.path());
  const auto second = runTool({"large.mha", "disk/out"}, dir.path());
  const auto left = listFiles(disk);
  DistanceImage::Pointer kept;
  if (first.status == 0) {
    kept = readQuietly((disk / "out-ddm.mhd").string());
  }
  umount(disk.c_str());

  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.rfind("Exception caught : ", 0), 0u) << second.err;
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
  EXPECT_EQ(left, (std::vector<std::string>{"out-ddm.mhd", "out-ddm.raw"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GetLargestPossibleRegion().GetSize(), makeSize(8, 8, 8));
}
} // namespace
