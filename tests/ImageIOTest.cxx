#include <filesystem>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <itkMetaImageIO.h>

#include "FileChecks.h"
#include "Fixtures.h"
#include "ImageIO.h"

namespace fs = std::filesystem;

namespace {
template <typename TPixel, unsigned int VDimension = 3>
void writeFile(const std::string& fileName, const std::vector<TPixel>& values,
               const itk::Size<VDimension>& size, bool compress = false) {
  using ImageType = itk::Image<TPixel, VDimension>;
  auto image = ImageType::New();
  image->SetRegions(typename ImageType::RegionType(size));
  image->Allocate();
  std::copy(values.begin(), values.end(), image->GetBufferPointer());
  using WriterType = itk::ImageFileWriter<ImageType>;
  auto writer = WriterType::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->SetUseCompression(compress);
  writer->Update();
}

std::vector<MaskPixel> voxels(const MaskImage* image) {
  const auto count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  return {image->GetBufferPointer(), image->GetBufferPointer() + count};
}

struct VerboseGuard {
  explicit VerboseGuard(bool value) : saved(verbose) { verbose = value; }
  ~VerboseGuard() { verbose = saved; }
  bool saved;
};
} // namespace

TEST(ReadImage, ConvertsStoredComponentTypesToMaskValues) {
  TemporaryDirectory dir;
  const auto size = makeSize(3, 2, 2);
  const std::vector<MaskPixel> expected = {0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0};
  writeFile<unsigned char>(dir.file("u8.mha"), {0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0}, size);
  writeFile<int>(dir.file("i32.nrrd"), {0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0}, size);
  writeFile<float>(dir.file("f32.nii"), {0, 1, 1, 0, 0.7f, 0, 1, 1, 1, 0.7f, 1, 0}, size);
  writeFile<MaskPixel>(dir.file("u16.mhd"), expected, size, true);

  VerboseGuard quiet(false);
  for (const char* name : {"u8.mha", "i32.nrrd", "f32.nii", "u16.mhd"}) {
    auto image = readImage<MaskImage>(dir.file(name).c_str());
    EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(), size) << name;
    EXPECT_EQ(voxels(image), expected) << name;
  }
}

TEST(ReadImage, TwoDimensionalFileBecomesOneSlice) {
  TemporaryDirectory dir;
  itk::Size<2> size;
  size[0] = 4;
  size[1] = 3;
  writeFile<unsigned char, 2>(dir.file("slice.png"), {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1}, size);

  VerboseGuard quiet(false);
  auto image = readImage<MaskImage>(dir.file("slice.png").c_str());
  EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(), makeSize(4, 3, 1));
  EXPECT_EQ(image->GetLargestPossibleRegion().GetIndex(), makeIndex(0, 0, 0));
  EXPECT_EQ(image->GetSpacing()[2], 1.0);
  EXPECT_EQ(image->GetOrigin()[2], 0.0);
  EXPECT_EQ(voxels(image), (std::vector<MaskPixel>{0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1}));
}

TEST(ReadImage, CompressionFlagComesBackFalse) {
  TemporaryDirectory dir;
  writeFile<MaskPixel>(dir.file("packed.mha"), {1, 0, 1, 0, 1, 0, 1, 0}, makeSize(2, 2, 2), true);
  VerboseGuard quiet(false);
  bool compressed = true;
  readImage<MaskImage>(dir.file("packed.mha").c_str(), compressed);
  EXPECT_FALSE(compressed);
}

TEST(ReadImage, ReportsProgressOnlyWhenVerbose) {
  TemporaryDirectory dir;
  const std::string name = dir.file("m.mha");
  writeFile<MaskPixel>(name, {1}, makeSize(1, 1, 1));
  {
    VerboseGuard loud(true);
    testing::internal::CaptureStdout();
    readImage<MaskImage>(name.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reading <" + name + "> ... done\n");
  }
  {
    VerboseGuard quiet(false);
    testing::internal::CaptureStdout();
    readImage<MaskImage>(name.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(ReadImage, MissingFileThrowsAfterTheOpeningMessage) {
  TemporaryDirectory dir;
  const std::string name = dir.file("missing.mha");
  VerboseGuard loud(true);
  bool compressed = true;
  testing::internal::CaptureStdout();
  EXPECT_THROW(readImage<MaskImage>(name.c_str(), compressed), itk::ExceptionObject);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reading <" + name + "> ... ");
  EXPECT_TRUE(compressed);
}

TEST(WriteImage, MetaImageHeaderAndDataFileByEnding) {
  struct Case {
    const char* name;
    bool compress;
    const char* dataFile; // as named in the header
  };
  const Case cases[] = {{"case-ddm.mhd", false, "case-ddm.raw"},
                        {"case-ddm.mhd", true, "case-ddm.zraw"},
                        {"case-ddm.mha", false, "LOCAL"}};
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    fs::create_directory(dir.path() / "dir");
    const std::string name = (dir.path() / "dir" / c.name).string();
    auto image = makeImage<DistanceImage>(makeSize(3, 4, 5), {makeIndex(1, 2, 3)}, -2.5f, 1.5f);

    VerboseGuard loud(true);
    testing::internal::CaptureStdout();
    writeImage<DistanceImage>(image, name.c_str(), c.compress);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writing <" + name + "> ... done\n");

    const std::string header = readTextFile(name);
    EXPECT_NE(header.find(std::string("ElementDataFile = ") + c.dataFile), std::string::npos)
        << header;
    EXPECT_NE(header.find("ElementType = MET_FLOAT"), std::string::npos) << header;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path() / "dir")) {
      files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> expectedFiles = {c.name};
    if (std::string(c.dataFile) != "LOCAL") {
      expectedFiles.insert(expectedFiles.begin(), c.dataFile);
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(files, expectedFiles);

    VerboseGuard quiet(false);
    auto back = readImage<DistanceImage>(name.c_str());
    EXPECT_TRUE(sameVoxels<DistanceImage>(image, back)) << c.name;
  }
}

TEST(WriteImage, UnclaimedEndingThrowsAfterTheOpeningMessage) {
  TemporaryDirectory dir;
  const std::string name = dir.file("case-ddm.MHD");
  VerboseGuard loud(true);
  testing::internal::CaptureStdout();
  EXPECT_THROW(
      writeImage<DistanceImage>(makeImage<DistanceImage>(makeSize(2, 2, 2)), name.c_str(), false),
      itk::ExceptionObject);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writing <" + name + "> ... ");
  EXPECT_FALSE(fs::exists(name));
}

TEST(ImageComponentType, ReportsTheStoredType) {
  TemporaryDirectory dir;
  itk::Size<2> size;
  size.Fill(2);
  writeFile<unsigned char, 2>(dir.file("grey.png"), {0, 1, 2, 3}, size);
  writeFile<float>(dir.file("f.mha"), {0.5f}, makeSize(1, 1, 1));
  EXPECT_EQ(imageComponentType(dir.file("grey.png").c_str()), itk::IOComponentEnum::UCHAR);
  EXPECT_EQ(imageComponentType(dir.file("f.mha").c_str()), itk::IOComponentEnum::FLOAT);
}

TEST(ImageComponentType, ThrowsReaderExceptionsWithTheirDescriptions) {
  TemporaryDirectory dir;
  const std::string unknown = dir.file("notes.txt");
  writeTextFile(unknown, "not an image\n");
  struct Case {
    std::string name;
    std::string description;
  };
  const Case cases[] = {{"", "FileName must be specified"},
                        {unknown, " Could not create IO object for file " + unknown + "\n"}};
  for (const auto& c : cases) {
    try {
      imageComponentType(c.name.c_str());
      ADD_FAILURE() << "no exception for '" << c.name << "'";
    } catch (const itk::ImageFileReaderException& e) {
      EXPECT_EQ(std::string(e.GetDescription()), c.description);
      EXPECT_EQ(std::string(e.GetLocation()),
                "itk::ImageIOBase::IOComponentType imageComponentType(const char*)");
    }
  }
}

TEST(CheckImageFile, RejectsSpacingsThatAreNotPositiveNumbers) {
  const double spacings[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
  for (const double spacing : spacings) {
    auto io = itk::MetaImageIO::New();
    io->SetNumberOfDimensions(3);
    for (unsigned int axis = 0; axis < 3; ++axis) {
      io->SetDimensions(axis, 4);
      io->SetSpacing(axis, axis == 1 ? spacing : 1.0);
    }
    io->SetComponentType(itk::IOComponentEnum::USHORT);
    try {
      checkImageFile(io, "m.mha", sizeof(MaskPixel), false);
      ADD_FAILURE() << "spacing " << spacing << " accepted";
    } catch (const itk::ImageFileReaderException& e) {
      EXPECT_NE(std::string(e.GetDescription()).find("spacing along axis 1"), std::string::npos)
          << e.GetDescription();
    }
  }
}

// A file written on a machine of the other byte order reads as the same image.
TEST(ReadImage, ByteSwappedNiftiReadsTheSameImage) {
  TemporaryDirectory dir;
  // 258 uses both bytes of a voxel.
  auto mask = makeRandomImage(makeSize(5, 4, 3), 9, {0, 1, 258}, 0.6);
  mask->SetSpacing(makeSpacing(0.5, 2, 3));
  mask->SetOrigin(makePoint(-4, 2.5, 7));
  writeByteSwappedNifti(dir.file("swapped.nii"), mask);
  const std::string header = readTextFile(dir.file("swapped.nii"));
  ASSERT_EQ(header.substr(0, 4), std::string("\0\0\x01\x5c", 4)); // 348, most significant first

  VerboseGuard quiet(false);
  auto image = readImage<MaskImage>(dir.file("swapped.nii").c_str());
  EXPECT_EQ(image->GetLargestPossibleRegion(), mask->GetLargestPossibleRegion());
  EXPECT_EQ(image->GetSpacing(), mask->GetSpacing());
  EXPECT_EQ(image->GetOrigin(), mask->GetOrigin());
  EXPECT_EQ(voxels(image), voxels(mask));
}
