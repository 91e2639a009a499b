// The layouts of TIFF, DICOM, HDF5 and palette files that a mask comes in:
// each file built here, byte by byte or with its format's own library, and
// either read exactly as it stores its voxels or refused with one line that
// names its layout.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gdcmAttribute.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>
#include <hdf5.h>
#include <itkImageFileReaderException.h>
#include <tiffio.h>
#include <zlib.h>

#include "Fixtures.h"

namespace {
// One TIFF directory: its tags and its samples, row after row, each row a
// whole number of bytes as TIFF 6.0 packs them (1-, 2- and 4-bit samples
// from the high bits down).
struct Page {
  // The defaults describe one uncompressed 4 × 3 page of 8-bit unsigned grey, the shape of
  // `mask12`, so a case sets only the fields in which it differs.
  std::uint32_t width = 4;
  std::uint32_t height = 3;
  std::uint16_t bits = 8;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t samples = 1;
  // Counted within `samples`, not on top of it: grey with alpha is samples 2, extra 1.
  std::uint16_t extra = 0;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint32_t subfileType = 0;
  std::uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  // Reaches the file only for a tiled page, and only when above 1.
  std::uint32_t imageDepth = 1;
  std::vector<std::uint16_t> palette; // red, green, blue, 1 << bits entries each
  std::string bytes;                  // the rows, or the planes one after the other
};

// The samples `values` packed as a page of `bits` bits, `width` to a row.
std::string packed(const std::vector<unsigned>& values, std::uint32_t width, unsigned bits) {
  // Rounded up to whole bytes: four 1-bit samples take (4 + 7) / 8 = 1 byte, four 4-bit samples
  // take 2.
  const std::size_t rowBytes = (width * bits + 7) / 8;
  std::string bytes(values.size() / width * rowBytes, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The position restarts at 0 on each row, so a row begins on a fresh byte even when the one
    // before left bits over.
    const std::size_t bit = i % width * bits;
    // Shifts the sample to its place from the high bits down: the 2-bit value 3 in column 1 has
    // bit 2, is shifted by 8 - 2 - 2 = 4 and sets 0x30. One byte is touched per sample, so `bits`
    // must be 1, 2, 4 or 8.
    bytes[i / width * rowBytes + bit / 8] |= static_cast<char>(values[i] << (8 - bits - bit % 8));
  }
  return bytes;
}

// The samples stay in this machine's byte order even for a big-endian file, since libtiff swaps
// them as it writes.
template <typename T>
std::string samplesOf(const std::vector<T>& values) {
  return storedBytes(values);
}

// Writes `pages` with libtiff, in this machine's byte order or big-endian,
// the first page's description `description` (ImageJ's, OME-XML).
void writeTiff(const std::string& fileName, const std::vector<Page>& pages, bool bigEndian = false,
               const std::string& description = "") {
  // The mode's second letter fixes the byte order of the file: `b` is big-endian, `l`
  // little-endian.
  TIFF* tif = TIFFOpen(fileName.c_str(), bigEndian ? "wb" : "wl");
  // A failed ASSERT leaves only this function, which must return void for it to compile; the
  // calling test goes on with the failure recorded.
  ASSERT_NE(tif, nullptr);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const Page& page = pages[p];
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, page.format);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, page.planar);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, page.compression);
    // Written only when set, so an ordinary page carries no subfile type at all.
    if (page.subfileType != 0) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, page.subfileType);
    }
    if (page.extra > 0) {
      const std::vector<std::uint16_t> kinds(page.extra, EXTRASAMPLE_UNASSALPHA);
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, page.extra, kinds.data());
    }
    if (!page.palette.empty()) {
      // libtiff takes the colour map as three separate arrays. For 8 bits the palette has 768
      // values, n is 256, and green starts at 256, blue at 512.
      const std::size_t n = page.palette.size() / 3;
      TIFFSetField(tif, TIFFTAG_COLORMAP, page.palette.data(), page.palette.data() + n,
                   page.palette.data() + 2 * n);
    }
    if (p == 0 && !description.empty()) {
      TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    }
    // With separate planes each sample has a plane of its own, so `samples / planes` below is 1;
    // otherwise one plane holds all the samples of a pixel together. Two contiguous RGB pixels of
    // 8 bits give a row of 2 * 8 * 3 / 8 = 6 bytes, while a separate RGB row of four pixels gives
    // 4.
    const std::size_t planes = page.planar == PLANARCONFIG_SEPARATE ? page.samples : 1;
    const std::size_t rowBytes =
        (std::size_t{page.width} * page.bits * (page.samples / planes) + 7) / 8;
    if (page.tiled) {
      // TIFF asks for tile sides that are multiples of 16, so a 4 × 3 page sits in the corner of
      // one larger tile. The `u` matters: TIFFSetField is variadic and reads these values as
      // 32-bit unsigned.
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
      if (page.imageDepth > 1) {
        TIFFSetField(tif, TIFFTAG_IMAGEDEPTH, page.imageDepth);
        TIFFSetField(tif, TIFFTAG_TILEDEPTH, 1u);
      }
      // A tile's row is longer than the page's: 16 bytes against 4 for an 8-bit page of width 4.
      // The copy below therefore steps by `tileRow` in the tile and by `rowBytes` in the page.
      const auto tileRow = static_cast<std::size_t>(TIFFTileRowSize(tif));
      for (ttile_t t = 0; t < TIFFNumberOfTiles(tif); ++t) {
        // 16 × 16 tiles, across the rows first (section 15); a page of at
        // most one tile's width in these tests.
        const std::size_t plane = static_cast<std::size_t>(t) / (TIFFNumberOfTiles(tif) / planes);
        // Rounded up, so a page of 17 rows would need two tiles, the second starting at y0 = 16.
        const std::size_t tilesDown = (page.height + 15) / 16;
        const std::size_t y0 = static_cast<std::size_t>(t) % tilesDown * 16;
        // Zero-filled, so whatever lies right of or below the page is defined padding.
        std::string tile(static_cast<std::size_t>(TIFFTileSize(tif)), '\0');
        // Stops at the page's last row as well as the tile's. A page with a depth above 1 copies
        // nothing and its tiles stay zero: the case built on it is about the tags, not the voxels.
        for (std::size_t r = 0; r < 16 && y0 + r < page.height && page.imageDepth == 1; ++r) {
          std::memcpy(&tile[r * tileRow],
                      page.bytes.data() + (plane * page.height + y0 + r) * rowBytes, rowBytes);
        }
        ASSERT_GE(TIFFWriteEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size())), 0);
      }
    } else {
      // One strip holds a whole plane, which is why the plane's number serves as the strip's
      // number below.
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
      for (std::size_t plane = 0; plane < planes; ++plane) {
        // A copy, because libtiff may swap the bytes of the buffer it is handed in place, and
        // `pages` is const and must keep its samples.
        std::string strip =
            page.bytes.substr(plane * rowBytes * page.height, rowBytes * page.height);
        ASSERT_GE(TIFFWriteEncodedStrip(tif, static_cast<tstrip_t>(plane), strip.data(),
                                        static_cast<tmsize_t>(strip.size())),
                  0);
      }
    }
    // Ends this page and starts an empty directory, so every tag has to be set again for the next
    // page.
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  }
  TIFFClose(tif);
}

// The voxels in buffer order, x fastest, then y, then z, which is the order the expected lists are
// written in. Needs an image whose whole region is buffered.
std::vector<MaskPixel> voxels(const MaskImage* image) {
  const auto count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  return {image->GetBufferPointer(), image->GetBufferPointer() + count};
}

// The description of the refusal that reading `fileName` throws, or "" when
// it reads.
std::string refusal(const std::string& fileName) {
  // Only the toolkit's exceptions count as refusals; another kind passes through and fails the
  // test that called.
  try {
    readQuietly<MaskImage>(fileName);
  } catch (const itk::ExceptionObject& e) {
    return e.GetDescription();
  }
  return "";
}

// Three rows of four: 0110, 1111, 0001. With only 0 and 1 in it, the same mask can be stored at
// each bit depth from 1 up. No two rows are alike, so a swapped row shows.
const std::vector<unsigned> mask12 = {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1};
// Has to follow `mask12`: objects at namespace scope are initialised in the order they stand in
// the file.
const std::vector<MaskPixel> expected12(mask12.begin(), mask12.end());

Page greyPage(unsigned bits, const std::vector<unsigned>& values = mask12) {
  Page page;
  page.bits = static_cast<std::uint16_t>(bits);
  page.bytes = packed(values, page.width, bits);
  return page;
}

template <typename T>
Page wordPage(std::uint16_t format, const std::vector<T>& values) {
  Page page;
  // The depth follows from T, 16 for std::uint16_t and 32 for float, but `format` is the caller's
  // to match to T.
  page.bits = sizeof(T) * 8;
  page.format = format;
  page.bytes = samplesOf(values);
  return page;
}

// The three channels, one after the other, as `writeTiff` splits them. The factor 257 stretches an
// 8-bit level over 16 bits: 255 * 257 = 65535. Inverted at 8 bits, index 0 becomes 65535 and index
// 255 becomes 0.
std::vector<std::uint16_t> greyPalette(unsigned bits, bool inverted) {
  const unsigned n = 1u << bits;
  std::vector<std::uint16_t> palette(3 * n);
  for (unsigned i = 0; i < n; ++i) {
    const unsigned level = inverted ? n - 1 - i : i;
    palette[i] = palette[n + i] = palette[2 * n + i] = static_cast<std::uint16_t>(level * 257);
  }
  return palette;
}

// A TIFF file that reads as a volume: its pages and the voxels expected.
struct ReadCase {
  const char* name;
  // A function rather than the pages themselves: they are built when the test calls it.
  std::function<std::vector<Page>()> pages;
  std::vector<MaskPixel> expected;
  itk::Size<3> size = makeSize(4, 3, 1);
  bool bigEndian = false;
};

// The slice followed by its inverse, 12 voxels becoming 24. The two slices differ at every voxel,
// so a page that is repeated, lost or out of order cannot pass. Takes voxels of 0 and 1 only.
std::vector<MaskPixel> twice(const std::vector<MaskPixel>& slice) {
  std::vector<MaskPixel> both = slice;
  for (const auto v : slice) {
    both.push_back(static_cast<MaskPixel>(1 - v));
  }
  return both;
}

// The page that gives the second half of `twice`. Values must be 0 or 1: the subtraction is
// unsigned, and 1 - 2 would wrap to a huge number.
std::vector<unsigned> inverse(const std::vector<unsigned>& values) {
  std::vector<unsigned> out;
  for (const auto v : values) {
    out.push_back(1 - v);
  }
  return out;
}

const std::vector<ReadCase> readCases = {
    {"Bilevel", [] { return std::vector<Page>{greyPage(1)}; }, expected12},
    {"TwoBit",
     [] {
       // The values 2 and 3 show that samples are taken as stored and not stretched to the full
       // range. The first row packs as 00 11 10 00, or 0x38.
       return std::vector<Page>{greyPage(2, {0, 3, 2, 0, 1, 1, 1, 1, 0, 0, 0, 3})};
     },
     {0, 3, 2, 0, 1, 1, 1, 1, 0, 0, 0, 3}},
    {"FourBit",
     [] {
       // Two samples to a byte, the first in the high half: the row 0, 15, 9, 0 is stored as 0x0F
       // 0x90.
       return std::vector<Page>{greyPage(4, {0, 15, 9, 0, 1, 1, 1, 1, 0, 0, 0, 1})};
     },
     {0, 15, 9, 0, 1, 1, 1, 1, 0, 0, 0, 1}},
    {"MinIsWhiteBilevelByItsStoredBits",
     [] {
       Page page = greyPage(1);
       // Here a stored 0 is meant to be shown as white. The expected voxels are still the stored
       // bits, so a reader that turned them into brightness would return the mask inverted.
       page.photometric = PHOTOMETRIC_MINISWHITE;
       return std::vector<Page>{page};
     },
     expected12},
    {"CcittGroup4Bilevel",
     [] {
       Page page = greyPage(1);
       page.photometric = PHOTOMETRIC_MINISWHITE;
       // Group 4 codes 1-bit images only. The page must decode to the very bits it was given,
       // again without inverting them.
       page.compression = COMPRESSION_CCITTFAX4;
       return std::vector<Page>{page};
     },
     expected12},
    {"Unsigned32BitLittleEndian",
     [] {
       // The 7 reveals the byte order: read the wrong way round, it would be 7 * 2^24 = 117440512.
       return std::vector<Page>{
           wordPage<std::uint32_t>(SAMPLEFORMAT_UINT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 7})};
     },
     {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 7}},
    {"Unsigned32BitBigEndian",
     [] {
       return std::vector<Page>{
           wordPage<std::uint32_t>(SAMPLEFORMAT_UINT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 7})};
     },
     {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 7},
     makeSize(4, 3, 1),
     true},
    {"Signed32BitBigEndian",
     [] {
       // 300 is 0x012C, with two bytes that are not zero, so swapping only within or only between
       // the 16-bit halves would show as well.
       return std::vector<Page>{
           wordPage<std::int32_t>(SAMPLEFORMAT_INT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 300})};
     },
     {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 300},
     makeSize(4, 3, 1),
     true},
    {"Unsigned16BitBigEndian",
     [] {
       // 513 is 0x0201, which read without the swap would be 0x0102 = 258.
       return std::vector<Page>{
           wordPage<std::uint16_t>(SAMPLEFORMAT_UINT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 513})};
     },
     {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 513},
     makeSize(4, 3, 1),
     true},
    {"StackWithThumbnailAndReducedPagesSkipped",
     [] {
       // Pages 2 and 4 are marked as reduced images and must not become slices: pages 1 and 3
       // alone give the expected depth of 2. The fourth also differs in its samples, so a skipped
       // page must not be held against the others' layout either.
       Page thumbnail = greyPage(8, {9, 9});
       thumbnail.width = 2;
       thumbnail.height = 1;
       thumbnail.subfileType = FILETYPE_REDUCEDIMAGE;
       Page reduced = thumbnail;
       reduced.photometric = PHOTOMETRIC_RGB;
       reduced.samples = 3;
       // Two pixels of three 8-bit samples.
       reduced.bytes = std::string(6, '\x7f');
       return std::vector<Page>{greyPage(8), thumbnail, greyPage(8, inverse(mask12)), reduced};
     },
     twice(expected12), makeSize(4, 3, 2)},
    {"TiledPages",
     [] {
       Page page = greyPage(8);
       page.tiled = true;
       Page second =
           wordPage<std::uint16_t>(SAMPLEFORMAT_UINT, {1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0});
       second.tiled = true;
       // Depth and bytes replace those that `wordPage` set. Both pages then are 8-bit unsigned, as
       // pages of one volume have to be, and the second holds the inverse that `twice` expects.
       second.bits = 8;
       second.bytes = packed(inverse(mask12), 4, 8);
       return std::vector<Page>{page, second};
     },
     twice(expected12), makeSize(4, 3, 2)},
    {"RgbPlanesSeparate",
     [] {
       Page page = greyPage(8);
       page.photometric = PHOTOMETRIC_RGB;
       page.samples = 3;
       page.planar = PLANARCONFIG_SEPARATE;
       // Three equal planes of 12 bytes each. Red, green and blue agree at every pixel, so the one
       // value expected there is the value of each of them.
       page.bytes = page.bytes + page.bytes + page.bytes;
       return std::vector<Page>{page};
     },
     expected12},
    {"PaletteByItsIndicesThroughAnInvertedPalette",
     [] {
       Page page = greyPage(8);
       page.photometric = PHOTOMETRIC_PALETTE;
       // Through this palette index 0 is 65535 and index 1 is 254 * 257 = 65278: a reader that
       // looked up the colours would find object nearly everywhere.
       page.palette = greyPalette(8, true);
       return std::vector<Page>{page};
     },
     expected12},
    {"PaletteByItsIndicesThroughAnAllBlackPalette",
     [] {
       Page page = greyPage(4);
       page.photometric = PHOTOMETRIC_PALETTE;
       // Sixteen black entries for each channel. Looked up, each voxel would be 0 and the mask
       // would vanish, so only the indices can give the expected values.
       page.palette.assign(3 * 16, 0);
       return std::vector<Page>{page};
     },
     expected12},
};

// GoogleTest finds this through the type's namespace and prints the case's name in place of its
// raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class TiffRead : public testing::TestWithParam<ReadCase> {};

TEST_P(TiffRead, ReadsTheStoredSamples) {
  TemporaryDirectory dir;
  const std::string name = dir.file("m.tif");
  writeTiff(name, GetParam().pages(), GetParam().bigEndian);
  auto image = readQuietly<MaskImage>(name);
  EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(), GetParam().size);
  EXPECT_EQ(voxels(image), GetParam().expected);
}

// The case's name becomes part of the test's name, so it has to be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Layouts, TiffRead, testing::ValuesIn(readCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The probe of a file's component type opens it as the read does: the
// tool's own TIFF reader takes a TIFF, and a stack the read refuses is
// refused here too rather than described by its first page.
TEST(ComponentTypeProbe, TakesATiffAsTheReadDoes) {
  TemporaryDirectory dir;
  writeTiff(dir.file("u32.tif"),
            {wordPage<std::uint32_t>(SAMPLEFORMAT_UINT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1})});
  EXPECT_EQ(imageComponentType(dir.file("u32.tif").c_str()), itk::IOComponentEnum::UINT);
  // Each page could be read alone, and the first by itself would answer with an 8-bit type. The
  // exception shows that the probe looks at the later pages too.
  writeTiff(dir.file("mixed.tif"),
            {greyPage(8),
             wordPage<std::uint16_t>(SAMPLEFORMAT_UINT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1})});
  EXPECT_THROW(imageComponentType(dir.file("mixed.tif").c_str()), itk::ImageFileReaderException);
}

// A file refused before its voxels are read: how it is made, and the words
// of its one line.
struct RefusedCase {
  const char* name;
  // Receives the full path and makes the file there; the test then reads that same path.
  std::function<void(const std::string& fileName)> write;
  const char* fileName;
  // Begins with the bare file name. It may be just the start of the refusal, since the test looks
  // for it anywhere in the description.
  const char* message;
};

std::function<void(const std::string&)> tiff(std::function<std::vector<Page>()> pages,
                                             const std::string& description = "") {
  // Captured by value: the returned function runs long after the arguments of this call are gone.
  return [pages, description](const std::string& name) {
    writeTiff(name, pages(), false, description);
  };
}

// Serves for narrower pages too: the cases set 5 × 4 and 2 × 3 beside the 4 × 3 first page.
Page biggerPage(std::uint32_t width, std::uint32_t height) {
  Page page = greyPage(8, std::vector<unsigned>(width * height, 1));
  page.width = width;
  page.bytes = packed(std::vector<unsigned>(width * height, 1), width, 8);
  page.height = height;
  return page;
}

// A DICOM file written by the toolkit, with the Image Pixel module's
// attributes then set as `edit` sets them (GDCM's reader and writer).
std::function<void(const std::string&)> dicom(std::function<void(gdcm::DataSet&)> edit) {
  return [edit](const std::string& name) {
    // A valid file first, so that what `edit` changes is all that sets it apart from one the
    // toolkit wrote.
    writeFile<unsigned char>(name, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1}, makeSize(4, 3, 1));
    gdcm::Reader reader;
    reader.SetFileName(name.c_str());
    ASSERT_TRUE(reader.Read());
    edit(reader.GetFile().GetDataSet());
    gdcm::Writer writer;
    // The reader holds the whole data set in memory by now, so the file can be written over under
    // its own name.
    writer.SetFile(reader.GetFile());
    writer.SetFileName(name.c_str());
    ASSERT_TRUE(writer.Write());
  };
}

template <std::uint16_t G, std::uint16_t E, typename V>
void setAttribute(gdcm::DataSet& data, V value) {
  // The tag's group and element are template arguments, from which GDCM picks the value's type and
  // encoding at compile time. Replace overwrites the attribute if it is there and adds it if not.
  gdcm::Attribute<G, E> attribute;
  attribute.SetValue(value);
  data.Replace(attribute.GetAsDataElement());
}

// An HDF5 file written by the toolkit whose voxel data set is then replaced
// by one of `dims` (HDF5's order), with `filter` in its pipeline when not 0.
std::function<void(const std::string&)> hdf5(std::vector<hsize_t> dims, H5Z_filter_t filter = 0) {
  return [dims, filter](const std::string& name) {
    // Fixes what the file's Dimension says: 4 × 3 × 2 in x, y, z, which is 2 × 3 × 4 in HDF5's
    // order. It stays so when the voxels below are replaced.
    writeFile<unsigned char>(name, std::vector<unsigned char>(4 * 3 * 2, 1), makeSize(4, 3, 2));
    const hid_t file = H5Fopen(name.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    // The name must be free before H5Dcreate2 can give it to a data set of another shape.
    ASSERT_GE(H5Ldelete(file, "/ITKImage/0/VoxelData", H5P_DEFAULT), 0);
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    if (filter != 0) {
      H5Pset_chunk(properties, static_cast<int>(dims.size()), dims.data());
      H5Pset_filter(properties, filter, H5Z_FLAG_OPTIONAL, 0, nullptr);
    }
    const hid_t data = H5Dcreate2(file, "/ITKImage/0/VoxelData", H5T_NATIVE_UCHAR, space,
                                  H5P_DEFAULT, properties, H5P_DEFAULT);
    // One byte for each element of the new shape, as H5Dwrite reads that many: 12 for 1 × 3 × 4,
    // 36 for 3 × 3 × 4. The 4 × 3 × 2 case has 24, as many as the original, so a check of the
    // count alone would not tell it apart.
    std::size_t count = 1;
    for (const auto d : dims) {
      count *= d;
    }
    const std::vector<unsigned char> ones(count, 1);
    H5Dwrite(data, H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, ones.data());
    // The file goes last. By default HDF5 keeps a file open underneath while objects in it are
    // open, and the test reads it right after this.
    H5Dclose(data);
    H5Pclose(properties);
    H5Sclose(space);
    H5Fclose(file);
  };
}

const std::vector<RefusedCase> refusedCases = {
    {"TiffGreyWithAlpha", tiff([] {
       Page page = greyPage(8);
       page.samples = 2;
       page.extra = 1;
       // Twelve pixels of two samples, grey and alpha, at one byte each.
       page.bytes = std::string(24, '\1');
       return std::vector<Page>{page};
     }),
     "m.tif",
     "m.tif: a TIFF of grey or colour with 1 extra (alpha) sample per pixel cannot be read "
     "as one volume"},
    {"TiffPagesOf8And16Bits", tiff([] {
       // Page 3 matches page 1 again; the message names the page that differs, counting from 1.
       return std::vector<Page>{
           greyPage(8),
           wordPage<std::uint16_t>(SAMPLEFORMAT_UINT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1}),
           greyPage(8)};
     }),
     "m.tif",
     "m.tif: a TIFF whose pages differ (page 2 is 16-bit, page 1 8-bit) cannot be read as one "
     "volume"},
    {"TiffLargerPage", tiff([] {
       return std::vector<Page>{greyPage(8), biggerPage(5, 4)};
     }),
     "m.tif",
     "m.tif: a TIFF whose pages differ (page 2 is 5 × 4 pixels, page 1 4 × 3) cannot be read as "
     "one volume"},
    {"TiffNarrowerPage", tiff([] {
       return std::vector<Page>{greyPage(8), biggerPage(2, 3)};
     }),
     "m.tif",
     "m.tif: a TIFF whose pages differ (page 2 is 2 × 3 pixels, page 1 4 × 3) cannot be read as "
     "one volume"},
    {"TiffUnsignedPageInAFloatStack", tiff([] {
       // Both pages have 32-bit samples and the same size, so only the sample format is left to
       // tell them apart.
       return std::vector<Page>{
           wordPage<float>(SAMPLEFORMAT_IEEEFP, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1}),
           wordPage<std::uint32_t>(SAMPLEFORMAT_UINT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1})};
     }),
     "m.tif",
     "m.tif: a TIFF whose pages differ (page 2 holds unsigned integer samples, page 1 "
     "floating-point) cannot be read as one volume"},
    {"TiffTiledVolumeOfDepth4", tiff([] {
       Page page = greyPage(8);
       page.tiled = true;
       page.imageDepth = 4;
       return std::vector<Page>{page};
     }),
     "m.tif", "m.tif: a tiled volume of depth 4 (ImageDepth) cannot be read as one volume"},
    {"ImageJHyperstack",
     tiff([] { return std::vector<Page>(4, greyPage(8)); },
          "ImageJ=1.53t\nimages=4\nchannels=2\nslices=2\nhyperstack=true\nmode=grayscale\n"),
     "m.tif",
     "m.tif: an ImageJ hyperstack of 2 channels and 1 time point cannot be read as one "
     "volume"},
    {"OmeTiffWithTimePoints",
     tiff([] { return std::vector<Page>(4, greyPage(8)); },
          "<?xml version=\"1.0\"?><OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/"
          "2016-06\"><Image ID=\"Image:0\"><Pixels DimensionOrder=\"XYZCT\" ID=\"Pixels:0\" "
          "SizeC=\"1\" SizeT=\"2\" SizeX=\"4\" SizeY=\"3\" SizeZ=\"2\" Type=\"uint8\">"
          "</Pixels></Image></OME>"),
     "m.tif", "m.tif: an OME-TIFF of 1 channel and 2 time points cannot be read as one volume"},
    {"DicomOneBitStoredInEight", dicom([](gdcm::DataSet& data) {
       // Stored bits and high bit change together, the high bit being one less than the count. The
       // 8 allocated bits remain from the file the toolkit wrote.
       setAttribute<0x0028, 0x0101>(data, std::uint16_t{1});
       setAttribute<0x0028, 0x0102>(data, std::uint16_t{0});
     }),
     "m.dcm", "m.dcm: a DICOM image of 1 stored bits (high bit 0) in 8 allocated cannot be read"},
    {"DicomMonochrome1",
     dicom([](gdcm::DataSet& data) { setAttribute<0x0028, 0x0004>(data, "MONOCHROME1"); }), "m.dcm",
     "m.dcm: a DICOM image of MONOCHROME1 would be read inverted"},
    {"DicomPaletteColor",
     dicom([](gdcm::DataSet& data) { setAttribute<0x0028, 0x0004>(data, "PALETTE COLOR"); }),
     "m.dcm", "m.dcm: a DICOM image of PALETTE COLOR would be read as the colours of its palette"},
    {"Hdf5FewerSlices", hdf5({1, 3, 4}), "m.h5",
     "m.h5: an HDF5 image whose voxel data set (VoxelData) is 1 × 3 × 4 (HDF5's order, the last "
     "axis first) although its Dimension says 2 × 3 × 4 cannot be read"},
    {"Hdf5MoreSlices", hdf5({3, 3, 4}), "m.h5",
     "m.h5: an HDF5 image whose voxel data set (VoxelData) is 3 × 3 × 4"},
    {"Hdf5InXYZOrder", hdf5({4, 3, 2}), "m.h5",
     "m.h5: an HDF5 image whose voxel data set (VoxelData) is 4 × 3 × 2"},
    {"Hdf5FourAxes", hdf5({2, 2, 3, 4}), "m.h5",
     "m.h5: an HDF5 image whose voxel data set (VoxelData) is 2 × 2 × 3 × 4"},
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class LayoutRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(LayoutRefused, NamesTheLayout) {
  TemporaryDirectory dir;
  const std::string name = dir.file(GetParam().fileName);
  GetParam().write(name);
  EXPECT_THROW(readQuietly<MaskImage>(name), itk::ExceptionObject);
  // The message starts with the file name, so `dir.file` puts the directory before it and yields
  // the path as the reader was given it. `refusal` reads the file a second time to get the text.
  EXPECT_NE(refusal(name).find(dir.file(GetParam().message)), std::string::npos) << refusal(name);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutRefused, testing::ValuesIn(refusedCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A palette PNG (colour type 3, PNG 1.2 section 4.1.2) of 8-bit indices,
// written chunk by chunk.
void writePalettePng(const std::string& fileName, std::uint32_t width,
                     const std::vector<unsigned>& indices, const std::string& palette) {
  const auto chunk = [](const std::string& type, const std::string& data) {
    std::string bytes;
    // Most significant byte first, as PNG stores its integers: a width of 4 becomes 00 00 00 04.
    const auto put32 = [&](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>(v >> shift & 0xFF);
      }
    };
    // The length counts the data alone, while the checksum below covers type and data together but
    // not the length.
    put32(static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    bytes += body;
    put32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return bytes;
  };
  const auto height = static_cast<std::uint32_t>(indices.size() / width);
  // The last three bytes, for compression, filter method and interlacing, stay 0, the plain choice
  // for each.
  std::string header(13, '\0');
  for (int b = 0; b < 4; ++b) {
    header[static_cast<std::size_t>(b)] = static_cast<char>(width >> (24 - 8 * b) & 0xFF);
    header[static_cast<std::size_t>(4 + b)] = static_cast<char>(height >> (24 - 8 * b) & 0xFF);
  }
  header[8] = 8; // bit depth
  header[9] = 3; // palette
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Every row is led by its filter type, so three rows of four indices make 15 bytes before
    // compression.
    rows += '\0'; // no filter
    for (std::uint32_t x = 0; x < width; ++x) {
      rows += static_cast<char>(indices[y * width + x]);
    }
  }
  // Goes in as the room available, the worst case for this input, and comes back from `compress`
  // as the size used, to which the string is then cut.
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::string deflated(packedSize, '\0');
  compress(reinterpret_cast<Bytef*>(&deflated[0]), &packedSize,
           reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()));
  deflated.resize(packedSize);
  // The palette has to stand before the image data, and IEND comes last with no data.
  writeTextFile(fileName, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
                              chunk("PLTE", palette) + chunk("IDAT", deflated) + chunk("IEND", ""));
}

// An uncompressed BMP (BITMAPINFOHEADER) of `bits`-bit palette indices, its
// rows bottom-up, each padded to four bytes; the palette as blue, green,
// red, 0.
void writePaletteBmp(const std::string& fileName, std::uint32_t width, unsigned bits,
                     const std::vector<unsigned>& indices, const std::string& palette) {
  const auto height = static_cast<std::uint32_t>(indices.size() / width);
  // Rounded up to a multiple of 32 bits: four 4-bit indices fill 2 bytes, and the row still takes
  // 4.
  const std::size_t rowBytes = ((width * bits + 31) / 32) * 4;
  std::string pixels;
  // Counts down from height - 1 to 0. The test comes before the decrement, so the unsigned `y`
  // ends the loop without being used after it wraps.
  for (std::uint32_t y = height; y-- > 0;) {
    std::string row = packed(
        std::vector<unsigned>(indices.begin() + y * width, indices.begin() + (y + 1) * width),
        width, bits);
    row.resize(rowBytes, '\0');
    pixels += row;
  }
  // 14 bytes of file header and 40 of BITMAPINFOHEADER. Fields not set below stay 0, among them
  // the compression at 30, where 0 means none.
  std::string bytes(54, '\0');
  // Least significant byte first, the opposite of the PNG writer above.
  const auto put = [&](std::size_t at, std::uint32_t value, int size) {
    for (int b = 0; b < size; ++b) {
      bytes[at + static_cast<std::size_t>(b)] = static_cast<char>(value >> (8 * b) & 0xFF);
    }
  };
  // The pixels follow the palette: with 256 entries of 4 bytes they start at 54 + 1024 = 1078.
  const auto offset = static_cast<std::uint32_t>(54 + palette.size());
  bytes[0] = 'B';
  bytes[1] = 'M';
  put(2, static_cast<std::uint32_t>(offset + pixels.size()), 4);
  put(10, offset, 4);
  put(14, 40, 4);
  put(18, width, 4);
  // A positive height tells the reader that the rows run from the bottom up, as they were laid out
  // above.
  put(22, height, 4);
  put(26, 1, 2);
  put(28, bits, 2);
  put(34, static_cast<std::uint32_t>(pixels.size()), 4);
  put(46, static_cast<std::uint32_t>(palette.size() / 4), 4);
  writeTextFile(fileName, bytes + palette + pixels);
}

// 256 entries of grey, from white down to black: index 0 is white.
std::string invertedPalette(unsigned bytesPerEntry) {
  // Three bytes per entry suit a PNG (768 in all), four suit a BMP (1024). As the channels are
  // equal, it makes no difference that one format starts with red and the other with blue.
  std::string palette;
  for (unsigned i = 0; i < 256; ++i) {
    palette += std::string(3, static_cast<char>(255 - i));
    if (bytesPerEntry == 4) {
      palette += '\0';
    }
  }
  return palette;
}

TEST(PaletteImages, AreReadByTheirStoredIndices) {
  TemporaryDirectory dir;
  writePalettePng(dir.file("inverted.png"), 4, mask12, invertedPalette(3));
  writePalettePng(dir.file("black.png"), 4, mask12, std::string(256 * 3, '\0'));
  writePaletteBmp(dir.file("inverted.bmp"), 4, 8, mask12, invertedPalette(4));
  // Through their palettes the inverted files would give 255 for 0 and 254 for 1, and the black
  // one 0 throughout, so only the stored indices match `expected12`.
  for (const char* name : {"inverted.png", "black.png", "inverted.bmp"}) {
    auto image = readQuietly<MaskImage>(dir.file(name));
    EXPECT_EQ(image->GetLargestPossibleRegion().GetSize(), makeSize(4, 3, 1)) << name;
    EXPECT_EQ(voxels(image), expected12) << name;
  }
}

TEST(PaletteImages, FourBitBmpIsRefusedByItsLayout) {
  TemporaryDirectory dir;
  const std::string name = dir.file("m.bmp");
  // Four bits can name 16 colours, so just the first 16 entries of 4 bytes go into the file.
  writePaletteBmp(name, 4, 4, mask12, invertedPalette(4).substr(0, 16 * 4));
  EXPECT_THROW(readQuietly<MaskImage>(name), itk::ExceptionObject);
  EXPECT_NE(refusal(name).find(name + ": a BMP of 4-bit palette indices cannot be read"),
            std::string::npos)
      << refusal(name);
}

// The tool itself: a stack with a thumbnail gives the map of its full pages
// (the same bytes as the map of those voxels stored as MetaImage); a stack
// whose pages differ fails with one line and leaves nothing behind.
TEST(LayoutCli, StackWithThumbnailMapsItsFullPages) {
  TemporaryDirectory dir;
  Page thumbnail = greyPage(8, {1, 1});
  thumbnail.width = 2;
  thumbnail.height = 1;
  thumbnail.subfileType = FILETYPE_REDUCEDIMAGE;
  writeTiff(dir.file("m.tif"), {greyPage(8), thumbnail, greyPage(8, inverse(mask12))});
  auto mask = makeImage(makeSize(4, 3, 2));
  const auto stack = twice(expected12);
  // The voxels the two full pages should give, set directly, so the second map owes nothing to the
  // TIFF reader.
  std::copy(stack.begin(), stack.end(), mask->GetBufferPointer());
  writeMaskFile(dir.file("same.mha"), mask);

  const ToolRun run = runTool({"m.tif", "m"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // `rfind` with position 0 matches only at the start, so nothing may be printed before this line.
  EXPECT_EQ(run.out.rfind("Reading <m.tif> ... done\n", 0), 0u) << run.out;
  ASSERT_EQ(runTool({"same.mha", "same"}, dir.path()).status, 0);
  EXPECT_EQ(readTextFile(dir.file("m-ddm.raw")), readTextFile(dir.file("same-ddm.raw")));
  // 24 voxels of 4 bytes are 96. Without this check two empty files would pass as equal.
  EXPECT_EQ(readTextFile(dir.file("m-ddm.raw")).size(), 4u * 3 * 2 * sizeof(float));
}

TEST(LayoutCli, PagesThatDifferFailWithOneLine) {
  TemporaryDirectory dir;
  writeTiff(dir.file("m.tif"),
            {greyPage(8),
             wordPage<std::uint16_t>(SAMPLEFORMAT_UINT, {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1}),
             greyPage(8)});
  const ToolRun run = runTool({"m.tif", "m"}, dir.path());
  EXPECT_EQ(run.status, 1);
  // The whole of the error output is compared, so a second line would fail. The name has no
  // directory because the tool runs inside `dir` and is given a relative path.
  EXPECT_EQ(run.err, "Exception caught : m.tif: a TIFF whose pages differ (page 2 is 16-bit, "
                     "page 1 8-bit) cannot be read as one volume\n");
  // The input is the only file left: neither a header nor a raw file, whole or partial, remains
  // from the failed run.
  EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{"m.tif"});
}
} // namespace
