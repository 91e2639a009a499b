// The header fields that the toolkit's readers read otherwise than their
// format's own standard says: each file is built byte by byte (or written by
// the toolkit and patched), and either reads as the voxels it stores or is
// refused in one line that names the rule.

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures.h"
#include "RunBudget.h"

namespace fs = std::filesystem;

namespace {
constexpr itk::SizeValueType nx = 6, ny = 5, nz = 4;

// A mask that no shift, swap or permutation of its voxels leaves as it is:
// a block off the centre, with a tail along x.
MaskImage::Pointer storedMask() {
  auto mask = makeImage(makeSize(nx, ny, nz));
  for (itk::IndexValueType z = 1; z < 3; ++z)
    for (itk::IndexValueType y = 1; y < 4; ++y)
      for (itk::IndexValueType x = 1; x < 3; ++x) {
        mask->SetPixel(makeIndex(x, y, z), 1);
      }
  mask->SetPixel(makeIndex(4, 2, 2), 1);
  return mask;
}

std::vector<MaskPixel> storedVoxels() {
  const auto mask = storedMask();
  return {mask->GetBufferPointer(), mask->GetBufferPointer() + nx * ny * nz};
}

// The voxels as unsigned 16-bit words, most significant byte first.
std::string bigEndianWords(const std::vector<MaskPixel>& values) {
  std::string bytes;
  for (const auto value : values) {
    bytes += static_cast<char>(value >> 8);
    bytes += static_cast<char>(value & 0xFF);
  }
  return bytes;
}

std::string nrrdHeader(const std::string& fields) {
  return "NRRD0004\ntype: unsigned short\ndimension: 3\nsizes: 6 5 4\nspacings: 1 1 1\n"
         "endian: little\n" +
         fields + "\n\n";
}

std::string metaHeader(const std::string& fields, const std::string& dataFile) {
  return "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
         "DimSize = 6 5 4\nElementSpacing = 1 1 1\nElementType = MET_USHORT\n" +
         fields + "ElementDataFile = " + dataFile + "\n";
}

// A binary legacy VTK file whose point data hold the attributes in `attributes`,
// each a header line and its data.
std::string vtkFile(const std::string& attributes) {
  return "# vtk DataFile Version 3.0\nmask\nBINARY\nDATASET STRUCTURED_POINTS\n"
         "DIMENSIONS 6 5 4\nSPACING 1 1 1\nORIGIN 0 0 0\nPOINT_DATA 120\n" +
         attributes;
}

std::string vtkScalars() {
  return "SCALARS mask unsigned_short 1\nLOOKUP_TABLE default\n" + bigEndianWords(storedVoxels()) +
         "\n";
}

// Vectors of zeros: read as the mask, they would make it all background.
std::string vtkVectors() {
  return "VECTORS flow unsigned_short\n" + std::string(120 * 3 * 2, '\0') + "\n";
}

// `bytes` as a gzip stream.
std::string gzipped(const TemporaryDirectory& dir, const std::string& bytes) {
  const std::string name = dir.file("stream.gz");
  gzFile out = gzopen(name.c_str(), "wb");
  gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(out);
  const std::string stream = readTextFile(name);
  fs::remove(name);
  return stream;
}

void putInt32(const std::string& fileName, std::size_t at, std::int32_t value) {
  std::string bytes = readTextFile(fileName);
  std::memcpy(&bytes[at], &value, sizeof value);
  writeTextFile(fileName, bytes);
}

struct HeaderCase {
  const char* name;
  // Makes the input in the directory; returns its name.
  std::function<std::string(const TemporaryDirectory&)> make;
  // A part of the refusal's line, or none: the file reads as the voxels it stores.
  const char* refusal = nullptr;
};

const HeaderCase headerCases[] = {
    // NIfTI-1: "If the scl_slope field is nonzero, then each voxel value in
    // the dataset should be scaled"; slope 0 leaves the values as stored.
    {"NiftiSlopeZeroIsNoScaling",
     [](const TemporaryDirectory& dir) {
       NiftiFields fields;
       fields.dims = {nx, ny, nz};
       fields.slope = 0;
       fields.intercept = 3;
       writeNiftiFile(dir.file("m.nii"), fields, storedBytes(storedVoxels()));
       return std::string("m.nii");
     }},
    {"NiftiVoxelOffsetInsideTheHeader",
     [](const TemporaryDirectory& dir) {
       NiftiFields fields;
       fields.dims = {nx, ny, nz};
       fields.voxOffset = 100;
       writeNiftiFile(dir.file("m.nii"), fields, storedBytes(storedVoxels()));
       return std::string("m.nii");
     },
     "m.nii: the header's voxel offset (vox_offset) is 100, inside the header; a single-file "
     "NIfTI-1 image's voxels start at byte 352 or later"},
    // NRRD, byte skip: -1 puts the data at the end of the file, after the
    // header; a file too short for them leaves the header's text in their place.
    {"NrrdByteSkipFromTheEnd",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.nrrd"), nrrdHeader("encoding: raw\nbyte skip: -1") + "junk" +
                                             storedBytes(storedVoxels()));
       return std::string("m.nrrd");
     }},
    {"NrrdByteSkipFromTheEndShort",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.nrrd"), nrrdHeader("encoding: raw\nbyte skip: -1") +
                                             storedBytes(storedVoxels()).substr(10));
       return std::string("m.nrrd");
     },
     "m.nrrd: the voxel data is incomplete (230 of 240 bytes)"},
    {"NrrdByteSkipOtherNegative",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.nrrd"), nrrdHeader("encoding: raw\nbyte skip: -5") +
                                             storedBytes(storedVoxels()) + "tail!");
       return std::string("m.nrrd");
     },
     "m.nrrd: the header's byte skip is -5; a byte skip is 0 or more, or -1 for data that end "
     "the file"},
    {"NrrdByteSkipFromTheEndOfGzipData",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.nrrd"), nrrdHeader("encoding: gzip\nbyte skip: -1") +
                                             gzipped(dir, storedBytes(storedVoxels())));
       return std::string("m.nrrd");
     },
     "m.nrrd: the header's byte skip is -1 (data that end the file), which only raw data can "
     "have"},
    // MetaImage, HeaderSize: bytes to skip at the start of the data file, or
    // -1 for data that end it.
    {"MetaImageHeaderSizeFromTheEndShort",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mha"), metaHeader("HeaderSize = -1\n", "LOCAL") +
                                            storedBytes(storedVoxels()).substr(10));
       return std::string("m.mha");
     },
     "m.mha: the voxel data is incomplete (230 of 240 bytes)"},
    {"MetaImageHeaderSizeOtherNegative",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.raw"), "skip!" + storedBytes(storedVoxels()));
       writeTextFile(dir.file("m.mhd"), metaHeader("HeaderSize = -5\n", "m.raw"));
       return std::string("m.mhd");
     },
     "m.mhd: the header's HeaderSize is -5; it is 0 or more, or -1 for data that end the data "
     "file"},
    {"MetaImageHeaderSizeWithLocalData",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mha"), metaHeader("HeaderSize = 4\n", "LOCAL") + "skip" +
                                            storedBytes(storedVoxels()));
       return std::string("m.mha");
     },
     "m.mha: the header's HeaderSize is 4 with ElementDataFile = LOCAL"},
    {"MetaImageHeaderSizeOfADataFile",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.raw"), "skip" + storedBytes(storedVoxels()));
       writeTextFile(dir.file("m.mhd"), metaHeader("HeaderSize = 4\n", "m.raw"));
       return std::string("m.mhd");
     }},
    // Stimulate, dataType: LWORD is a 32-bit integer, as the toolkit's own
    // writer stores one, and its reader reads as 16-bit ones.
    {"StimulateLongWords",
     [](const TemporaryDirectory& dir) {
       const auto voxels = storedVoxels();
       writeFile<int>(dir.file("m.spr"), std::vector<int>(voxels.begin(), voxels.end()),
                      makeSize(nx, ny, nz));
       EXPECT_NE(readTextFile(dir.file("m.spr")).find("dataType: LWORD"), std::string::npos);
       return std::string("m.spr");
     },
     "m.spr: the header's dataType is LWORD (32-bit integers), which the toolkit's reader reads "
     "as WORD"},
    // VTK legacy: the mask is the SCALARS attribute of the point data.
    {"VtkScalarsBeforeVectors",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.vtk"), vtkFile(vtkScalars() + vtkVectors()));
       return std::string("m.vtk");
     }},
    {"VtkVectorsBeforeScalars",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.vtk"), vtkFile(vtkVectors() + vtkScalars()));
       return std::string("m.vtk");
     },
     "m.vtk: its point data hold VECTORS before their SCALARS"},
    // MRC: mapc, mapr, maps (bytes 64 to 75) name the axes of the columns,
    // rows and sections.
    {"MrcAxesPermuted",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mrc"), storedMask());
       putInt32(dir.file("m.mrc"), 64, 3);
       putInt32(dir.file("m.mrc"), 72, 1);
       return std::string("m.mrc");
     },
     "m.mrc: the header stores the axes in the order 3, 2, 1 (mapc, mapr, maps); only columns "
     "along x, rows along y and sections along z (1, 2, 3) are read"},
    // The closing's ball has the first spacing less 0.0001 as its radius.
    {"FirstSpacingBelowTheClosingsLeast",
     [](const TemporaryDirectory& dir) {
       std::string header = metaHeader("", "LOCAL");
       header.replace(header.find("ElementSpacing = 1"), 18, "ElementSpacing = 5e-07");
       writeTextFile(dir.file("m.mha"), header + storedBytes(storedVoxels()));
       return std::string("m.mha");
     },
     "m.mha: the first voxel spacing, 5e-07, is below 0.0001, the least the closing's ball "
     "takes"},
    // Less than a voxel below it, the ball is a single cell, as it has
    // always been.
    {"FirstSpacingJustBelowTheClosingsLeast",
     [](const TemporaryDirectory& dir) {
       std::string header = metaHeader("", "LOCAL");
       header.replace(header.find("ElementSpacing = 1"), 18, "ElementSpacing = 8e-05");
       writeTextFile(dir.file("m.mha"), header + storedBytes(storedVoxels()));
       return std::string("m.mha");
     }},
    {"FirstSpacingOfAnLsmFileInMetres",
     [](const TemporaryDirectory& dir) {
       auto mask = storedMask();
       mask->SetSpacing(makeSpacing(5e-7, 5e-7, 1e-6));
       writeMaskFile(dir.file("m.lsm"), mask);
       return std::string("m.lsm");
     },
     "m.lsm: the first voxel spacing, 5e-07 metres, is below 0.0001, the least the closing's "
     "ball takes"},
    {"FirstSpacingOfANiftiFileInMillimetres",
     [](const TemporaryDirectory& dir) {
       NiftiFields fields;
       fields.dims = {nx, ny, nz};
       writeNiftiFile(dir.file("m.nii"), fields, storedBytes(storedVoxels()));
       std::string bytes = readTextFile(dir.file("m.nii"));
       const float spacing = 5e-5f;
       std::memcpy(&bytes[80], &spacing, sizeof spacing); // pixdim[1]
       bytes[123] = 2;                                    // xyzt_units: NIFTI_UNITS_MM
       writeTextFile(dir.file("m.nii"), bytes);
       return std::string("m.nii");
     },
     "m.nii: the first voxel spacing, 5e-05 mm, is below 0.0001"},
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
  *out << c.name;
}

// The map the tool makes of the stored mask, from a plain MetaImage file.
DistanceImage::Pointer storedMasksMap() {
  TemporaryDirectory dir;
  writeMaskFile(dir.file("plain.mha"), storedMask());
  const auto run = runTool({"plain.mha", "plain"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  return readQuietly(dir.file("plain-ddm.mhd"));
}

class HeaderRule : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRule, ReadsTheStoredVoxelsOrRefusesInOneLine) {
  TemporaryDirectory dir;
  const std::string input = GetParam().make(dir);
  const auto before = listFiles(dir.path());
  const auto run = runTool({input, "out"}, dir.path());
  if (GetParam().refusal != nullptr) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Reading <" + input + "> ... ");
    EXPECT_EQ(run.err.rfind("Exception caught : ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(GetParam().refusal), std::string::npos) << run.err;
    EXPECT_EQ(listFiles(dir.path()), before);
    // The read refuses it too, before any voxel, with the run's own requirements.
    verbose = false;
    EXPECT_THROW(
        readImage<MaskImage>(dir.file(input).c_str(), runRequirements(dir.file("out-ddm.mhd"))),
        itk::ExceptionObject);
    verbose = true;
    return;
  }
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The voxels as stored, and the map the tool makes of them.
  const auto read = readQuietly<MaskImage>(dir.file(input));
  ASSERT_EQ(read->GetLargestPossibleRegion().GetSize(), makeSize(nx, ny, nz));
  EXPECT_TRUE(sameVoxels(read.GetPointer(), storedMask().GetPointer()));
  EXPECT_TRUE(
      sameVoxels(readQuietly(dir.file("out-ddm.mhd")).GetPointer(), storedMasksMap().GetPointer()));
}

INSTANTIATE_TEST_SUITE_P(Formats, HeaderRule, testing::ValuesIn(headerCases),
                         [](const testing::TestParamInfo<HeaderCase>& param) {
                           return std::string(param.param.name);
                         });
} // namespace
