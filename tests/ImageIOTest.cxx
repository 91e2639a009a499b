#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <itkImageFileReader.h>
#include <itkImageFileReaderException.h>
#include <itkImageIOFactory.h>
#include <itkMetaImageIO.h>
#include <itkObjectFactoryBase.h>
#include <itkVersion.h>

#include "CrashingImageIO.h"
#include "Fixtures.h"
#include "input/FileChecks.h"
#include "input/InputDescription.h"
#include "input/ReadInChild.h"
#include "input/ReadSteps.h"
#include "output/WriteImage.h"
#include "raster/HugePages.h"

namespace fs = std::filesystem;

namespace {
// Copies the buffer in storage order, x running fastest, so that two images can be compared as
// vectors. The count comes from the largest possible region, so the image has to be buffered
// whole: a partly buffered one would be read past its end.
std::vector<MaskPixel> voxels(const MaskImage* image) {
  const auto count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  return {image->GetBufferPointer(), image->GetBufferPointer() + count};
}

// Sets the global `verbose` for one scope. The destructor puts the old value back on an early
// return or an exception too, so one failing test does not change the messages another one
// expects. Guards in the same scope undo themselves in reverse order, so a later one may override
// an earlier one.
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
  // The two 0.7 values stand where `expected` holds 0: conversion to the mask's type drops the
  // fraction, and rounding would give 1 and fail here.
  writeFile<float>(dir.file("f32.nii"), {0, 1, 1, 0, 0.7f, 0, 1, 1, 1, 0.7f, 1, 0}, size);
  // Already in the mask's own type, but compressed and with its voxels in a separate data file, so
  // it differs from the others in layout instead of in type.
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
  // The file has no third axis at all. The checks below pin what the reader fills in: one slice at
  // index 0, with spacing 1 and origin 0 along z.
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
  // Starts as the opposite of the expected answer, so the check passes only if the reader really
  // writes to the flag. The file itself is compressed, yet the flag comes back false.
  bool compressed = true;
  readImage<MaskImage>(dir.file("packed.mha").c_str(), compressed);
  EXPECT_FALSE(compressed);
}

TEST(ReadImage, ReportsProgressOnlyWhenVerbose) {
  TemporaryDirectory dir;
  const std::string name = dir.file("m.mha");
  writeFile<MaskPixel>(name, {1}, makeSize(1, 1, 1));
  {
    // The guard lives in its own block so that `verbose` is back at its old value before the quiet
    // half starts. Captures cannot overlap either: each one is ended by fetching its text before
    // the next begins.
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
  // Set before the call to show that a failed read leaves the caller's flag untouched. The
  // captured text stops after the dots, because "done" belongs to a read that finished.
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
    // A fresh directory for each case, since the listing below must show just the files of one
    // write. The first two cases share a header name and would otherwise leave their data files
    // side by side.
    TemporaryDirectory dir;
    // Writing into a subdirectory shows that the header names its data file without the directory:
    // "ElementDataFile = case-ddm.raw" would not be found if a path came before the name.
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
    // A directory listing comes in no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(files.begin(), files.end());
    std::vector<std::string> expectedFiles = {c.name};
    // LOCAL means that the voxels follow the header in the same file, so no second file is
    // expected.
    if (std::string(c.dataFile) != "LOCAL") {
      expectedFiles.insert(expectedFiles.begin(), c.dataFile);
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(files, expectedFiles);

    // Overrides `loud` for the rest of the loop body, so reading back prints nothing. It is
    // destroyed first and returns `verbose` to true, then `loud` restores the value from before
    // the case.
    VerboseGuard quiet(false);
    auto back = readImage<DistanceImage>(name.c_str());
    EXPECT_TRUE(sameVoxels<DistanceImage>(image, back)) << c.name;
  }
}

namespace {
// 21 MiB of floats, all different.
DistanceImage::Pointer makeLargeMap() {
  auto image = makeImage<DistanceImage>(makeSize(256, 256, 84));
  // Spacing, origin and direction all differ from the defaults, so a way of writing that lost the
  // geometry would show up in the compared headers.
  image->SetSpacing(makeSpacing(0.75, 0.75, 2));
  image->SetOrigin(makePoint(-10, 4.5, 0));
  image->SetDirection(makeQuarterTurn());
  float* voxels = image->GetBufferPointer();
  const std::size_t count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i) {
    // Every value is exact in a float: i stays below 2^24 and the results are multiples of 0.25.
    // Voxel 0 holds -1000000, voxel 1 holds -999999.75 and the last one 376255.75. As no two are
    // equal, a slab written twice or in the wrong place changes the file.
    voxels[i] = static_cast<float>(i) * 0.25f - 1e6f;
  }
  return image;
}
} // namespace

// A handed-over image, whose memory goes once it is written, gives the same
// files as one the caller keeps.
TEST(WriteImage, AHandedOverImageGivesTheSameFiles) {
  struct Case {
    const char* name;
    bool compress;
    const char* dataFile;
  };
  const Case cases[] = {{"case-ddm.mhd", false, "case-ddm.raw"},
                        {"case-ddm.mhd", true, "case-ddm.zraw"},
                        {"case-ddm.mha", false, nullptr}};
  // Written once per case, so the test must hold on to it with its voxels intact. Passing `kept`
  // leaves a second reference here, and that is what makes it the image that is not handed over.
  const auto kept = makeLargeMap();
  VerboseGuard quiet(false);
  for (const auto& c : cases) {
    TemporaryDirectory keptDir;
    TemporaryDirectory handedDir;
    writeImage<DistanceImage>(kept, keptDir.file(c.name).c_str(), c.compress);
    // The copy is a temporary that nothing else refers to, so the writer receives the last
    // reference and may use up the image as it goes.
    writeImage<DistanceImage>(copyImage(kept.GetPointer()), handedDir.file(c.name).c_str(),
                              c.compress);
    EXPECT_EQ(readTextFile(handedDir.file(c.name)), readTextFile(keptDir.file(c.name))) << c.name;
    if (c.dataFile) {
      EXPECT_EQ(readTextFile(handedDir.file(c.dataFile)), readTextFile(keptDir.file(c.dataFile)))
          << c.name << " " << c.compress;
    }
    // Counts the directory entries to show that writing by slabs leaves nothing extra behind:
    // header and data file make 2, a .mha alone makes 1.
    EXPECT_EQ(std::distance(fs::directory_iterator(handedDir.path()), fs::directory_iterator()),
              c.dataFile ? 2 : 1);
  }
}

// An image that only borrows its buffer is not the owner of that memory: it
// is written whole, and the memory stays as it was.
TEST(WriteImage, AHandedOverImageLeavesMemoryItBorrowedAlone) {
  const auto map = makeLargeMap();
  const std::size_t count = map->GetLargestPossibleRegion().GetNumberOfPixels();
  // Declared before `borrower`, because the image will point into this vector and must not outlive
  // it. `map` keeps an independent copy of the values to compare with afterwards.
  std::vector<float> lent(map->GetBufferPointer(), map->GetBufferPointer() + count);
  auto borrower = DistanceImage::New();
  borrower->CopyInformation(map);
  borrower->SetRegions(map->GetLargestPossibleRegion());
  // The last argument, false, tells the container not to manage the memory. Although the image is
  // then handed over with std::move, the buffer still belongs to `lent`.
  borrower->GetPixelContainer()->SetImportPointer(lent.data(), count, false);
  TemporaryDirectory dir;
  VerboseGuard quiet(false);
  writeImage<DistanceImage>(std::move(borrower), dir.file("case-ddm.mhd").c_str(), false);
  EXPECT_TRUE(std::equal(lent.begin(), lent.end(), map->GetBufferPointer()));
  EXPECT_TRUE(
      sameVoxels<DistanceImage>(readImage<DistanceImage>(dir.file("case-ddm.mhd").c_str()), map));
}

TEST(WriteImage, UnclaimedEndingThrowsAfterTheOpeningMessage) {
  TemporaryDirectory dir;
  // Endings are matched by case: .mhd is written in the tests above, while .MHD is claimed by no
  // writer. The failure comes after the opening message but before a file is created.
  const std::string name = dir.file("case-ddm.MHD");
  VerboseGuard loud(true);
  testing::internal::CaptureStdout();
  EXPECT_THROW(
      writeImage<DistanceImage>(makeImage<DistanceImage>(makeSize(2, 2, 2)), name.c_str(), false),
      itk::ExceptionObject);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writing <" + name + "> ... ");
  EXPECT_FALSE(fs::exists(name));
}

namespace {
// A mask or a map (the two image types writeImage is compiled for) of `size`,
// its voxels all different, written to `name`.
void writeTestImage(bool map, const itk::Size<3>& size, const std::string& name) {
  if (map) {
    auto image = makeImage<DistanceImage>(size);
    for (std::size_t i = 0; i < image->GetLargestPossibleRegion().GetNumberOfPixels(); ++i) {
      image->GetBufferPointer()[i] = static_cast<float>(i) - 2.5f;
    }
    writeImage<DistanceImage>(image, name.c_str(), false);
  } else {
    auto image = makeImage(size);
    for (std::size_t i = 0; i < image->GetLargestPossibleRegion().GetNumberOfPixels(); ++i) {
      image->GetBufferPointer()[i] = static_cast<MaskPixel>(i * 997);
    }
    writeImage<MaskImage>(image, name.c_str(), false);
  }
}
} // namespace

// A format that cannot hold the image, for its number of axes or for its
// voxels' type, is refused before anything is written, in one line that
// names the file, the format and what it cannot hold. Among them: PNG, whose
// writer wrote the first slice of a volume and reported success; Stimulate,
// whose writer gives unsigned voxels a header no reader reads; and Bio-Rad,
// whose writer stores 16-bit voxels in the byte order its reader does not.
TEST(WriteImage, AFormatThatCannotHoldTheImageIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    bool map;
    itk::Size<3> size;
    const char* cannotHold;
  };
  const Case cases[] = {
      {"case.png", false, makeSize(3, 4, 5), "the PNG format cannot hold an image of 3 dimensions"},
      {"case.png", true, makeSize(3, 4, 5), "the PNG format cannot hold an image of 3 dimensions"},
      {"case.jpg", false, makeSize(3, 4, 5),
       "the JPEG format cannot hold an image of 3 dimensions"},
      {"case.bmp", false, makeSize(3, 4, 5), "the BMP format cannot hold an image of 3 dimensions"},
      {"case.png", true, makeSize(3, 4, 1), "the PNG format cannot hold voxels of float"},
      {"case.jpg", false, makeSize(3, 4, 1),
       "the JPEG format cannot hold voxels of unsigned_short"},
      {"case.bmp", false, makeSize(3, 4, 1), "the BMP format cannot hold voxels of unsigned_short"},
      {"case.lsm", true, makeSize(3, 4, 5), "the LSM format cannot hold voxels of float"},
      {"case.pic", true, makeSize(3, 4, 5), "the Bio-Rad PIC format cannot hold voxels of float"},
      {"case.pic", false, makeSize(3, 4, 5),
       "the Bio-Rad PIC format cannot hold voxels of unsigned_short"},
      {"case.spr", false, makeSize(3, 4, 5),
       "the Stimulate format cannot hold voxels of unsigned_short"},
      {"case.dcm", true, makeSize(3, 4, 5), "the DICOM format cannot hold voxels of float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.map ? " map" : " mask"));
    TemporaryDirectory dir;
    const std::string name = dir.file(c.name);
    const std::string size = std::to_string(c.size[0]) + " x " + std::to_string(c.size[1]) + " x " +
                             std::to_string(c.size[2]) + " voxels)";
    VerboseGuard loud(true);
    testing::internal::CaptureStdout();
    try {
      writeTestImage(c.map, c.size, name);
      ADD_FAILURE() << "written";
    } catch (const itk::ExceptionObject& e) {
      const std::string expected = "Cannot write " + name + ": " + c.cannotHold;
      const std::string description = e.GetDescription();
      EXPECT_EQ(description.substr(0, expected.size()), expected);
      EXPECT_EQ(description.find('\n'), std::string::npos);
      if (std::string(c.cannotHold).find("dimensions") != std::string::npos) {
        EXPECT_EQ(description, expected + " (" + size);
      } else {
        EXPECT_EQ(description, expected);
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writing <" + name + "> ... ");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// What a format holds is still written, and read back voxel for voxel: a
// single slice in a format of two axes, volumes in formats of three or more.
TEST(WriteImage, AFormatThatHoldsTheImageWritesIt) {
  struct Case {
    const char* name;
    bool map;
    itk::Size<3> size;
  };
  const Case cases[] = {
      {"case.png", false, makeSize(3, 4, 1)},   {"case.tif", false, makeSize(3, 4, 1)},
      {"case.tif", false, makeSize(3, 4, 5)},   {"case.tif", true, makeSize(3, 4, 5)},
      {"case.nii.gz", true, makeSize(3, 4, 5)}, {"case.nrrd", true, makeSize(3, 4, 5)},
      {"case.vtk", true, makeSize(3, 4, 5)},    {"case.mrc", false, makeSize(3, 4, 5)},
      {"case.mha", true, makeSize(3, 4, 5)},
  };
  VerboseGuard quiet(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.map ? " map" : " mask"));
    TemporaryDirectory dir;
    const std::string name = dir.file(c.name);
    writeTestImage(c.map, c.size, name);
    if (c.map) {
      const auto back = readImage<DistanceImage>(name.c_str());
      ASSERT_EQ(back->GetLargestPossibleRegion().GetSize(), c.size);
      for (std::size_t i = 0; i < back->GetLargestPossibleRegion().GetNumberOfPixels(); ++i) {
        ASSERT_EQ(back->GetBufferPointer()[i], static_cast<float>(i) - 2.5f) << "voxel " << i;
      }
    } else {
      const auto back = readImage<MaskImage>(name.c_str());
      ASSERT_EQ(back->GetLargestPossibleRegion().GetSize(), c.size);
      for (std::size_t i = 0; i < back->GetLargestPossibleRegion().GetNumberOfPixels(); ++i) {
        ASSERT_EQ(back->GetBufferPointer()[i], static_cast<MaskPixel>(i * 997)) << "voxel " << i;
      }
    }
  }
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
  // The descriptions are compared whole, including the leading space and the final line break of
  // the second. An empty name is refused before a format is looked for, hence its different text.
  const Case cases[] = {{"", "FileName must be specified"},
                        {unknown, " Could not create IO object for file " + unknown + "\n"}};
  for (const auto& c : cases) {
    try {
      imageComponentType(c.name.c_str());
      // Without this line a call that returned normally would pass unnoticed, as the checks sit in
      // the handler.
      ADD_FAILURE() << "no exception for '" << c.name << "'";
    } catch (const itk::ImageFileReaderException& e) {
      EXPECT_EQ(std::string(e.GetDescription()), c.description);
      EXPECT_EQ(std::string(e.GetLocation()),
                "itk::ImageIOBase::IOComponentType imageComponentType(const char*)");
    }
  }
}

TEST(CheckInput, RejectsSpacingsThatAreNotPositiveNumbers) {
  // The last two need a check of their own: NaN compares false with everything, so a test for "<=
  // 0" lets it through, and infinity is greater than 0.
  const double spacings[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
  for (const double spacing : spacings) {
    InputDescription description;
    description.fileName = "m.mha";
    description.size = {4, 4, 4};
    // Only the middle axis is bad, so the message has to pick out axis 1 and not merely say that a
    // spacing is wrong.
    description.spacing = {1.0, spacing, 1.0};
    description.origin = {0.0, 0.0, 0.0};
    description.direction = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    try {
      checkInput(description, 3, sizeof(MaskPixel), {});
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
  // NIfTI keeps spacing and offsets as 32-bit floats. These values are exact in that type, so the
  // comparisons below can ask for equality without a tolerance.
  mask->SetSpacing(makeSpacing(0.5, 2, 3));
  mask->SetOrigin(makePoint(-4, 2.5, 7));
  writeByteSwappedNifti(dir.file("swapped.nii"), mask);
  const std::string header = readTextFile(dir.file("swapped.nii"));
  // The length 4 is needed because the text starts with zero bytes, where a plain string literal
  // would end. The assertion comes first since reading an unswapped file would prove nothing.
  ASSERT_EQ(header.substr(0, 4), std::string("\0\0\x01\x5c", 4)); // 348, most significant first

  VerboseGuard quiet(false);
  auto image = readImage<MaskImage>(dir.file("swapped.nii").c_str());
  EXPECT_EQ(image->GetLargestPossibleRegion(), mask->GetLargestPossibleRegion());
  EXPECT_EQ(image->GetSpacing(), mask->GetSpacing());
  EXPECT_EQ(image->GetOrigin(), mask->GetOrigin());
  EXPECT_EQ(voxels(image), voxels(mask));
}

namespace {
// One voxel of `value` stored as TStored in a 2 x 1 x 1 MetaImage beside a 0,
// read as a mask: the value it reads as, or the description of the refusal.
template <typename TStored>
std::string readStoredLabel(const std::string& fileName, TStored value) {
  writeFile<TStored>(fileName, {TStored(0), value}, makeSize(2, 1, 1));
  VerboseGuard quiet(false);
  try {
    auto image = readImage<MaskImage>(fileName.c_str());
    return std::to_string(image->GetBufferPointer()[1]);
  } catch (const itk::ExceptionObject& e) {
    return e.GetDescription();
  }
}
} // namespace

TEST(ReadImage, LabelsTheMaskCannotHoldAreRefusedWithTheirValue) {
  TemporaryDirectory dir;
  const std::string m = dir.file("m.mha");
  const float inf = std::numeric_limits<float>::infinity();
  const std::string refused = m + ": 1 voxel holds a value that no label can be (";
  const std::string range = "); labels are whole numbers from 0 to 65535";
  struct Case {
    const char* name;
    std::string read;
    std::string expected;
  };
  // All the cases use the same file name. That works because the entries are evaluated in order,
  // and each call has written and read its file before the next one overwrites it.
  const Case cases[] = {
      {"uint8 255", readStoredLabel<unsigned char>(m, 255), "255"},
      {"int16 1", readStoredLabel<short>(m, 1), "1"},
      {"int32 65535", readStoredLabel<int>(m, 65535), "65535"},
      {"float 0.7", readStoredLabel<float>(m, 0.7f), "0"},
      {"float 1.0", readStoredLabel<float>(m, 1.0f), "1"},
      {"double 2.9", readStoredLabel<double>(m, 2.9), "2"},
      {"int16 -1", readStoredLabel<short>(m, -1), refused + "-1" + range},
      {"int8 -128", readStoredLabel<signed char>(m, -128), refused + "-128" + range},
      {"int32 65536", readStoredLabel<int>(m, 65536), refused + "65536" + range},
      {"int32 -65536", readStoredLabel<int>(m, -65536), refused + "-65536" + range},
      {"uint32 70000", readStoredLabel<unsigned int>(m, 70000), refused + "70000" + range},
      {"float -0.5", readStoredLabel<float>(m, -0.5f), refused + "-0.5" + range},
      {"float 1e10", readStoredLabel<float>(m, 1e10f), refused + "1e+10" + range},
      {"float NaN", readStoredLabel<float>(m, std::nanf("")), refused + "nan" + range},
      {"float inf", readStoredLabel<float>(m, inf), refused + "inf" + range},
      {"float -inf", readStoredLabel<float>(m, -inf), refused + "-inf" + range},
  };
  // Fractions are dropped, so 0.7 reads as 0 and 2.9 as 2, but -0.5 is refused although dropping
  // its fraction would give 0. The integers just outside the range matter because 16 bits would
  // wrap them to plausible labels: 65536 and -65536 to 0, 70000 to 4464.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read, c.expected) << c.name;
  }
}

namespace {
// The description of the reader's refusal of `fileName` as a mask.
std::string readRefusal(const std::string& fileName) {
  VerboseGuard quiet(false);
  try {
    readImage<MaskImage>(fileName.c_str());
  } catch (const itk::ImageFileReaderException& e) {
    return e.GetDescription();
  }
  return "no exception";
}
} // namespace

TEST(ReadImage, RefusalCountsEveryVoxelOutsideTheLabels) {
  TemporaryDirectory dir;
  const std::string name = dir.file("ct.nrrd");
  // Three voxels lie outside the range: -1000 twice and -5 once. 3000 is no problem, being below
  // 65535. The message counts voxels, not distinct values, and quotes one of them.
  writeFile<short>(name, {-1000, 0, 1, -1000, 40, 3000, -5, 0}, makeSize(2, 2, 2));
  EXPECT_EQ(readRefusal(name), name + ": 3 voxels hold values that no label can be (-1000 "
                                      "among them); labels are whole numbers from 0 to 65535");
}

TEST(ReadImage, NiftiFloatsThatAreNoNumberAreRefused) {
  // The NIfTI reader sets them to 0 itself; its own count is what tells.
  TemporaryDirectory dir;
  const std::string name = dir.file("m.nii.gz");
  std::vector<float> values(8, 1.0f);
  values[2] = std::nanf("");
  values[5] = std::numeric_limits<float>::infinity();
  writeNiftiFile(name, {{2, 2, 2}, 16, 32}, storedBytes(values));
  // Unlike the other refusals this one quotes no value, because the originals are gone by the time
  // the voxels arrive. The count of 2 covers the NaN and the infinity together.
  EXPECT_EQ(readRefusal(name),
            name + ": 2 voxels hold a value that no label can be (NaN or infinity)");
}

TEST(ReadImage, ScaledNiftiReadsAsScaledAndCountsStoredBytes) {
  // int16 0/2 with slope 0.5 is the 0/1 mask; the toolkit reports it as
  // float, yet the file holds 2 bytes a voxel.
  TemporaryDirectory dir;
  const auto mask = makeRandomImage(makeSize(6, 5, 4), 3);
  // The 120 voxels take 240 bytes as int16. Reckoned from the float type that the toolkit reports
  // they would need 480, and a complete file would look cut short.
  const std::size_t count = 6 * 5 * 4;
  std::vector<short> doubled(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Doubling here and the slope of 0.5 cancel out: a 1 is stored as 2 and reads as 2 * 0.5 = 1.
    doubled[i] = static_cast<short>(2 * mask->GetBufferPointer()[i]);
  }
  NiftiFields fields{{6, 5, 4}, 4, 16};
  fields.slope = 0.5f;
  for (const char* name : {"scaled.nii", "scaled.nii.gz"}) {
    writeNiftiFile(dir.file(name), fields, storedBytes(doubled));
    VerboseGuard quiet(false);
    auto image = readImage<MaskImage>(dir.file(name).c_str());
    EXPECT_EQ(voxels(image), voxels(mask)) << name;
  }
}

TEST(ReadImage, ExtraAxesOfOnePositionAreFine) {
  // In the mask's own type and in types that are converted as they are read:
  // the NIfTI reader drops the extra axes itself, the MetaImage reader keeps
  // them.
  const std::vector<MaskPixel> labels = {0, 1, 1, 0, 0, 0, 1, 1};
  const std::string u8 = storedBytes(std::vector<unsigned char>(labels.begin(), labels.end()));
  const std::string f32 = storedBytes(std::vector<float>(labels.begin(), labels.end()));
  // Builds the MetaImage by hand to get five axes. ElementDataFile has to be the last line of the
  // header, as the voxel bytes start right after its line break.
  const auto metaImage = [](const char* elementType, const std::string& data) {
    return std::string("ObjectType = Image\nNDims = 5\nDimSize = 2 2 2 1 1\nElementType = ") +
           elementType + "\nElementDataFile = LOCAL\n" + data;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  // In the NIfTI entries the two numbers after the extents go with the bytes written: 2 and 8 with
  // unsigned char, 16 and 32 with float. A mismatch would make the reader misjudge the data. The
  // lambdas refer to the locals above, which outlive the loop that calls them.
  const Case cases[] = {
      {"m.nii",
       [&](const std::string& f) {
         writeNiftiFile(f, {{2, 2, 2, 1, 1}}, storedBytes(labels));
       }},
      {"u8.nii",
       [&](const std::string& f) {
         writeNiftiFile(f, {{2, 2, 2, 1}, 2, 8}, u8);
       }},
      {"f32.nii",
       [&](const std::string& f) {
         writeNiftiFile(f, {{2, 2, 2, 1, 1}, 16, 32}, f32);
       }},
      {"m.mha",
       [&](const std::string& f) {
         writeTextFile(f, metaImage("MET_USHORT", storedBytes(labels)));
       }},
      {"u8.mha", [&](const std::string& f) { writeTextFile(f, metaImage("MET_UCHAR", u8)); }},
      {"f32.mha", [&](const std::string& f) { writeTextFile(f, metaImage("MET_FLOAT", f32)); }},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    const std::string name = dir.file(c.name);
    c.write(name);
    VerboseGuard quiet(false);
    auto image = readImage<MaskImage>(name.c_str());
    EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(), makeSize(2, 2, 2)) << c.name;
    EXPECT_EQ(voxels(image), labels) << c.name;
  }
}

// Large enough that whole 2 MiB blocks of the buffers go on huge pages.
TEST(ReadImage, VolumesOfManyMegabytesReadWholeIntoTheBufferTheyReserved) {
  const auto size = makeSize(160, 128, 96);
  const std::size_t count = 160 * 128 * 96;
  std::vector<unsigned char> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Multiples of 7 modulo 251 alone would repeat every 251 voxels; the second term shifts the
    // pattern by one every 4093 voxels, so misplaced blocks are easier to notice. Voxel 4093 holds
    // 38 where the plain pattern would give 37. The largest value, 250, fits the type.
    values[i] = static_cast<unsigned char>((i * 7 + i / 4093) % 251);
  }
  const std::vector<MaskPixel> expected(values.begin(), values.end());
  TemporaryDirectory dir;
  writeFile<unsigned char>(dir.file("u8.mha"), values, size);
  writeFile<MaskPixel>(dir.file("u16.mha"), expected, size);

  VerboseGuard quiet(false);
  for (const char* name : {"u8.mha", "u16.mha"}) {
    auto image = readImage<MaskImage>(dir.file(name).c_str());
    EXPECT_EQ(image->GetPixelContainer()->Size(), count) << name;
    EXPECT_TRUE(voxels(image) == expected) << name;
  }

  // The reader's output keeps the buffer reserved for it.
  auto reader = itk::ImageFileReader<MaskImage>::New();
  reader->SetFileName(dir.file("u16.mha"));
  // The order matters: the header must be read first so that the output knows its size, then the
  // buffer is reserved, and the pointer is taken before Update. If the reader allocated again, the
  // pointers would differ. The 16-bit file is used since it needs no conversion.
  reader->UpdateOutputInformation();
  reserveOnHugePages(reader->GetOutput(), count);
  const MaskPixel* reserved = reader->GetOutput()->GetBufferPointer();
  reader->Update();
  EXPECT_EQ(reader->GetOutput()->GetBufferPointer(), reserved);
  EXPECT_TRUE(voxels(reader->GetOutput()) == expected);
}

TEST(CheckReaderReport, FailsOnReportsOfDataNotRead) {
  struct Case {
    const char* report;
    bool fails;
  };
  // Not every message means lost data: the libpng warning concerns a colour profile and must pass,
  // as must an empty report.
  const Case cases[] = {
      {"", false},
      {"libpng warning: iCCP: known incorrect sRGB profile\n", false},
      {"MetaImage: M_ReadElementsData: data not read completely\n   ideal = 8192 : actual = 0\n",
       true},
      {"MetaImage: Read: cannot construct file\n", true},
      {"MetaImage: Read: cannot open slice\n", true},
      {"Uncompress failed\n", true},
      {"++ WARNING: nifti_read_buffer(m.nii):\n   data bytes needed = 8192\n   data bytes input  = "
       "4096\n   number missing    = 4096 (set to 0)\n",
       true},
  };
  for (const auto& c : cases) {
    if (c.fails) {
      try {
        checkReaderReport(c.report, "m.mhd");
        ADD_FAILURE() << "passed: " << c.report;
      } catch (const itk::ImageFileReaderException& e) {
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the description begins with the text. What follows it is left open and printed
        // on failure.
        EXPECT_EQ(
            std::string(e.GetDescription()).rfind("m.mhd: the voxel data was not read whole", 0),
            0u)
            << e.GetDescription();
      }
    } else {
      EXPECT_NO_THROW(checkReaderReport(c.report, "m.mhd")) << c.report;
    }
  }
}

namespace {
// Joins the two steps of looking at a file: choosing the image IO for its format, then taking the
// description from that IO.
InputDescription describe(const std::string& fileName) {
  auto io = createReadIO(fileName.c_str());
  return describeInput(io, fileName);
}
} // namespace

// The description names every file the read takes, where its voxels start
// and how many there are, from the format's own header reader.
TEST(DescribeInput, NamesTheFilesOffsetsAndBytesOfEachLayout) {
  TemporaryDirectory dir;
  const std::vector<MaskPixel> labels = {0, 1, 1, 0, 0, 0, 1, 1};
  const auto size = makeSize(2, 2, 2);
  writeFile<MaskPixel>(dir.file("m.mha"), labels, size);
  // This header and the .nhdr below both use m.raw. The second write replaces the first one's data
  // file, which does no harm here because both hold the same 16 bytes.
  writeFile<MaskPixel>(dir.file("m.mhd"), labels, size);
  writeFile<MaskPixel>(dir.file("m.nhdr"), labels, size);
  writeFile<MaskPixel>(dir.file("m.hdr"), labels, size);
  writeFile<MaskPixel>(dir.file("m.nii"), labels, size);
  writeTextFile(dir.file("t.vtk"),
                "# vtk DataFile Version 3.0\nm\nASCII\nDATASET STRUCTURED_POINTS\n"
                "DIMENSIONS 2 2 2\nSPACING 1 1 1\nORIGIN 0 0 0\nPOINT_DATA 8\n"
                "SCALARS s unsigned_char 1\nLOOKUP_TABLE default\n"
                "0 1 1 0 0 0 1 1\n");
  const std::string mha = readTextFile(dir.file("m.mha"));
  struct Case {
    const char* name;
    std::vector<std::string> files;
    Encoding encoding;
    std::string dataFile;
    std::uintmax_t offset;
    std::uintmax_t bytes;
  };
  // Eight labels of 2 bytes make 16. In the .mha they end the file, so the offset is its length
  // less 16; separate data files start at 0; the .nii voxels follow a header of 348 bytes and 4
  // more. The .vtk values start after 165 characters of header, and its 8 bytes count one per
  // voxel as read, not the characters of the text.
  const Case cases[] = {
      {"m.mha", {"m.mha"}, Encoding::raw, "m.mha", mha.size() - 16, 16},
      {"m.mhd", {"m.mhd", "m.raw"}, Encoding::raw, "m.raw", 0, 16},
      {"m.nhdr", {"m.nhdr", "m.raw"}, Encoding::raw, "m.raw", 0, 16},
      {"m.hdr", {"m.hdr", "m.img"}, Encoding::raw, "m.img", 0, 16},
      {"m.nii", {"m.nii"}, Encoding::raw, "m.nii", 352, 16},
      {"t.vtk", {"t.vtk"}, Encoding::text, "t.vtk", 165, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InputDescription d = describe(dir.file(c.name));
    std::vector<std::string> files;
    for (const auto& file : d.files) {
      files.push_back(fs::path(file).filename().string());
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(d.encoding, c.encoding);
    // Stops the test if there is not exactly one stretch of data, as the lines below use the first
    // element.
    ASSERT_EQ(d.data.size(), 1u);
    EXPECT_EQ(fs::path(d.data[0].path).filename().string(), c.dataFile);
    EXPECT_EQ(d.data[0].offset, c.offset);
    EXPECT_EQ(d.data[0].bytes, c.bytes);
    EXPECT_EQ(d.size, (std::vector<itk::SizeValueType>{2, 2, 2}));
    EXPECT_EQ(d.components, 1u);
  }
}

// An input replaced by a rename between the header's read and the voxels'
// read (the header, or only a data file it names): never one file's geometry
// with the other's voxels, but a refusal that names the input.
TEST(ReadImage, AnInputReplacedBetweenItsHeaderAndItsVoxelsIsRefused) {
  TemporaryDirectory dir;
  const std::vector<MaskPixel> flat = {0, 1, 1, 0, 1, 1, 1, 0};
  const std::vector<MaskPixel> other = {1, 0, 0, 1, 0, 0, 0, 1};
  struct Case {
    const char* input;
    const char* replacement; // renamed over `replaced`
    const char* replaced;
    const char* named; // the file the refusal names beside the input
  };
  const Case cases[] = {
      {"m.mha", "n.mha", "m.mha", nullptr},  {"m.nii", "n.nii", "m.nii", nullptr},
      {"m.mhd", "n.mhd", "m.mhd", nullptr},  {"m.mhd", "n.raw", "m.raw", "m.raw"},
      {"m.nhdr", "n.raw", "m.raw", "m.raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " <- " + c.replacement);
    const std::string extension = fs::path(c.input).extension().string();
    writeFile<MaskPixel>(dir.file(c.input), flat, makeSize(2, 2, 2));
    // Same bytes of voxels, other geometry and labels.
    writeFile<MaskPixel>(dir.file("n" + extension), other, makeSize(4, 2, 1));
    std::string read;
    {
      verbose = false;
      betweenHeaderAndVoxels = [&] { fs::rename(dir.file(c.replacement), dir.file(c.replaced)); };
      try {
        auto image = readImage<MaskImage>(dir.file(c.input).c_str());
        ADD_FAILURE() << "read a replaced input as an image of "
                      << image->GetLargestPossibleRegion().GetSize();
      } catch (const itk::ExceptionObject& e) {
        read = e.GetDescription();
      }
      betweenHeaderAndVoxels = nullptr;
      verbose = true;
    }
    EXPECT_EQ(read.rfind(dir.file(c.input) + ": the input changed while it was read", 0), 0u)
        << read;
    if (c.named) {
      EXPECT_NE(read.find(c.named), std::string::npos) << read;
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      fs::remove(entry.path());
    }
  }
  // Left alone, the same read gives the file.
  writeFile<MaskPixel>(dir.file("m.mhd"), flat, makeSize(2, 2, 2));
  betweenHeaderAndVoxels = [] {};
  verbose = false;
  auto image = readImage<MaskImage>(dir.file("m.mhd").c_str());
  verbose = true;
  betweenHeaderAndVoxels = nullptr;
  EXPECT_EQ(std::vector<MaskPixel>(image->GetBufferPointer(), image->GetBufferPointer() + 8), flat);
}

// Whatever a reader does as it reads the header or the voxels (aborts,
// segfaults, lets an exception reach std::terminate or out of the toolkit,
// exits), readImage throws one exception that names the file, says how the
// reader ended and holds what it printed.
TEST(ReadImage, AReaderThatEndsTheProcessEndsInARefusalOfTheFile) {
  itk::ObjectFactoryBase::RegisterFactory(
      CrashingImageIOFactory::New(), itk::ObjectFactoryEnums::InsertionPosition::INSERT_AT_FRONT);
  TemporaryDirectory dir;
  struct Case {
    const char* what;
    const char* description; // after "<file>: "
    bool printed;
  };
  // Under the address sanitizer a segfault is its report and an abort.
  const Case cases[] = {
      {"voxels-abort",
       "the toolkit's reader ended the process (Aborted) as it read the voxels: "
       "crashing reader: abort in the voxels",
       true},
      {"voxels-segfault", "the toolkit's reader ended the process (", true},
      {"voxels-terminate",
       "the toolkit's reader ended the process (Aborted) as it read the "
       "voxels: crashing reader: terminate in the voxels",
       true},
      {"voxels-exit",
       "the toolkit's reader ended the process (exit status 3) as it read the "
       "voxels: crashing reader: exit in the voxels",
       true},
      {"voxels-foreign", "the toolkit's reader threw an exception of no kind it knows", false},
      {"header-abort",
       "the toolkit's readers end the process (Aborted) as they read its header: "
       "the file is damaged: crashing reader: abort in the header",
       true},
  };
  verbose = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = dir.file(std::string(c.what) + ".crash");
    writeTextFile(name, std::string(c.what) + "\n");
    std::string description;
    try {
      readImage<MaskImage>(name.c_str());
      ADD_FAILURE() << "read";
    } catch (const itk::ExceptionObject& e) {
      description = e.GetDescription();
    }
    EXPECT_EQ(description.rfind(name + ": " + c.description, 0), 0u) << description;
    if (c.printed) {
      EXPECT_NE(description.find("crashing reader: " +
                                 std::string(c.what).substr(std::string(c.what).find('-') + 1)),
                std::string::npos)
          << description;
    }
  }
  // The same reader, left to read, gives its voxels.
  writeTextFile(dir.file("intact.crash"), "none\n");
  auto image = readImage<MaskImage>(dir.file("intact.crash").c_str());
  verbose = true;
  EXPECT_EQ(std::vector<MaskPixel>(image->GetBufferPointer(), image->GetBufferPointer() + 8),
            (std::vector<MaskPixel>{0, 1, 0, 1, 0, 1, 0, 1}));
  for (auto* factory : itk::ObjectFactoryBase::GetRegisteredFactories()) {
    if (dynamic_cast<CrashingImageIOFactory*>(factory) != nullptr) {
      itk::ObjectFactoryBase::UnRegisterFactory(factory);
      break;
    }
  }
}

// The child hands its voxels' whole pages to the parent by reference, and
// copies the parts of a page the image shares with its allocator's own
// memory, which the allocator writes once the image is freed: every voxel
// arrives as the file holds it, whatever the image's size (less than a page,
// a page and a little, past the pipe's megabyte, several huge pages), stored
// as labels or as another type that the read converts.
TEST(ReadImage, EveryVoxelReadInAChildArrivesAsTheFileHoldsIt) {
  TemporaryDirectory dir;
  const itk::Size<3> sizes[] = {makeSize(1, 1, 1), makeSize(3, 5, 7), makeSize(2049, 1, 1),
                                makeSize(131, 67, 61), makeSize(257, 255, 67)};
  verbose = false;
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::PrintToString(size));
    const std::size_t count = size[0] * size[1] * size[2];
    std::vector<MaskPixel> values(count);
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = static_cast<MaskPixel>((i * 2654435761u) >> 7);
      bytes[i] = static_cast<unsigned char>(values[i] % 251);
    }
    writeFile<MaskPixel>(dir.file("m.mha"), values, size);
    writeFile<unsigned char>(dir.file("b.mha"), bytes, size);
    const auto read = readImage<MaskImage>(dir.file("m.mha").c_str());
    const auto converted = readImage<MaskImage>(dir.file("b.mha").c_str());
    ASSERT_EQ(read->GetLargestPossibleRegion().GetSize(), size);
    EXPECT_EQ(std::vector<MaskPixel>(read->GetBufferPointer(), read->GetBufferPointer() + count),
              values);
    ASSERT_EQ(converted->GetLargestPossibleRegion().GetSize(), size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), converted->GetBufferPointer()));
  }
  verbose = true;
}

namespace {
int forks = 0;
void countFork() {
  ++forks;
}
} // namespace

// A fork copies only the calling thread: a process with a thread of its own
// (not the toolkit's pool, which the toolkit stops for a fork) reads in
// process and never forks, and forks for its reads again once that thread is
// gone; a process that reads in process only never forks.
TEST(ReadImage, AProcessWithThreadsOfItsOwnNeverForksForARead) {
  static const int registered = pthread_atfork(countFork, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  TemporaryDirectory dir;
  const std::vector<MaskPixel> flat = {0, 1, 1, 0, 1, 1, 1, 0};
  writeFile<MaskPixel>(dir.file("m.mha"), flat, makeSize(2, 2, 2));
  const auto readCountingForks = [&] {
    const int before = forks;
    verbose = false;
    const auto image = readImage<MaskImage>(dir.file("m.mha").c_str());
    verbose = true;
    EXPECT_EQ(std::vector<MaskPixel>(image->GetBufferPointer(), image->GetBufferPointer() + 8),
              flat);
    return forks - before;
  };
  EXPECT_EQ(readCountingForks(), 1); // the toolkit's pool is there from now on
  EXPECT_EQ(readCountingForks(), 1);
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  std::thread own([&] {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return done; });
  });
  EXPECT_EQ(readCountingForks(), 0);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  released.notify_all();
  own.join();
  EXPECT_EQ(readCountingForks(), 1);
  readInProcessOnly(true);
  EXPECT_EQ(readCountingForks(), 0);
  readInProcessOnly(false);
  EXPECT_EQ(readCountingForks(), 1);
}
