/*
 * Turns a TIFF's directories into a TiffLayout, decides whether they form one volume, and decodes
 * that volume into a caller's buffer. describeTiff opens the file and records each page and the
 * axes named in the first page's description, without decoding voxels. checkTiffLayout works on
 * that record alone and refuses what the decoder does not handle. readTiffVolume opens the file
 * again and relies on the check having passed: it takes the sample size and page size from the
 * first volume page and applies them to the others. libtiff's last error message is kept in
 * TiffFile and ends up in the refusals.
 */
#include "TiffLayout.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <tiffio.h>

#include "FileChecks.h"

namespace {
// libtiff's errors and warnings, kept for the refusal instead of printed.
int keepMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
  // A longer message is cut to 511 characters. Each message replaces the one before, so the last
  // error is the one reported.
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  auto* kept = static_cast<std::string*>(user);
  *kept = module != nullptr && module[0] != '\0' ? std::string(module) + ": " + text : text;
  // A nonzero return tells libtiff that the message is dealt with, so its global handler does not
  // print it too.
  return 1;
}
int dropMessage(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// An open file with its last error. libtiff holds a pointer to `error`, so the struct must stay
// where it is once opened, which is why openTiff fills one in place. `error` is declared before
// `tif` so that it is destroyed after it and still exists while TIFFClose runs.
struct TiffFile {
  std::string error;
  std::unique_ptr<TIFF, decltype(&TIFFClose)> tif{nullptr, &TIFFClose};
};

void openTiff(TiffFile& file, const std::string& fileName) {
  // The options can go at the end of this function: libtiff copies the handlers and the user
  // pointer as it opens the file.
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                           &TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &keepMessage, &file.error);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &dropMessage, nullptr);
  file.tif.reset(TIFFOpenExt(fileName.c_str(), "r", options.get()));
  if (!file.tif) {
    failRead(fileName + ": libtiff cannot open it as a TIFF file (" + file.error + ")");
  }
}

// Reads the tags of the current directory. libtiff writes through untyped variadic pointers, so
// the width of each TiffPage field must match what libtiff stores for its tag. A missing width or
// height leaves 0, which `unreadable` refuses.
TiffPage describePage(TIFF* tif) {
  TiffPage page;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &page.sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page.samplesPerPixel);
  // libtiff returns this tag as a count and an array, so both pointers must be passed although
  // only the count is kept.
  std::uint16_t* kinds = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &page.extraSamples, &kinds);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &page.planarConfig);
  // Asked for without a default, so that a missing tag shows in hasPhotometric and is not taken
  // for some interpretation.
  page.hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric) == 1;
  std::uint32_t subfileType = 0;
  if (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfileType) == 1) {
    page.subfileType = subfileType;
  }
  std::uint16_t oldSubfileType = 0;
  if (TIFFGetField(tif, TIFFTAG_OSUBFILETYPE, &oldSubfileType) == 1 &&
      oldSubfileType == OFILETYPE_REDUCEDIMAGE) {
    page.subfileType |= FILETYPE_REDUCEDIMAGE; // the old SubfileType (section 8)
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &page.compression);
  page.codecConfigured = TIFFIsCODECConfigured(page.compression) == 1;
  page.tiled = TIFFIsTiled(tif) != 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEDEPTH, &page.imageDepth);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &page.orientation);
  return page;
}

// Gives 0 both when the key is missing and when no digits follow it; reading stops at the first
// character that is no digit, such as the quote that closes an XML attribute.
unsigned long numberAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + key.size(), nullptr, 10);
}

// ImageJ writes its hyperstack's axes into the first page's description as
// "key=value" lines; OME-TIFF writes OME-XML there, whose Pixels elements
// give each image's sizes.
void describeAxes(TIFF* tif, TiffLayout& layout) {
  const char* description = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) != 1 || description == nullptr) {
    return;
  }
  // Copied because the string belongs to libtiff and goes when another directory is read.
  const std::string text = description;
  if (text.rfind("ImageJ=", 0) == 0) {
    layout.imageJ = true;
    // The leading line break ties the key to the start of a line. max turns a missing or zero
    // count into 1, while a missing "images=" stays 0 and switches off the check for missing
    // pages.
    layout.channels = std::max(1ul, numberAfter(text, "\nchannels="));
    layout.frames = std::max(1ul, numberAfter(text, "\nframes="));
    layout.imageJImages = numberAfter(text, "\nimages=");
    return;
  }
  if (text.find("<OME") == std::string::npos && text.find(":OME") == std::string::npos) {
    return;
  }
  layout.ome = true;
  std::size_t first = std::string::npos;
  for (std::size_t at = text.find("Pixels "); at != std::string::npos;
       at = text.find("Pixels ", at + 1)) {
    // Counts opening tags, with or without a namespace prefix: "<Pixels " and "<ome:Pixels "
    // match, while the same word in running text does not.
    if (at > 0 && (text[at - 1] == '<' || text[at - 1] == ':')) {
      ++layout.omeImages;
      // npos is the largest size_t, so min takes the first match and keeps it.
      first = std::min(first, at);
    }
  }
  if (first != std::string::npos) {
    // Cut at the end of the first tag, so that a size missing there is not taken from a later
    // image.
    const std::string pixels = text.substr(first, text.find('>', first) - first);
    layout.channels = std::max(1ul, numberAfter(pixels, "SizeC=\""));
    layout.frames = std::max(1ul, numberAfter(pixels, "SizeT=\""));
  }
}

std::string photometricName(std::uint16_t photometric) {
  switch (photometric) {
  case PHOTOMETRIC_MINISWHITE:
    return "MinIsWhite";
  case PHOTOMETRIC_MINISBLACK:
    return "MinIsBlack";
  case PHOTOMETRIC_RGB:
    return "RGB";
  case PHOTOMETRIC_PALETTE:
    return "palette";
  case PHOTOMETRIC_MASK:
    return "transparency mask";
  case PHOTOMETRIC_SEPARATED:
    return "separated (CMYK)";
  case PHOTOMETRIC_YCBCR:
    return "YCbCr";
  case PHOTOMETRIC_CIELAB:
    return "CIE L*a*b*";
  default:
    return "photometric interpretation " + std::to_string(photometric);
  }
}

std::string sampleFormatName(std::uint16_t format) {
  switch (format) {
  case SAMPLEFORMAT_UINT:
    return "unsigned integer";
  case SAMPLEFORMAT_INT:
    return "signed integer";
  case SAMPLEFORMAT_IEEEFP:
    return "floating-point";
  case SAMPLEFORMAT_VOID:
    return "untyped";
  case SAMPLEFORMAT_COMPLEXINT:
    return "complex integer";
  case SAMPLEFORMAT_COMPLEXIEEEFP:
    return "complex floating-point";
  default:
    return "sample format " + std::to_string(format);
  }
}

// The sample sizes read exactly as stored: bilevel and 2- and 4-bit
// integers unpacked to bytes, 8- to 64-bit integers, 32- and 64-bit floats.
bool readableSamples(const TiffPage& page) {
  const unsigned bits = page.bitsPerSample;
  switch (page.sampleFormat) {
  // Untyped samples are read as unsigned integers.
  case SAMPLEFORMAT_UINT:
  case SAMPLEFORMAT_VOID:
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 32 ||
           bits == 64;
  case SAMPLEFORMAT_INT:
    return bits == 8 || bits == 16 || bits == 32 || bits == 64;
  case SAMPLEFORMAT_IEEEFP:
    return bits == 32 || bits == 64;
  default:
    return false;
  }
}

std::string size(const TiffPage& page) {
  return std::to_string(page.width) + " × " + std::to_string(page.height);
}

// What tells page `p` (numbered from 1 among all directories) apart from the
// volume's first page `f`, or "" when they are read alike.
std::string difference(const TiffPage& page, std::size_t p, const TiffPage& first, std::size_t f) {
  // Pages count from 0 in the layout and from 1 in messages. Compression, tiling and plane
  // arrangement are not compared, because the decoder handles them page by page.
  const std::string pageP = "page " + std::to_string(p + 1);
  const std::string pageF = "page " + std::to_string(f + 1);
  if (page.bitsPerSample != first.bitsPerSample) {
    return pageP + " is " + std::to_string(page.bitsPerSample) + "-bit, " + pageF + " " +
           std::to_string(first.bitsPerSample) + "-bit";
  }
  if (page.sampleFormat != first.sampleFormat) {
    return pageP + " holds " + sampleFormatName(page.sampleFormat) + " samples, " + pageF + " " +
           sampleFormatName(first.sampleFormat);
  }
  if (page.width != first.width || page.height != first.height) {
    return pageP + " is " + size(page) + " pixels, " + pageF + " " + size(first);
  }
  if (page.samplesPerPixel != first.samplesPerPixel) {
    return pageP + " has " + std::to_string(page.samplesPerPixel) + " samples per pixel, " + pageF +
           " " + std::to_string(first.samplesPerPixel);
  }
  if (page.photometric != first.photometric) {
    return pageP + " is " + photometricName(page.photometric) + ", " + pageF + " " +
           photometricName(first.photometric);
  }
  return "";
}

// What keeps one page from being read as stored, or "".
std::string unreadable(const TiffPage& page) {
  // min keeps the subtraction from wrapping round when a file claims more extra samples than
  // samples.
  const unsigned colours = page.samplesPerPixel - std::min(page.samplesPerPixel, page.extraSamples);
  if (page.imageDepth > 1) {
    return "a tiled volume of depth " + std::to_string(page.imageDepth) + " (ImageDepth)";
  }
  if (!page.codecConfigured) {
    // The closing comma ends the clause within the sentence that `refuse` completes with "cannot
    // be read as one volume".
    return "compression " + std::to_string(page.compression) +
           ", which this build of libtiff does not decode,";
  }
  if (page.width == 0 || page.height == 0) {
    return "a page of " + size(page) + " pixels";
  }
  if (page.extraSamples > 0) {
    return "grey or colour with " + std::to_string(page.extraSamples) + " extra (alpha) sample" +
           (page.extraSamples == 1 ? "" : "s") + " per pixel";
  }
  if (!page.hasPhotometric) {
    return "a page without its photometric interpretation";
  }
  const auto photometric = page.photometric;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK ||
                    photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_PALETTE;
  // Extra samples are refused above, so `colours` equals samplesPerPixel here: one for grey or
  // palette, three for RGB.
  if (!(grey && colours == 1) && !(photometric == PHOTOMETRIC_RGB && colours == 3)) {
    return photometricName(photometric) + " of " + std::to_string(page.samplesPerPixel) +
           " samples per pixel";
  }
  if (!readableSamples(page)) {
    return "a TIFF of " + std::to_string(page.bitsPerSample) + "-bit " +
           sampleFormatName(page.sampleFormat) + " samples";
  }
  if (page.orientation != ORIENTATION_TOPLEFT) {
    return "orientation " + std::to_string(page.orientation) +
           " (rows not stored top to bottom, left to right)";
  }
  return "";
}

[[noreturn]] void refuse(const std::string& fileName, const std::string& layout) {
  failRead(fileName + ": " + layout + " cannot be read as one volume");
}
} // namespace

bool TiffPage::fullResolution() const {
  // The multi-page bit is not tested: a subfile type of 2 still counts as full resolution, while 1
  // and 4 do not.
  return (subfileType & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0;
}

// The numbers index all directories, as TIFFSetDirectory needs them: an image, a thumbnail and
// another image give 0 and 2.
std::vector<std::size_t> TiffLayout::volumePages() const {
  std::vector<std::size_t> volume;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (pages[p].fullResolution()) {
      volume.push_back(p);
    }
  }
  return volume;
}

TiffLayout describeTiff(const std::string& fileName) {
  TiffFile file;
  openTiff(file, fileName);
  TiffLayout layout;
  // Has to come before the loop, while the first directory is still the current one.
  describeAxes(file.tif.get(), layout);
  // TIFFReadDirectory refuses a directory chain that loops back on itself.
  // TIFFReadDirectory ends both after the last directory, silently, and at
  // one it cannot read, with an error.
  for (;;) {
    layout.pages.push_back(describePage(file.tif.get()));
    // Drops what opening or describing may have reported, so that after the loop a message can
    // only come from the TIFFReadDirectory call that ended it.
    file.error.clear();
    if (TIFFReadDirectory(file.tif.get()) != 1) {
      break;
    }
  }
  if (!file.error.empty()) {
    failRead(fileName + ": the TIFF file's directory " + std::to_string(layout.pages.size() + 1) +
             " cannot be read (" + file.error + "); the file is cut short or damaged");
  }
  return layout;
}

std::size_t tiffComponentBytes(const TiffPage& page) {
  // Samples of 1, 2 and 4 bits take a whole byte each once unpacked; 16 bits give 2 bytes.
  return page.bitsPerSample <= 8 ? 1 : page.bitsPerSample / 8u;
}

void checkTiffLayout(const TiffLayout& layout, const std::string& fileName) {
  const auto volume = layout.volumePages();
  if (volume.empty()) {
    failRead(fileName + ": a TIFF of thumbnails and reduced-resolution pages only has no image "
                        "to read");
  }
  const TiffPage& first = layout.pages[volume.front()];
  for (const std::size_t p : volume) {
    const std::string why = unreadable(layout.pages[p]);
    if (!why.empty()) {
      // Reasons that start with "a " already name a thing; others get a lead, as in "a TIFF of
      // YCbCr of 3 samples per pixel". The page is named only when the volume has several.
      refuse(fileName, (why.rfind("a ", 0) == 0 ? "" : "a TIFF of ") + why +
                           (volume.size() > 1 ? " (page " + std::to_string(p + 1) + ")" : ""));
    }
    const std::string differs = difference(layout.pages[p], p, first, volume.front());
    if (!differs.empty()) {
      refuse(fileName, "a TIFF whose pages differ (" + differs + ")");
    }
  }
  // Used only when channels or frames exceed 1, which describeAxes sets for ImageJ and OME files
  // alone, so "not ImageJ" means OME here.
  const std::string kind = layout.imageJ ? "an ImageJ hyperstack" : "an OME-TIFF";
  if (layout.channels > 1 || layout.frames > 1) {
    refuse(fileName, kind + " of " + std::to_string(layout.channels) + " channel" +
                         (layout.channels == 1 ? "" : "s") + " and " +
                         std::to_string(layout.frames) + " time point" +
                         (layout.frames == 1 ? "" : "s"));
  }
  if (layout.omeImages > 1) {
    refuse(fileName, "an OME-TIFF of " + std::to_string(layout.omeImages) + " images (series)");
  }
  // A description of 1000 images in a file of one page is refused here; without this check the one
  // page would pass for the whole stack.
  if (layout.imageJ && layout.imageJImages > volume.size()) {
    // ImageJ writes a stack past 4 GiB as one directory followed by the
    // other images' bytes.
    refuse(fileName, "an ImageJ stack of " + std::to_string(layout.imageJImages) + " images in " +
                         std::to_string(volume.size()) + " page" + (volume.size() == 1 ? "" : "s"));
  }
}

namespace {
// Decodes one plane of the current page (all its samples when they are
// contiguous, sample `plane` alone when each has its plane) into `packed`:
// its rows one after the other, each a whole number of bytes (section 15,
// tiles; section 3, strips).
void decodePlane(TiffFile& file, const TiffPage& page, std::uint16_t plane,
                 std::vector<unsigned char>& packed, std::size_t rowBytes,
                 const std::string& where) {
  TIFF* tif = file.tif.get();
  const auto fail = [&] { failRead(where + ": libtiff cannot decode it (" + file.error + ")"); };
  if (!page.tiled) {
    std::uint32_t rowsPerStrip = page.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // Without the tag libtiff gives a huge default, which is cut to the page height and makes one
    // strip; the lower bound of 1 keeps the loop moving.
    rowsPerStrip = std::max<std::uint32_t>(1, std::min(rowsPerStrip, page.height));
    std::vector<unsigned char> strip(static_cast<std::size_t>(TIFFStripSize(tif)));
    for (std::uint32_t row = 0; row < page.height; row += rowsPerStrip) {
      const tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, plane),
                                                strip.data(), static_cast<tmsize_t>(strip.size()));
      // The last strip may hold fewer rows: 100 rows in strips of 32 leave 4 for the strip at row
      // 96. Only these rows must have been decoded.
      const std::uint32_t rows = std::min(rowsPerStrip, page.height - row);
      if (got < static_cast<tmsize_t>(rows * rowBytes)) {
        fail();
      }
      std::memcpy(packed.data() + row * rowBytes, strip.data(), rows * rowBytes);
    }
    return;
  }
  std::uint32_t tileWidth = 0;
  std::uint32_t tileHeight = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
  const auto tileSize = TIFFTileSize(tif);
  const auto tileRowBytes = static_cast<std::size_t>(TIFFTileRowSize(tif));
  if (tileWidth == 0 || tileHeight == 0 || tileSize <= 0) {
    fail();
  }
  std::vector<unsigned char> tile(static_cast<std::size_t>(tileSize));
  // With one plane per sample a tile holds a single sample per pixel, so the horizontal offset
  // counts only that one.
  const std::size_t bitsPerPixel =
      std::size_t{page.bitsPerSample} * (page.planarConfig == 1 ? page.samplesPerPixel : 1);
  for (std::uint32_t y = 0; y < page.height; y += tileHeight) {
    for (std::uint32_t x = 0; x < page.width; x += tileWidth) {
      if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, plane), tile.data(), tileSize) <
          0) {
        fail();
      }
      // Tile widths are multiples of 16 pixels: every tile starts on a byte.
      const std::size_t at = x * bitsPerPixel / 8;
      // Tiles on the right edge are padded. For 8-bit grey, a page 100 pixels wide with tiles of
      // 64 takes 100 - 64 = 36 bytes per row from the second tile; the padding would run into the
      // next row.
      const std::size_t bytes = std::min(tileRowBytes, rowBytes - at);
      // Padding rows below the page's last row are left out in the same way.
      for (std::uint32_t r = 0; r < tileHeight && y + r < page.height; ++r) {
        std::memcpy(packed.data() + (y + r) * rowBytes + at, tile.data() + r * tileRowBytes, bytes);
      }
    }
  }
}
} // namespace

// `buffer` must hold the number of volume pages times pageBytes. The layout must have passed
// checkTiffLayout, which ensures a first page and pages of equal size and sample type.
void readTiffVolume(const std::string& fileName, const TiffLayout& layout, void* buffer) {
  TiffFile file;
  openTiff(file, fileName);
  auto* out = static_cast<unsigned char*>(buffer);
  const auto volume = layout.volumePages();
  const TiffPage& first = layout.pages[volume.front()];
  const std::size_t samples = first.samplesPerPixel;
  const std::size_t componentBytes = tiffComponentBytes(first);
  const std::size_t bits = first.bitsPerSample;
  const std::size_t pixelBytes = samples * componentBytes;
  const std::size_t pageBytes = std::size_t{first.width} * first.height * pixelBytes;
  for (std::size_t v = 0; v < volume.size(); ++v) {
    const std::string where = fileName + ", page " + std::to_string(volume[v] + 1);
    // Skipped pages keep their directory numbers, so the volume's page `v` is looked up by its
    // place among all directories.
    if (TIFFSetDirectory(file.tif.get(), static_cast<tdir_t>(volume[v])) != 1) {
      failRead(where + ": libtiff cannot read its directory (" + file.error + ")");
    }
    const TiffPage& page = layout.pages[volume[v]];
    const bool separate = page.planarConfig == PLANARCONFIG_SEPARATE && samples > 1;
    const std::size_t inPlane = separate ? 1 : samples;
    // Rows are padded to whole bytes: 10 bilevel pixels take (10 + 7) / 8 = 2 bytes.
    const std::size_t rowBytes = (std::size_t{page.width} * bits * inPlane + 7) / 8;
    std::vector<unsigned char> packed(rowBytes * page.height);
    unsigned char* pageOut = out + v * pageBytes;
    // Separate planes are decoded one at a time into the same `packed` and spread out below,
    // before the next one overwrites it.
    for (std::uint16_t plane = 0; plane < (separate ? samples : 1); ++plane) {
      decodePlane(file, page, plane, packed, rowBytes, where);
      for (std::size_t y = 0; y < page.height; ++y) {
        const unsigned char* row = packed.data() + y * rowBytes;
        for (std::size_t x = 0; x < page.width; ++x) {
          for (std::size_t s = 0; s < inPlane; ++s) {
            const std::size_t sample = x * inPlane + s;
            // Puts the samples of a pixel side by side for either arrangement: in an RGB page,
            // sample 1 of the pixel at x = 2, y = 0 goes to component 2 * 3 + 1 = 7, whether it
            // came from plane 1 or from within the pixel.
            unsigned char* to =
                pageOut +
                ((y * page.width + x) * samples + (separate ? plane : s)) * componentBytes;
            // Sizes of 1, 2 and 4 bits divide 8, so no sample crosses a byte. For 4-bit sample 3,
            // `bit` is 12: byte 1, shifted by 8 - 4 - 4 = 0 and masked with 15, gives the low
            // half.
            if (bits < 8) {
              // Packed from the byte's high bits down (FillOrder 1; libtiff
              // reverses FillOrder 2 as it decodes).
              const std::size_t bit = sample * bits;
              *to = static_cast<unsigned char>((row[bit / 8] >> (8 - bits - bit % 8)) &
                                               ((1u << bits) - 1));
            } else {
              // libtiff has already brought the samples into the machine's byte order, so the
              // bytes are copied as they are.
              std::memcpy(to, row + sample * componentBytes, componentBytes);
            }
          }
        }
      }
    }
  }
}
