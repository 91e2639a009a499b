#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Fixtures.h"
#include "RunBudget.h"
#include "input/FileChecks.h"
#include "memory/MemoryBudget.h"

namespace fs = std::filesystem;

namespace {
// A cube of n voxels a side with a centred ball of squared radius c * c / 2, about 0.71 of the
// half width, so background surrounds it. For n = 16, c is 7.5 and the limit 28.125: along x the
// ball covers voxels 3 to 12, leaving three layers free on each side.
MaskImage::Pointer makeBall(itk::SizeValueType n) {
  auto mask = makeImage(makeSize(n, n, n));
  const double c = (static_cast<double>(n) - 1) / 2;
  // The pointer advances once per inner step, which matches the buffer's order only because x is
  // the innermost loop and z the outermost.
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

// A header for three-dimensional 16-bit unsigned voxels, low byte first. The data file line comes
// last because the reader stops there: with LOCAL the voxel bytes follow its newline, with LIST
// the file names do, and callers simply append either.
std::string metaHeader(const std::string& dimSize, const std::string& spacing,
                       const std::string& dataFile) {
  return "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
         "DimSize = " +
         dimSize + "\nElementSpacing = " + spacing +
         "\nElementType = MET_USHORT\nElementDataFile = " + dataFile + "\n";
}

// Drops the last `bytes` bytes of the file. The count must not exceed the file's size, as the
// unsigned subtraction would wrap to an enormous length.
void cutFile(const std::string& fileName, std::uintmax_t bytes) {
  fs::resize_file(fileName, fs::file_size(fileName) - bytes);
}

// The voxel bytes of a 16^3 ball, as a MetaImage or NIfTI file stores them.
std::string ballBytes() {
  const auto ball = makeBall(16);
  const MaskPixel* voxels = ball->GetBufferPointer();
  // 4096 voxels of two bytes make the 8192 bytes that the messages on incomplete data count
  // against.
  return storedBytes(std::vector<MaskPixel>(voxels, voxels + 16 * 16 * 16));
}
// 512 bytes, so 16 slices make up the 8192 bytes of the ball.
constexpr std::size_t sliceBytes = 16 * 16 * sizeof(MaskPixel);

// A 16^3 ball whose header says `extra` before its data file line.
std::string ballHeader(const std::string& dataFile, const std::string& extra = "") {
  std::string header = metaHeader("16 16 16", "1 1 1", dataFile);
  // Extra fields have to stand before the data file line, since the header ends with it. `extra`
  // brings its own newline, as in "HeaderSize = -1\n"; an empty one leaves the header as it was.
  return header.insert(header.find("ElementDataFile"), extra);
}

// A 2 x 2 x 2 MetaImage of `count` components a voxel of `type`, whose
// voxel 1 holds `voxel` and the others 0.
std::string channelHeader(int count, const char* type) {
  // Ends with the LOCAL line and its newline, so the voxel data can be appended directly, by
  // channels for one-byte types or by a case for wider ones.
  return std::string("ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementNumberOfChannels = ") +
         std::to_string(count) + "\nElementType = " + type + "\nElementDataFile = LOCAL\n";
}

std::string channels(int count, const char* type, const std::vector<int>& voxel) {
  std::string data(8 * static_cast<std::size_t>(count), '\0');
  for (int c = 0; c < count; ++c) {
    // The components of a voxel lie side by side, so voxel 1 starts at byte `count`: with three
    // channels its components are bytes 3, 4 and 5 of 24. This holds for one-byte types only, and
    // `voxel` must have at least `count` values.
    data[static_cast<std::size_t>(count + c)] =
        static_cast<char>(voxel[static_cast<std::size_t>(c)]);
  }
  return channelHeader(count, type) + data;
}

// Sets a code (a short) and a float of a NIfTI header in place.
void patchNifti(const std::string& fileName, std::size_t codeAt, short code, std::size_t at,
                float value) {
  // Works on the raw bytes, so the file must be an uncompressed .nii in this machine's byte order.
  // The offsets are byte positions in the header, and the file's length does not change.
  std::string bytes = readTextFile(fileName);
  std::memcpy(&bytes[codeAt], &code, sizeof code);
  std::memcpy(&bytes[at], &value, sizeof value);
  writeTextFile(fileName, bytes);
}

// One row of the table of refused inputs. `make` is called with a fresh directory; the names it
// returns are relative to it, because the tool is started there.
struct BadInput {
  const char* name;
  // Makes the input files in the directory; returns the input and prefix.
  std::function<std::pair<std::string, std::string>(const TemporaryDirectory&)> make;
  // Matched anywhere in the line, so a row can give just the part that identifies its failure.
  const char* message;           // a part of the error line
  const char* console = nullptr; // the whole console, where a case pins it
};

// Each name becomes part of a test's name, so it has to be unique and made of letters, digits or
// underscores.
const BadInput badInputs[] = {
    {"MissingFile", [](const TemporaryDirectory&) { return std::make_pair("none.mha", "out"); },
     "none.mha", "Reading <none.mha> ... "},
    // Options do not exist: "-h" is just an input name that is not there.
    {"OptionLikeName", [](const TemporaryDirectory&) { return std::make_pair("-h", "x"); }, "-h",
     "Reading <-h> ... "},
    {"EmptyFile",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("empty.mha"), "");
       return std::make_pair("empty.mha", "out");
     },
     "empty.mha"},
    {"DirectoryAsInput",
     [](const TemporaryDirectory& dir) {
       // The name ends like a mask file's, so the extension alone does not give the directory
       // away.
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
       // The header is sound and only the m.raw it names is never written.
       writeTextFile(dir.file("m.mhd"), metaHeader("4 4 4", "1 1 1", "m.raw"));
       return std::make_pair("m.mhd", "out");
     },
     "m.mhd: the voxel data is missing"},
    {"ShortDataFile",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mhd"), makeBall(16));
       // The voxels are in m.raw, so the cut leaves the header untouched and the count is exact:
       // 8192 - 100 = 8092.
       cutFile(dir.file("m.raw"), 100);
       return std::make_pair("m.mhd", "out");
     },
     "the voxel data is incomplete (8092 of 8192 bytes)"},
    {"ShortLocalData",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mha"), makeBall(16));
       // Header and voxels share this file, with the voxels last, so a single byte cut off is the
       // last byte of the last voxel: 8191 remain.
       cutFile(dir.file("m.mha"), 1);
       return std::make_pair("m.mha", "out");
     },
     "the voxel data is incomplete (8191 of 8192 bytes)"},
    {"ShortCompressedData",
     [](const TemporaryDirectory& dir) {
       // Written compressed, which puts the voxels in m.zraw. Random voxels compress badly, so the
       // file is long enough to lose 200 bytes; cutFile needs the cut to be smaller than the file.
       writeMaskFile(dir.file("m.mhd"), makeRandomImage(makeSize(16, 16, 16), 5), true);
       cutFile(dir.file("m.zraw"), 200);
       return std::make_pair("m.mhd", "out");
     },
     "the voxel data is incomplete"},
    {"ShortGzipNifti",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.nii.gz"), makeRandomImage(makeSize(16, 16, 16), 6));
       // The cut hits the compressed stream, whose length says nothing of the number of voxels, so
       // the expected message gives no byte count.
       cutFile(dir.file("m.nii.gz"), 200);
       return std::make_pair("m.nii.gz", "out");
     },
     "m.nii.gz: the voxel data was not read whole"},
    // Voxel data shorter than its header announces, in each format whose data
    // the checks can count.
    {"ShortNifti",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.nii"), makeBall(16));
       cutFile(dir.file("m.nii"), 100);
       return std::make_pair("m.nii", "out");
     },
     "the voxel data is incomplete (8092 of 8192 bytes)"},
    {"ShortByteSwappedNifti",
     [](const TemporaryDirectory& dir) {
       // The header's numbers are stored in the other byte order, so the check has to swap them
       // before it can count; the expected figures are those of the plain file.
       writeByteSwappedNifti(dir.file("m.nii"), makeBall(16));
       cutFile(dir.file("m.nii"), 100);
       return std::make_pair("m.nii", "out");
     },
     "the voxel data is incomplete (8092 of 8192 bytes)"},
    {"ShortAnalyzeData",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.hdr"), makeBall(16));
       // This format keeps header and voxels in two files, so the cut goes to m.img while m.hdr,
       // the input, stays whole.
       cutFile(dir.file("m.img"), 100);
       return std::make_pair("m.hdr", "out");
     },
     "the voxel data is incomplete (8092 of 8192 bytes)"},
    {"ShortAnalyzeDataNamedByItsImageFile",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.hdr"), makeBall(16));
       cutFile(dir.file("m.img"), 100);
       // The same pair of files as in the case above, but with the voxel file given as the input.
       return std::make_pair("m.img", "out");
     },
     "the voxel data is incomplete (8092 of 8192 bytes)"},
    {"ShortGipl",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.gipl"), makeBall(16));
       cutFile(dir.file("m.gipl"), 100);
       return std::make_pair("m.gipl", "out");
     },
     "the voxel data is incomplete (8092 of 8192 bytes)"},
    {"ShortBinaryVtk",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.vtk"), makeBall(16));
       cutFile(dir.file("m.vtk"), 100);
       return std::make_pair("m.vtk", "out");
     },
     "the voxel data is incomplete (8092 of 8192 bytes)"},
    {"ListNamesTooFewSlices",
     [](const TemporaryDirectory& dir) {
       const std::string data = ballBytes();
       std::string names;
       // Eight whole slice files of 512 bytes are listed where DimSize asks for 16, so it is the
       // length of the list that is wrong and not any one file.
       for (int i = 0; i < 8; ++i) {
         writeTextFile(dir.file("s" + std::to_string(i) + ".raw"),
                       data.substr(i * sliceBytes, sliceBytes));
         names += "s" + std::to_string(i) + ".raw\n";
       }
       writeTextFile(dir.file("m.mhd"), ballHeader("LIST") + names);
       return std::make_pair("m.mhd", "out");
     },
     "m.mhd: the header lists 8 data files for 16 slices"},
    {"PatternWithAMissingFile",
     [](const TemporaryDirectory& dir) {
       const std::string data = ballBytes();
       for (int i = 0; i < 16; ++i) {
         // Leaves out slice 9 alone. The names are padded by hand to match the %02d in the header,
         // so the pattern finds the other 15 files and the error has to name s09.raw.
         if (i != 9) {
           writeTextFile(dir.file((i < 10 ? "s0" : "s") + std::to_string(i) + ".raw"),
                         data.substr(i * sliceBytes, sliceBytes));
         }
       }
       writeTextFile(dir.file("m.mhd"), ballHeader("s%02d.raw 0 15 1"));
       return std::make_pair("m.mhd", "out");
     },
     "s09.raw"},
    {"WrongCompressedDataSize",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mhd"), makeBall(16), true);
       const auto size = fs::file_size(dir.file("m.zraw"));
       // Replaces the header only: m.zraw stays whole, but the size now announced is half of its
       // real one, so the data read by that size ends too early.
       writeTextFile(dir.file("m.mhd"),
                     ballHeader("m.zraw", "CompressedData = True\nCompressedDataSize = " +
                                              std::to_string(size / 2) + "\n"));
       return std::make_pair("m.mhd", "out");
     },
     "m.mhd: the voxel data is incomplete"},
    {"CompressedDataSizeBeyondTheFile",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mhd"), makeBall(16), true);
       // Announces 10^15 compressed bytes, far more than m.zraw holds. The expected message shows
       // the announced number, so the size is compared with the file.
       writeTextFile(dir.file("m.mhd"),
                     ballHeader("m.zraw", "CompressedData = True\nCompressedDataSize = "
                                          "1000000000000000\n"));
       return std::make_pair("m.mhd", "out");
     },
     "m.mhd: the voxel data is incomplete (CompressedDataSize is 1000000000000000 bytes"},
    {"HeaderSizeFromTheEndShort",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.raw"), ballBytes().substr(0, 4096));
       // A HeaderSize of -1 tells a MetaImage reader to find the voxels by counting back from the
       // end of the file. With only 4096 bytes there, 8192 cannot be counted back, and the message
       // reports what the file has.
       writeTextFile(dir.file("m.mhd"), ballHeader("m.raw", "HeaderSize = -1\n"));
       return std::make_pair("m.mhd", "out");
     },
     "m.mhd: the voxel data is incomplete (4096 of 8192 bytes)"},
    {"DataFileNameWithASpaceShort",
     [](const TemporaryDirectory& dir) {
       // The message has to count 4096 bytes, which it can do only if the whole name was used; a
       // name split at the space would point to a file that does not exist.
       writeTextFile(dir.file("my mask.raw"), ballBytes().substr(0, 4096));
       writeTextFile(dir.file("m.mhd"), ballHeader("my mask.raw"));
       return std::make_pair("m.mhd", "out");
     },
     "m.mhd: the voxel data is incomplete (4096 of 8192 bytes)"},
    {"DeviceAsDataFile",
     [](const TemporaryDirectory& dir) {
       // An absolute name has to be used as it stands and not be joined to the header's directory;
       // the message repeats it unchanged.
       writeTextFile(dir.file("m.mhd"), ballHeader("/dev/null"));
       return std::make_pair("m.mhd", "out");
     },
     "m.mhd: the data file /dev/null is not a regular file"},
    // Opening a FIFO without a writer would wait for ever (the run's alarm
    // would end it with a signal instead of status 1).
    {"FifoAsDataFile",
     [](const TemporaryDirectory& dir) {
       mkfifo(dir.file("m.raw").c_str(), 0600);
       writeTextFile(dir.file("m.mhd"), ballHeader("m.raw"));
       return std::make_pair("m.mhd", "out");
     },
     "m.raw is not a regular file"},
    {"FifoAsInput",
     [](const TemporaryDirectory& dir) {
       mkfifo(dir.file("m.mha").c_str(), 0600);
       return std::make_pair("m.mha", "out");
     },
     "m.mha is not a regular file"},
    {"NiftiVoxelOffsetPastTheEnd",
     [](const TemporaryDirectory& dir) {
       NiftiFields fields{{16, 16, 16}};
       // An offset of 10^9 bytes lies far beyond a file with little more than 8192 bytes, so no
       // voxel data is left at all.
       fields.voxOffset = 1e9f;
       writeNiftiFile(dir.file("m.nii"), fields, ballBytes());
       return std::make_pair("m.nii", "out");
     },
     "m.nii: the voxel data is missing"},
    {"GzipNiftiVoxelOffsetPastTheEnd",
     [](const TemporaryDirectory& dir) {
       NiftiFields fields{{16, 16, 16}};
       // The same offset inside a gzip file cannot be held against the file's size, so the failure
       // shows up as data not read whole.
       fields.voxOffset = 1e9f;
       writeNiftiFile(dir.file("m.nii.gz"), fields, ballBytes());
       return std::make_pair("m.nii.gz", "out");
     },
     "m.nii.gz: the voxel data was not read whole"},
    {"NiftiVoxelOffsetNotANumber",
     [](const TemporaryDirectory& dir) {
       NiftiFields fields{{16, 16, 16}};
       fields.voxOffset = std::numeric_limits<float>::quiet_NaN();
       writeNiftiFile(dir.file("m.nii.gz"), fields, ballBytes());
       return std::make_pair("m.nii.gz", "out");
     },
     "m.nii.gz: the header's voxel offset (vox_offset) is nan"},
    {"TwoVolumes",
     [](const TemporaryDirectory& dir) {
       // The data for both volumes is complete, so the number of volumes is the only ground for
       // refusing the file.
       writeNiftiFile(dir.file("m.nii"), {{16, 16, 16, 2}}, ballBytes() + ballBytes());
       return std::make_pair("m.nii", "out");
     },
     "m.nii: 2 volumes; the tool takes one 3-D mask"},
    {"LabelBelowZero",
     [](const TemporaryDirectory& dir) {
       std::vector<short> labels(16 * 16 * 16, 1);
       // Stored as signed 16-bit numbers. Copied bit for bit into the unsigned mask, -1 would turn
       // into 65535, a value a label may have, so it has to be caught before the conversion.
       labels[100] = -1;
       writeNiftiFile(dir.file("m.nii"), {{16, 16, 16}, 4, 16}, storedBytes(labels));
       return std::make_pair("m.nii", "out");
     },
     "m.nii: 1 voxel holds a value that no label can be (-1)"},
    // Every component is a label; a voxel the toolkit's reduction of its
    // components would turn into 0 is refused, naming it.
    {"ThreeChannelsMarkedInTheFirstOnly",
     [](const TemporaryDirectory& dir) {
       // Voxel 1 in storage order is [1, 0, 0], because x varies fastest; that is the index the
       // message must give.
       writeTextFile(dir.file("m.mha"), channels(3, "MET_UCHAR", {1, 0, 0}));
       return std::make_pair("m.mha", "out");
     },
     "m.mha: the voxel at [1, 0, 0] holds the components (1, 0, 0), which the toolkit reduces "
     "to 0"},
    {"TwoChannelsMarkedInTheFirstOnly",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mha"), channels(2, "MET_UCHAR", {1, 0}));
       return std::make_pair("m.mha", "out");
     },
     "holds the components (1, 0)"},
    {"FiveChannelsMarkedInTheFirstOnly",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.mha"), channels(5, "MET_UCHAR", {1, 0, 0, 0, 0}));
       return std::make_pair("m.mha", "out");
     },
     "holds the components (1, 0, 0, 0, 0)"},
    {"ComponentBelowZero",
     [](const TemporaryDirectory& dir) {
       // The type is signed, so the byte for -5 has to be read as negative and not as 251. The
       // message counts voxels, not components.
       writeTextFile(dir.file("m.mha"), channels(3, "MET_CHAR", {1, -5, 1}));
       return std::make_pair("m.mha", "out");
     },
     "m.mha: 1 voxel holds a value that no label can be (-5)"},
    {"ComponentNotANumber",
     [](const TemporaryDirectory& dir) {
       const float nan = std::numeric_limits<float>::quiet_NaN();
       std::string data(8 * 3 * sizeof(float), '\0');
       // The data is 8 voxels of 3 floats, 96 bytes, and the NaN goes to byte 12, the first
       // component of voxel 1.
       std::memcpy(&data[3 * sizeof(float)], &nan, sizeof nan);
       writeTextFile(dir.file("m.mha"), channelHeader(3, "MET_FLOAT") + data);
       return std::make_pair("m.mha", "out");
     },
     "no label can be (nan)"},
    // Text values are read one by one: the readers would wrap a value beyond
    // the stored type or stop at a word without a word.
    {"TextValueBeyondItsType",
     [](const TemporaryDirectory& dir) {
       // In eight bits 300 would wrap to 44, a value that looks like any other label. The message
       // has to give the number as the text has it.
       writeTextFile(dir.file("m.nrrd"), "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\n"
                                         "encoding: ascii\n\n0 1 300 1 0 1 1 0\n");
       return std::make_pair("m.nrrd", "out");
     },
     "m.nrrd: the voxel data holds 300, which the stored type unsigned_char cannot hold"},
    {"TextValueBelowItsType",
     [](const TemporaryDirectory& dir) {
       // Here the wrap would go the other way, from -1 to 255.
       writeTextFile(dir.file("m.nrrd"), "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\n"
                                         "encoding: ascii\n\n0 1 -1 1 0 1 1 0\n");
       return std::make_pair("m.nrrd", "out");
     },
     "holds -1, which the stored type unsigned_char cannot hold"},
    {"TextValueNotANumber",
     [](const TemporaryDirectory& dir) {
       // The position in the message counts from 1: after 0 1 1 0 1 the word x is value 6.
       writeTextFile(dir.file("m.mha"), "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\n"
                                        "BinaryData = False\nElementType = MET_UCHAR\n"
                                        "ElementDataFile = LOCAL\n0 1 1 0 1 x 1 0\n");
       return std::make_pair("m.mha", "out");
     },
     "m.mha: the voxel data holds \"x\", which is not a number (value 6 of the voxel data)"},
    // Geometry the toolkit's own code would abort on, or read as no image.
    {"NiftiSformNotANumber",
     [](const TemporaryDirectory& dir) {
       writeNiftiFile(dir.file("m.nii"), {{16, 16, 16}}, ballBytes());
       // A code of 1 at byte 254 switches the sform on, and byte 280 is the first number of its
       // matrix.
       patchNifti(dir.file("m.nii"), 254, short{1}, 280, std::nanf(""));
       return std::make_pair("m.nii", "out");
     },
     "m.nii: the header's sform holds nan"},
    {"NiftiSformInfinite",
     [](const TemporaryDirectory& dir) {
       writeNiftiFile(dir.file("m.nii"), {{16, 16, 16}}, ballBytes());
       // Byte 284 is the matrix entry after the one patched above, so the check has to look beyond
       // the first number, and at infinities as well as NaN.
       patchNifti(dir.file("m.nii"), 254, short{1}, 284, std::numeric_limits<float>::infinity());
       return std::make_pair("m.nii", "out");
     },
     "m.nii: the header's sform holds inf"},
    {"NiftiQformNotANumber",
     [](const TemporaryDirectory& dir) {
       writeNiftiFile(dir.file("m.nii"), {{16, 16, 16}}, ballBytes());
       // Switches the qform on through its own code at byte 252 and spoils the first of its
       // numbers at byte 256.
       patchNifti(dir.file("m.nii"), 252, short{1}, 256, std::nanf(""));
       return std::make_pair("m.nii", "out");
     },
     "m.nii: the header's qform holds nan"},
    {"NiftiSpacingNotANumber",
     [](const TemporaryDirectory& dir) {
       writeNiftiFile(dir.file("m.nii"), {{16, 16, 16}}, ballBytes());
       // The code is set to 0 here, so no qform is in force and the spacing itself has to be
       // refused. Byte 80 is pixdim[1], which the message calls axis 0.
       patchNifti(dir.file("m.nii"), 252, short{0}, 80, std::nanf(""));
       return std::make_pair("m.nii", "out");
     },
     "m.nii: the voxel spacing along axis 0 is nan (pixdim[1])"},
    {"NiftiNegativeSize",
     [](const TemporaryDirectory& dir) {
       // Axes count from 0 in the message, whereas dim keeps the number of dimensions in its first
       // entry, so axis 1 is dim[2].
       writeNiftiFile(dir.file("m.nii"), {{24, -20, 16}}, ballBytes());
       return std::make_pair("m.nii", "out");
     },
     "m.nii: the image's size along axis 1 is -20 (dim[2])"},
    {"VtkSpacingNotANumber",
     [](const TemporaryDirectory& dir) {
       // The eight values are complete and valid; only the spacing is not a number.
       writeTextFile(dir.file("m.vtk"), "# vtk DataFile Version 3.0\nm\nASCII\n"
                                        "DATASET STRUCTURED_POINTS\nDIMENSIONS 2 2 2\n"
                                        "SPACING nan 1 1\nORIGIN 0 0 0\nPOINT_DATA 8\n"
                                        "SCALARS s unsigned_char 1\nLOOKUP_TABLE default\n"
                                        "0 1 1 0 1 1 1 0\n");
       return std::make_pair("m.vtk", "out");
     },
     "m.vtk: the voxel spacing along axis 0 is nan"},
    // Readers that end the process on a damaged file as the toolkit's
    // factory probes it, or read on into a crash.
    {"JpegCutShort",
     [](const TemporaryDirectory& dir) {
       itk::Size<2> size;
       size.Fill(16);
       writeFile<unsigned char, 2>(dir.file("m.jpg"), std::vector<unsigned char>(256, 1), size);
       // The count to cut is the file's size less 100, so exactly the first 100 bytes remain:
       // enough to be recognised as a JPEG, without its end marker.
       cutFile(dir.file("m.jpg"), fs::file_size(dir.file("m.jpg")) - 100);
       return std::make_pair("m.jpg", "out");
     },
     "m.jpg: the JPEG file ends before its end marker; it is cut short"},
    {"DicomCutWithinItsHeader",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.dcm"), makeBall(16));
       // Takes off the 8192 bytes of voxels and 85 more, so the file ends within the header. The
       // tool has to survive this with its own error line, although the message says that the
       // readers abort.
       cutFile(dir.file("m.dcm"), 16 * 16 * 16 * sizeof(MaskPixel) + 85);
       return std::make_pair("m.dcm", "out");
     },
     "m.dcm: the toolkit's readers end the process (Aborted) as they read its header"},
    {"BioRadLensZero",
     [](const TemporaryDirectory& dir) {
       itk::Size<2> size;
       size.Fill(4);
       writeFile<unsigned char, 2>(dir.file("m.pic"), std::vector<unsigned char>(16, 1), size);
       std::string bytes = readTextFile(dir.file("m.pic"));
       bytes[64] = bytes[65] = '\0'; // the objective's power, of which the spacing is a quotient
       writeTextFile(dir.file("m.pic"), bytes);
       return std::make_pair("m.pic", "out");
     },
     "m.pic: the voxel spacing along axis 0 is inf"},
    {"NrrdListNamesTheOutputsDataFile",
     [](const TemporaryDirectory& dir) {
       // With the prefix "out" the tool would write its map to out-ddm.raw, which here holds the
       // input's voxels. The input is otherwise valid, so the refusal rests on the clash of names
       // alone.
       writeTextFile(dir.file("out-ddm.raw"), ballBytes());
       writeTextFile(dir.file("m.nhdr"), "NRRD0004\ntype: uint16\ndimension: 3\nsizes: 16 16 16\n"
                                         "endian: little\nencoding: raw\ndata file: LIST 3\n"
                                         "out-ddm.raw\n");
       return std::make_pair("m.nhdr", "out");
     },
     "out-ddm.raw holds the voxel data of the input m.nhdr"},
    {"KernelBeyondTheLimit",
     [](const TemporaryDirectory& dir) {
       // The radius follows from x alone, 1 - 0.0001 = 0.9999. Along y and z that is ceil(0.9999 /
       // 0.001) = 1000 voxels each way, hence 2 * 1000 + 1 = 2001 cells, against 3 along x.
       writeTextFile(dir.file("m.mha"),
                     metaHeader("16 16 16", "1 0.001 0.001", "LOCAL") + std::string(8192, '\0'));
       return std::make_pair("m.mha", "out");
     },
     "m.mha: Cannot build a ball of radius 0.9999 for spacing [1, 0.001, 0.001]: the kernel [1, "
     "1000, 1000] spans 3 x 2001 x 2001 cells, more than the 16384 a closing takes"},
    {"SizeTooLargeForMemory",
     [](const TemporaryDirectory& dir) {
       // 10^15 voxels exceed any memory, and the data file is far too short as well; the expected
       // message shows that the memory budget is what the user hears of.
       writeTextFile(dir.file("m.mhd"), metaHeader("100000 100000 100000", "1 1 1", "m.raw"));
       writeTextFile(dir.file("m.raw"), std::string(64, '\0'));
       return std::make_pair("m.mhd", "out");
     },
     "does not fit in memory"},
    {"ZeroSize",
     [](const TemporaryDirectory& dir) {
       // A single zero among the sizes leaves the image without voxels, and the empty data file
       // then matches the header, so the size itself has to be refused.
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
       // The bad value is on the second axis, which plays no part in the closing's radius; it has
       // to be refused all the same.
       writeTextFile(dir.file("m.mha"),
                     metaHeader("2 2 2", "1 -2 1", "LOCAL") + std::string(16, '\0'));
       return std::make_pair("m.mha", "out");
     },
     "spacing"},
    // Found before the input is read: the run would only fail at the end.
    {"OutputDirectoryMissing",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mha"), makeBall(8));
       // The mask is valid and the prefix points into a directory that does not exist. The empty
       // console pins the order: not even the "Reading" line may appear.
       return std::make_pair("m.mha", "nodir/out");
     },
     "cannot write into nodir: No such file or directory", ""},
    {"DataFileNameTakenByDirectory",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mha"), makeBall(8));
       // A directory already has the name that the map's voxel file needs. The listing taken
       // before the run includes it, so it must still be there afterwards.
       fs::create_directory(dir.path() / "out-ddm.raw");
       return std::make_pair("m.mha", "out");
     },
     "out-ddm.raw"},
};

// googletest finds this by the argument's type and prints the row's name with a failure; without
// it, the raw bytes of the struct would be printed.
void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

class PelmoraBadInput : public testing::TestWithParam<BadInput> {};

// Runs each row and holds it to the same terms: status 1, one error line with the row's message,
// and the directory as `make` left it.
TEST_P(PelmoraBadInput, FailsWithOneLineAndLeavesNoOutput) {
  TemporaryDirectory dir;
  const auto [input, prefix] = GetParam().make(dir);
  // Listed after `make` and before the run, so that the comparison below covers the run alone.
  const auto before = listFiles(dir.path());

  const auto run = runTool({input, prefix}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find("Writing <" + prefix + "-ddm.mhd> ... done"), std::string::npos);
  // A null console means the row does not care; an empty string does count and demands that
  // nothing was printed.
  if (GetParam().console) {
    EXPECT_EQ(run.out, GetParam().console);
  }
  // rfind from position 0 can match only at the very start, so this tests the line's beginning.
  EXPECT_EQ(run.err.rfind("Exception caught : ", 0), 0u) << run.err;
  // One newline in total, together with the next check that it is the last character, means
  // exactly one complete line.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_TRUE(!run.err.empty() && run.err.back() == '\n') << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  EXPECT_EQ(listFiles(dir.path()), before);
  // A separate search for names that begin with a dot, in subdirectories too, so that a hidden
  // working file left by the run is reported by its path.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "left behind: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PelmoraBadInput, testing::ValuesIn(badInputs),
                         [](const testing::TestParamInfo<BadInput>& param) {
                           return std::string(param.param.name);
                         });

// Runs twice with the same prefix, first on 6^3 voxels and then on 10^3. The listing shows that
// nothing but the two output files was added, and the size read back shows that header and data
// belong to the second run.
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

// What the working directory holds never changes where the map goes: a map of
// 19 MiB (more than the pieces a streamed write would take) written from the
// output's own directory over an earlier one, or beside a file or a link that
// bears the data file's bare name, is a fresh run's map, and the file or the
// link's target is left as it was.
TEST(PelmoraOutput, WorkingDirectoryNeverTakesTheMapsBytes) {
  struct Row {
    const char* name;
    const char* prefix; // from the working directory, "work"
    const char* dataFile;
    bool linked; // the neighbour is a link to a file outside
    bool twice;
  };
  const Row rows[] = {
      {"a re-run in the output's directory", "o", "o-ddm.raw", false, true},
      {"a file of the data file's name beside the working directory's output", "sub/o",
       "sub/o-ddm.raw", false, false},
      {"a link of the data file's name to a file elsewhere", "sub/o", "sub/o-ddm.raw", true, false},
      {"an absolute prefix", "", "", false, false},
  };
  TemporaryDirectory dir;
  writeMaskFile(dir.file("m.mha"), makeBall(170));
  fs::create_directory(dir.path() / "fresh");
  ASSERT_EQ(runTool({"../m.mha", "o"}, dir.path() / "fresh").status, 0);
  const std::string fresh = readTextFile(dir.file("fresh/o-ddm.raw"));
  ASSERT_EQ(fresh.size(), std::size_t{170} * 170 * 170 * sizeof(float));
  std::string neighbour(65536, '\0');
  for (std::size_t i = 0; i < neighbour.size(); ++i) {
    neighbour[i] = static_cast<char>(i * 7 + 3);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory run;
    const fs::path work = run.path() / "work";
    fs::create_directories(work / "sub");
    writeTextFile(run.file("elsewhere"), neighbour);
    if (row.linked) {
      fs::create_symlink(run.file("elsewhere"), work / "o-ddm.raw");
    } else {
      writeTextFile((work / "o-ddm.raw").string(), neighbour);
    }
    const std::string prefix = row.prefix[0] != '\0' ? row.prefix : (work / "sub" / "o").string();
    const std::string dataFile = row.dataFile[0] != '\0' ? row.dataFile : "sub/o-ddm.raw";
    for (int i = 0; i < (row.twice ? 2 : 1); ++i) {
      const auto result = runTool({dir.file("m.mha"), prefix}, work);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(readTextFile((work / dataFile).string()) == fresh) << "run " << i + 1;
    }
    if (!row.twice) {
      EXPECT_TRUE(readTextFile((work / "o-ddm.raw").string()) == neighbour);
      EXPECT_TRUE(readTextFile(run.file("elsewhere")) == neighbour);
      EXPECT_EQ(fs::is_symlink(work / "o-ddm.raw"), row.linked);
    }
  }
}

// A file system of 1 MiB cannot take the 1 MiB of voxel data of a 64^3 map,
// nor one of 12 MiB the 19 MiB of a 170^3 map; a space in the name changes
// nothing.
TEST(PelmoraOutput, FullDiskFailsAndKeepsTheEarlierOutput) {
  struct Row {
    const char* diskSize;
    itk::SizeValueType largeBall;
    const char* failure;
  };
  const Row rows[] = {
      {"size=1m", 64, "bytes of voxel data were written (the disk is full)"},
      {"size=12m", 170, " of 19652000 bytes of voxel data were written (the disk is full)"}};
  for (const auto& row : rows)
    for (const std::string prefix : {"out", "with space"}) {
      SCOPED_TRACE(prefix + " on a disk of " + row.diskSize);
      TemporaryDirectory dir;
      const fs::path disk = dir.path() / "disk";
      fs::create_directory(disk);
      if (mount("pelmora-test", disk.c_str(), "tmpfs", 0, row.diskSize) != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); the full-disk case needs root";
      }
      writeMaskFile(dir.file("small.mha"), makeBall(8));
      writeMaskFile(dir.file("large.mha"), makeBall(row.largeBall));
      const auto first = runTool({"small.mha", "disk/" + prefix}, dir.path());
      const std::string earlierHeader = readTextFile((disk / (prefix + "-ddm.mhd")).string());
      const std::string earlierData = readTextFile((disk / (prefix + "-ddm.raw")).string());
      const auto second = runTool({"large.mha", "disk/" + prefix}, dir.path());
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(disk)) {
        left.push_back(entry.path().filename().string());
      }
      std::sort(left.begin(), left.end());
      const std::string header = readTextFile((disk / (prefix + "-ddm.mhd")).string());
      const std::string data = readTextFile((disk / (prefix + "-ddm.raw")).string());
      umount(disk.c_str());

      ASSERT_EQ(first.status, 0) << first.err;
      EXPECT_EQ(second.status, 1);
      EXPECT_EQ(second.err.rfind("Exception caught : ", 0), 0u) << second.err;
      EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
      EXPECT_NE(second.err.find(row.failure), std::string::npos) << second.err;
      EXPECT_EQ(left, (std::vector<std::string>{prefix + "-ddm.mhd", prefix + "-ddm.raw"}));
      EXPECT_EQ(header, earlierHeader);
      EXPECT_TRUE(data == earlierData);
      EXPECT_EQ(data.size(), 8u * 8u * 8u * sizeof(float));
    }
}
} // namespace

namespace {
// The whole run is budgeted before any voxel is read, against what the
// address-space limit leaves: 1000 x 1000 x 200 voxels at the run's 7 bytes
// each need 1335 MiB, and a limit of 1 GiB leaves less.
TEST(PelmoraMemory, RefusesARunBeyondTheAddressSpaceLimitBeforeReading) {
  TemporaryDirectory dir;
  writeTextFile(dir.file("m.mhd"), metaHeader("1000 1000 200", "1 1 1", "m.raw"));
  writeTextFile(dir.file("m.raw"), "");
  // Grows the empty file to the 400000000 bytes the header asks for. The added part reads as zeros
  // and needs hardly any disk space where sparse files are supported; with the right length, the
  // data cannot be refused as incomplete.
  fs::resize_file(dir.file("m.raw"), 1000u * 1000u * 200u * sizeof(MaskPixel));
  const auto run = runProgram(
      "/bin/sh",
      {"-c", std::string("ulimit -v 1048576 && exec ") + PELMORA_EXECUTABLE + " m.mhd out"},
      dir.path());
  EXPECT_EQ(run.status, 1);
  // The line stops before "done": the refusal comes while the tool is still at the reading step.
  EXPECT_EQ(run.out, "Reading <m.mhd> ... ");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  for (const char* part : {"Exception caught : m.mhd: an image of 1000 x 1000 x 200 voxels does "
                           "not fit in memory (",
                           " MiB needed at 7 bytes per voxel, ",
                           " MiB usable: what the address-space limit (ulimit -v) leaves free)"}) {
    EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
  }
  EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"m.mhd", "m.raw"}));
}

// Runs the tool on m.mha with its address space limited to `kilobytes` KiB; the limit holds for
// that child process only.
ToolRun runUnderLimit(const TemporaryDirectory& dir, std::uintmax_t kilobytes) {
  return runProgram("/bin/sh",
                    {"-c", "ulimit -v " + std::to_string(kilobytes) + " && exec " +
                               PELMORA_EXECUTABLE + " m.mha out"},
                    dir.path());
}

// Around the limit at which the budget admits a run, on a smooth mask and on
// noise (every voxel a boundary voxel or next to one): every run either ends
// in the map or in the budget's one line, never in a failure later on for
// memory the budget admitted, nor in the toolkit's threads ending the
// process. (The plain tool: the address sanitizer reserves more address
// space than any limit allows.)
TEST(PelmoraMemory, EveryAddressSpaceLimitEndsInTheMapOrTheBudgetsLine) {
  const std::pair<const char*, MaskImage::Pointer> masks[] = {
      {"ball", makeBall(160)}, {"noise", makeRandomImage(makeSize(160, 160, 160), 11)}};
  for (const auto& [name, mask] : masks) {
    SCOPED_TRACE(name);
    TemporaryDirectory dir;
    writeMaskFile(dir.file("m.mha"), mask);
    // Where the budget admits the run: what it needs beyond what a low limit
    // leaves, at one worker thread.
    constexpr std::uintmax_t low = 128 * 1024;
    // 128 MiB is meant to be too little, because the refusal's own figures give the limit at which
    // the budget should start to admit the run.
    const auto refused = runUnderLimit(dir, low);
    ASSERT_EQ(refused.status, 1) << refused.err;
    const auto needed = refused.err.find(" MiB needed");
    const auto usable = refused.err.find(" MiB usable");
    ASSERT_NE(usable, std::string::npos) << refused.err;
    const auto number = [&](std::size_t end) {
      // Cuts out the number that ends at `end`: it starts after the last space or bracket before
      // it. In "(1335 MiB needed" the search stops at the bracket and yields 1335.
      const auto start = refused.err.find_last_of("( ", end - 1) + 1;
      return std::stoull(refused.err.substr(start, end - start));
    };
    // Raises the low limit by what was lacking. With 28 MiB needed and 10 usable, it would be
    // 131072 + 18 * 1024 = 149504 KiB.
    const std::uintmax_t admitted = low + (number(needed) - number(usable)) * 1024;
    std::size_t maps = 0;
    // Steps in MiB from just below the estimate to well above it, closest together around it,
    // where a run that is admitted has the least to spare.
    for (const int mebibytes : {-4, -2, -1, 0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64}) {
      SCOPED_TRACE(mebibytes);
      // The negative steps become huge unsigned numbers in this sum, but unsigned arithmetic
      // wraps, so -4 still gives 4096 KiB less.
      const auto run = runUnderLimit(dir, admitted + mebibytes * 1024);
      if (run.status == 0) {
        ++maps;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readQuietly(dir.file("out-ddm.mhd"))->GetLargestPossibleRegion().GetSize(),
                  makeSize(160, 160, 160));
        // Removed after each success, so that the listing below can demand the bare input for both
        // outcomes and the next run starts afresh.
        fs::remove(dir.file("out-ddm.mhd"));
        fs::remove(dir.file("out-ddm.raw"));
      } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("does not fit in memory"), std::string::npos) << run.err;
      }
      EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"m.mha"}));
    }
    // Of the 15 limits 12 are at or above the estimate; asking for 10 maps allows for a small
    // error in it, but not for a tool that refuses nearly everything.
    EXPECT_GE(maps, 10u);
  }
}

// A cluster job given exactly what the cohort recipe asks for passes both
// steps of the tool's own check, whatever the mask: the request for each size
// is at least the larger of them, the clean-up's stack holding every voxel,
// and what the process holds before it reads (36 MiB measured; 64 counted).
TEST(PelmoraMemory, CohortRecipesRequestCoversTheToolsOwnCheck) {
  if (!commandAvailable("python3")) {
    GTEST_SKIP() << "python3 is not installed";
  }
  const itk::Size<3> sizes[] = {makeSize(1, 1, 1),         makeSize(64, 64, 64),
                                makeSize(256, 256, 256),   makeSize(512, 512, 512),
                                makeSize(1000, 1000, 200), makeSize(30000, 30000, 1),
                                makeSize(2048, 2048, 2048)};
  TemporaryDirectory dir;
  std::string names;
  for (const auto& size : sizes) {
    const std::string name = std::to_string(size[0]) + "x" + std::to_string(size[1]) + "x" +
                             std::to_string(size[2]) + ".mha";
    writeTextFile(dir.file(name),
                  metaHeader(std::to_string(size[0]) + " " + std::to_string(size[1]) + " " +
                                 std::to_string(size[2]),
                             "1 1 1", "LOCAL"));
    names += " " + name;
  }
  // The recipe's own functions, from the Snakefile's text before its rules
  // (with the figure it imports from runMemory.py beside it, which the local
  // recipes count their runs with).
  writeTextFile(dir.file("request.py"),
                "import os, sys\n"
                "text = open(sys.argv[1]).read().split('\\nrule ')[0]\n"
                "names = {'config': {}, 'glob_wildcards': lambda p: type('W', (), {'case': []}),\n"
                "         'workflow': type('F', (), {'basedir': os.path.dirname(sys.argv[1])})}\n"
                "exec(text, names)\n"
                "for path in sys.argv[2:]:\n"
                "    print(names['memoryMb'](None, [path]))\n");
  const auto run = runShell(std::string("python3 request.py ") + PELMORA_SOURCE_DIR +
                                "/examples/cohort/Snakefile" + names,
                            dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream requests(run.out);
  for (const auto& size : sizes) {
    std::uintmax_t megabytes = 0;
    ASSERT_TRUE(requests >> megabytes) << run.out;
    const std::uintmax_t checked = largestRunBytes(size) + (64u << 20);
    EXPECT_GE(megabytes << 20, checked) << size;
  }
}

// The second step: the stack is granted room while what the process may use
// holds it, and refused in the budget's line, naming the input, when not.
TEST(PelmoraMemory, TheCleanupStackGetsRoomWhileMemoryHoldsIt) {
  // The result is a function that the clean-up calls when its stack has to grow; what it returns
  // must be at least the second argument, the number of entries asked for.
  const auto room = cleanupStackRoom("m.mha", *makeImage(makeSize(16, 16, 16)));
  EXPECT_GE(room(0, 1000), 1000u);
  EXPECT_GE(room(5000, 5008), 5008u);
  // 2^60 entries need at least an EiB even at one byte each, so no machine can grant them and the
  // refusal does not depend on where the test runs.
  const std::size_t huge = std::size_t{1} << 60;
  try {
    room(0, huge);
    // Reached only if the call did not throw; without it the test would pass when the stack was
    // granted.
    ADD_FAILURE() << "2^60 entries were granted";
  } catch (const itk::ExceptionObject& e) {
    const std::string text = e.GetDescription();
    for (const std::string& part :
         {"m.mha: the clean-up's stack of " + std::to_string(huge) +
              " boundary voxels does not fit in memory (",
          std::string(" MiB more needed, "), std::string(" MiB usable: ")}) {
      EXPECT_NE(text.find(part), std::string::npos) << text;
    }
  }
}

TEST(PelmoraMemory, UsableMemoryIsAtMostThePhysicalMemory) {
  // Page count times page size gives the installed memory in bytes. Both are widened first, so the
  // product does not overflow a narrower type.
  const auto physical = static_cast<std::uintmax_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
  const MemoryLimit limit = usableMemory();
  EXPECT_LE(limit.bytes, physical);
  EXPECT_GT(limit.bytes, 0u);
  // The source ends up in the error line as the reason for the limit, so it must not be empty.
  EXPECT_FALSE(limit.source.empty());
}
} // namespace

namespace {
// One row per format the tool reads: a mask written in it, and the file that
// holds its voxels. Every format's intact file gives the plain mask's map;
// one cut short, one whose voxels are in a FIFO or a device, and one whose
// voxels are in the output's own data file are refused before any output
// is written.
struct FormatCase {
  const char* name;
  // Writes the 16 x 16 x 16 ball (16 x 16 for the formats of 2-D images) in
  // the directory; returns the input's name.
  std::function<std::string(const TemporaryDirectory&)> write;
  // The tests cut, replace or link this file. Where the header holds the voxels too, it is the
  // input itself; for slices in several files it is one of them.
  const char* dataFile;    // the file that holds the voxels
  bool detached = false;   // a data file apart from the header, that may be anything
  bool compressed = false; // cut to half its size: an end cut off may be the format's trailer
};

// The mask that each format has to reproduce. The flat one is a single slice with a rectangle of
// 10 x 8 voxels, x from 3 to 12 and y from 4 to 11.
MaskImage::Pointer plainMask(bool flat) {
  if (!flat) {
    return makeBall(16);
  }
  auto mask = makeImage(makeSize(16, 16, 1));
  for (itk::IndexValueType y = 4; y < 12; ++y)
    for (itk::IndexValueType x = 3; x < 13; ++x) {
      mask->SetPixel(makeIndex(x, y, 0), 1);
    }
  return mask;
}

std::vector<unsigned char> plainBytes(bool flat) {
  const auto mask = plainMask(flat);
  const auto count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  // Copies the 16-bit labels into bytes, which loses nothing as they are only 0 and 1. The result
  // is 4096 bytes, or 256 for the flat mask.
  return {mask->GetBufferPointer(), mask->GetBufferPointer() + count};
}

// The ball as text: a legacy VTK file in ASCII.
std::string asciiVtk() {
  std::string text = "# vtk DataFile Version 3.0\nball\nASCII\nDATASET STRUCTURED_POINTS\n"
                     "DIMENSIONS 16 16 16\nSPACING 1 1 1\nORIGIN 0 0 0\nPOINT_DATA 4096\n"
                     "SCALARS mask unsigned_short 1\nLOOKUP_TABLE default\n";
  // One value a line in storage order, x fastest, which gives the 4096 values that POINT_DATA
  // announces.
  for (const auto value : plainBytes(false)) {
    text += std::to_string(value) + "\n";
  }
  return text;
}

// The file name is a template argument, so each instance is a plain function that fits the table's
// `write` field; the name's extension selects the format.
template <const char* Name>
std::string writeMask(const TemporaryDirectory& dir) {
  writeMaskFile(dir.file(Name), makeBall(16));
  return Name;
}

// For formats of two-dimensional images: a 16 x 16 image of bytes, the same voxels as the flat
// plain mask.
template <const char* Name>
std::string writeFlat(const TemporaryDirectory& dir) {
  itk::Size<2> size;
  size.Fill(16);
  writeFile<unsigned char, 2>(dir.file(Name), plainBytes(true), size);
  return Name;
}

// Named arrays because a string literal cannot be a template argument; at namespace scope they
// have the static storage that such an argument needs.
constexpr char mha[] = "m.mha", mhd[] = "m.mhd", nii[] = "m.nii", hdr[] = "m.hdr",
               nrrd[] = "m.nrrd", nhdr[] = "m.nhdr", vtk[] = "m.vtk", mrc[] = "m.mrc",
               gipl[] = "m.gipl", tif[] = "m.tif", dcm[] = "m.dcm", png[] = "m.png",
               bmp[] = "m.bmp", pic[] = "m.pic";

// For each row: a name, the writer, the file with the voxels, and whether that file is detached or
// compressed. The tests below take their cases from this table, so a new format is covered by
// adding a row, and in flatFormat too if it is two-dimensional.
const FormatCase formatCases[] = {
    {"MetaImageLocal", writeMask<mha>, "m.mha"},
    {"MetaImageLocalCapitalised",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mha"), makeBall(16));
       std::string text = readTextFile(dir.file("m.mha"));
       // Seven characters are replaced by seven, so the voxels after the header keep their place;
       // only the spelling of the keyword changes.
       text.replace(text.find("= LOCAL"), 7, "= Local");
       writeTextFile(dir.file("m.mha"), text);
       return std::string("m.mha");
     },
     "m.mha"},
    {"MetaImageLocalLowerCase",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mha"), makeBall(16));
       std::string text = readTextFile(dir.file("m.mha"));
       text.replace(text.find("= LOCAL"), 7, "= local");
       writeTextFile(dir.file("m.mha"), text);
       return std::string("m.mha");
     },
     "m.mha"},
    {"MetaImageDataFile", writeMask<mhd>, "m.raw", true},
    {"MetaImageCompressed",
     [](const TemporaryDirectory& dir) {
       writeMaskFile(dir.file("m.mhd"), makeBall(16), true);
       return std::string("m.mhd");
     },
     "m.zraw", true, true},
    {"MetaImageList",
     [](const TemporaryDirectory& dir) {
       const std::string data = ballBytes();
       std::string names;
       for (int i = 0; i < 16; ++i) {
         // Sixteen files of 512 bytes. The row names s7.raw as its data file, so the tests damage
         // one slice in the middle while the others stay whole.
         writeTextFile(dir.file("s" + std::to_string(i) + ".raw"),
                       data.substr(i * sliceBytes, sliceBytes));
         names += "s" + std::to_string(i) + ".raw\n";
       }
       writeTextFile(dir.file("m.mhd"), ballHeader("LIST") + names);
       return std::string("m.mhd");
     },
     "s7.raw", true},
    {"MetaImageNumberedFiles",
     [](const TemporaryDirectory& dir) {
       const std::string data = ballBytes();
       for (int i = 0; i < 16; ++i) {
         writeTextFile(dir.file((i < 10 ? "s0" : "s") + std::to_string(i) + ".raw"),
                       data.substr(i * sliceBytes, sliceBytes));
       }
       // The pattern is followed by first number, last number and step: 0 to 15 by 1 stands for
       // s00.raw to s15.raw.
       writeTextFile(dir.file("m.mhd"), ballHeader("s%02d.raw 0 15 1"));
       return std::string("m.mhd");
     },
     "s07.raw", true},
    // A colour mask whose object is white reads as the plain mask.
    {"MetaImageWhiteOnBlack",
     [](const TemporaryDirectory& dir) {
       std::string data;
       for (const auto value : plainBytes(false)) {
         // Each label is written three times, so a voxel is (0, 0, 0) or (1, 1, 1), and reducing
         // equal components gives the label back.
         data += std::string(3, static_cast<char>(value));
       }
       std::string header = metaHeader("16 16 16", "1 1 1", "LOCAL");
       // Swaps the ten characters of the type for a byte type and adds the channel line, which
       // thereby stands before the data file line as it must.
       header.replace(header.find("MET_USHORT"), 10, "MET_UCHAR\nElementNumberOfChannels = 3");
       writeTextFile(dir.file("m.mha"), header + data);
       return std::string("m.mha");
     },
     "m.mha"},
    {"Nifti", writeMask<nii>, "m.nii"},
    {"Analyze", writeMask<hdr>, "m.img", true},
    {"NrrdAttached", writeMask<nrrd>, "m.nrrd"},
    {"NrrdDetached", writeMask<nhdr>, "m.raw", true},
    {"VtkBinary", writeMask<vtk>, "m.vtk"},
    {"VtkAscii",
     [](const TemporaryDirectory& dir) {
       writeTextFile(dir.file("m.vtk"), asciiVtk());
       return std::string("m.vtk");
     },
     "m.vtk"},
    {"Mrc", writeMask<mrc>, "m.mrc"},
    {"Gipl", writeMask<gipl>, "m.gipl"},
    {"BioRad", writeFlat<pic>, "m.pic"},
    {"Tiff", writeMask<tif>, "m.tif", false, true},
    {"Dicom", writeMask<dcm>, "m.dcm", false, true},
    {"Png", writeFlat<png>, "m.png", false, true},
    {"Bmp", writeFlat<bmp>, "m.bmp"},
};

void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.name;
}

// Tells the rows made with writeFlat by their data file. A two-dimensional format missing here
// would be compared with the map of the ball.
bool flatFormat(const FormatCase& c) {
  const std::string name = c.dataFile;
  return name == "m.png" || name == "m.bmp" || name == "m.pic";
}

// The map the tool makes of the plain mask, from a MetaImage file.
DistanceImage::Pointer plainMap(bool flat) {
  // Made by the tool itself in a directory of its own, so the comparison is between formats and
  // does not judge whether the map is right.
  TemporaryDirectory dir;
  writeMaskFile(dir.file("plain.mha"), plainMask(flat));
  const auto run = runTool({"plain.mha", "plain"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  return readQuietly(dir.file("plain-ddm.mhd"));
}

// Runs the tool with the prefix "out" and expects a refusal: status 1, one error line that
// contains `part`, and a directory listing that has not changed.
void expectRefused(const TemporaryDirectory& dir, const std::string& input, const char* part) {
  SCOPED_TRACE(part);
  const auto before = listFiles(dir.path());
  const auto run = runTool({input, "out"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("Exception caught : ", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
  EXPECT_EQ(listFiles(dir.path()), before);
}

class EveryFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(EveryFormat, IntactGivesThePlainMasksMapAndSaysNothingElse) {
  TemporaryDirectory dir;
  const std::string input = GetParam().write(dir);
  const auto run = runTool({input, "out"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // The error stream must stay empty on success, so a reader's warning about a format counts as a
  // failure too.
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(sameVoxels<DistanceImage>(readQuietly(dir.file("out-ddm.mhd")),
                                        plainMap(flatFormat(GetParam()))));
}

TEST_P(EveryFormat, CutShortIsRefused) {
  TemporaryDirectory dir;
  const std::string input = GetParam().write(dir);
  const std::string data = dir.file(GetParam().dataFile);
  const auto size = fs::file_size(data);
  // An uncompressed file loses 100 bytes, a slice of 512 for example keeps 412. A compressed one
  // loses half, so that the cut surely reaches the voxels.
  fs::resize_file(data, GetParam().compressed ? size / 2 : size - 100);
  // The wording differs from format to format, so only the input's name is required in the
  // message.
  expectRefused(dir, input, input.c_str());
}

// The formats whose header names a data file apart (the input itself a FIFO
// is FifoAsInput).
class EveryDataFile : public testing::TestWithParam<FormatCase> {};

TEST_P(EveryDataFile, InAFifoOrADeviceIsRefused) {
  for (const bool fifo : {true, false}) {
    TemporaryDirectory dir;
    const std::string input = GetParam().write(dir);
    const std::string data = dir.file(GetParam().dataFile);
    // The regular file has to go first, since neither mkfifo nor the link can take a name that
    // exists.
    fs::remove(data);
    if (fifo) {
      mkfifo(data.c_str(), 0600);
    } else {
      // Reached through a link, the device would supply zeros without end, so a check that only
      // counted the bytes read would find enough of them.
      fs::create_symlink("/dev/zero", data);
    }
    expectRefused(dir, input, "is not a regular file");
  }
}

// A hard link and a symbolic one: the data file is the output's by its inode.
TEST_P(EveryFormat, DataInTheOutputsOwnDataFileIsRefusedAndKept) {
  for (const bool hard : {true, false}) {
    TemporaryDirectory dir;
    const std::string input = GetParam().write(dir);
    const std::string data = dir.file(GetParam().dataFile);
    const std::string bytes = readTextFile(data);
    if (hard) {
      // Two names for one file: neither is a link to the other, so comparing paths would not
      // reveal the clash.
      fs::create_hard_link(data, dir.path() / "out-ddm.raw");
    } else {
      // The other way round: the file takes the output's name and the input's name becomes a link
      // to it, with a target relative to the same directory.
      fs::rename(data, dir.path() / "out-ddm.raw");
      fs::create_symlink("out-ddm.raw", data);
    }
    expectRefused(dir, input, "out-ddm.raw ");
    // Read through the input's name, which leads to the shared file in both cases: the refusal
    // must come before the output's file is opened for writing.
    EXPECT_TRUE(readTextFile(data) == bytes);
  }
}

std::string formatName(const testing::TestParamInfo<FormatCase>& param) {
  return param.param.name;
}

// The rows with a separate data file, in the table's order: the four MetaImage variants marked so,
// Analyze and detached NRRD.
std::vector<FormatCase> detachedFormats() {
  std::vector<FormatCase> cases;
  std::copy_if(std::begin(formatCases), std::end(formatCases), std::back_inserter(cases),
               [](const FormatCase& c) { return c.detached; });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, testing::ValuesIn(formatCases), formatName);
// The prefix may be the same as above because the suites differ. ValuesIn copies the rows, so the
// temporary vector need not outlive this line.
INSTANTIATE_TEST_SUITE_P(Formats, EveryDataFile, testing::ValuesIn(detachedFormats()), formatName);
} // namespace

namespace {
// A reader that ends the process as it reads the voxels (a plug-in format,
// loaded through ITK_AUTOLOAD_PATH; tests/CrashingImageIO.h), however it
// ends: the run ends with 1, stdout as for any refused read, one line on
// stderr that names the file, says how the reader ended and holds what it
// printed, and nothing left behind.
TEST(PelmoraCrashingReader, EndsInOneLineNamingTheFileAndLeavesNothing) {
  struct Case {
    const char* what;
    const char* how;
  };
  const Case cases[] = {
      {"voxels-abort", "(Aborted)"},
      {"voxels-segfault", "("}, // under the address sanitizer, its report and an abort
      {"voxels-terminate", "(Aborted)"},
      {"voxels-exit", "(exit status 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryDirectory dir;
    writeTextFile(dir.file("m.crash"), std::string(c.what) + "\n");
    const auto run = runTool({"m.crash", "out"}, dir.path(),
                             {std::string("ITK_AUTOLOAD_PATH=") + CRASHING_IMAGE_IO_DIRECTORY});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Reading <m.crash> ... ");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    const std::string phase = std::string(c.what).substr(std::string(c.what).find('-') + 1);
    EXPECT_EQ(run.err.rfind(std::string("Exception caught : m.crash: the toolkit's reader ended "
                                        "the process ") +
                                c.how,
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find(" as it read the voxels"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("crashing reader: " + phase + " in the voxels"), std::string::npos)
        << run.err;
    EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"m.crash"}));
  }
  // The same plug-in, left to read, gives a map.
  TemporaryDirectory dir;
  writeTextFile(dir.file("m.crash"), "none\n");
  const auto run = runTool({"m.crash", "out"}, dir.path(),
                           {std::string("ITK_AUTOLOAD_PATH=") + CRASHING_IMAGE_IO_DIRECTORY});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listFiles(dir.path()),
            (std::vector<std::string>{"m.crash", "out-ddm.mhd", "out-ddm.raw"}));
}
} // namespace

namespace {
// Starts the tool on `input` with the crashing plug-in format, its output
// and errors into `capture`; returns its process id.
pid_t startWithCrashingFormat(const std::string& input, const fs::path& workingDirectory,
                              const TemporaryDirectory& capture) {
  return startProgram(toolExecutable(), {input, "out"}, workingDirectory,
                      {std::string("ITK_AUTOLOAD_PATH=") + CRASHING_IMAGE_IO_DIRECTORY},
                      capture.file("stdout"), capture.file("stderr"));
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) {
      children.push_back(pid);
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return children;
}

class PelmoraStoppedWhileReading : public testing::TestWithParam<int> {};

// A run stopped while its reader reads the voxels in the child process (the
// parent killed outright, or stopped by SIGTERM or SIGINT) ends by that
// signal, and its child ends with it (SIGKILL, as the parent dies): no
// reader is left behind, reading or holding memory; nothing is left
// written.
TEST_P(PelmoraStoppedWhileReading, EndsByTheSignalAndTheReaderWithIt) {
  const int signal = GetParam();
  TemporaryDirectory dir;
  TemporaryDirectory capture;
  writeTextFile(dir.file("m.crash"), "voxels-hang\n");
  // The reader, orphaned when the run ends, comes to this process, which
  // can then see how it ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t run = startWithCrashingFormat("m.crash", dir.path(), capture);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool ended = false;
  while (!fs::exists(dir.file("m.crash.reading")) && !ended &&
         std::chrono::steady_clock::now() < deadline) {
    ended = waitpid(run, &status, WNOHANG) == run;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<pid_t> readers = childrenOf(run);
  if (!ended) {
    kill(run, signal);
    ASSERT_EQ(waitpid(run, &status, 0), run);
  }
  // The reader ends with the run and is reaped here; one still there after
  // a minute is left behind (and killed, not to outlive the test).
  std::vector<int> readerEnds;
  for (const pid_t reader : readers) {
    int readerStatus = 0;
    pid_t reaped = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((reaped = waitpid(reader, &readerStatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (reaped == 0) {
      kill(reader, SIGKILL);
      waitpid(reader, &readerStatus, 0);
      readerEnds.push_back(0); // left behind
    } else if (reaped == reader) {
      readerEnds.push_back(WIFSIGNALED(readerStatus) ? WTERMSIG(readerStatus) : -1);
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  const std::string err = readTextFile(capture.file("stderr"));
  ASSERT_FALSE(ended) << "the run ended before it was stopped: " << err;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << " " << err;
  EXPECT_EQ(readers.size(), 1u);
  EXPECT_EQ(readerEnds, std::vector<int>(readers.size(), SIGKILL));
  EXPECT_TRUE(childrenOf(getpid()).empty());
  EXPECT_EQ(readTextFile(capture.file("stdout")), "Reading <m.crash> ... ");
  EXPECT_EQ(err, signal == SIGKILL   ? ""
                 : signal == SIGTERM ? "Exception caught : stopped by SIGTERM\n"
                                     : "Exception caught : stopped by SIGINT\n");
  EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"m.crash", "m.crash.reading"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, PelmoraStoppedWhileReading,
                         testing::Values(SIGKILL, SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGKILL   ? "SIGKILL"
                                              : param.param == SIGTERM ? "SIGTERM"
                                                                       : "SIGINT");
                         });
} // namespace
