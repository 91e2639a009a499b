#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a TIFF file lays out its images, read from every directory (IFD) with
// libtiff before any voxel is read (TIFF 6.0 sections 8, 15 and 19, the
// TIFF Technical Note 1's NewSubfileType bits and ImageDepth), together with
// the axes that ImageJ's and OME's descriptions of the first page name.
struct TiffPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bitsPerSample = 1;
  std::uint16_t sampleFormat = 1; // 1 unsigned, 2 signed, 3 floating point (section 19)
  std::uint16_t samplesPerPixel = 1;
  std::uint16_t extraSamples = 0; // alpha and other samples beyond the colour's (section 18)
  std::uint16_t planarConfig = 1; // 1 contiguous, 2 one plane per sample
  std::uint16_t photometric = 1;  // 0 MinIsWhite, 1 MinIsBlack, 2 RGB, 3 palette, ...
  bool hasPhotometric = false;
  std::uint32_t subfileType = 0; // NewSubfileType: bit 0 reduced resolution, bit 2 mask
  std::uint16_t compression = 1;
  bool codecConfigured = true;
  bool tiled = false;
  std::uint32_t imageDepth = 1; // ImageDepth: the z extent of a tiled volume
  std::uint16_t orientation = 1;
  // Whether the page is part of the image: not a thumbnail, a reduced
  // resolution copy or a transparency mask.
  bool fullResolution() const;
};

struct TiffLayout {
  std::vector<TiffPage> pages;
  // ImageJ's description ("ImageJ=...", "channels=", "frames="), or OME-XML's
  // first image (SizeC, SizeT) and its count of images; 1 when not given.
  bool imageJ = false;
  bool ome = false;
  unsigned long channels = 1;
  unsigned long frames = 1;
  unsigned long imageJImages = 0; // ImageJ's count of images ("images="), 0 when not given
  unsigned long omeImages = 0;    // the OME-XML's Pixels elements
  // The pages the volume is made of: every full-resolution page.
  std::vector<std::size_t> volumePages() const;
};

// Describes every directory of the TIFF file `fileName`, or fails (failRead)
// with libtiff's reason when it cannot.
TiffLayout describeTiff(const std::string& fileName);

// Refuses, with one line that names the layout, a TIFF whose voxels
// readTiffVolume would not read as one volume of labels exactly as stored.
void checkTiffLayout(const TiffLayout& layout, const std::string& fileName);

// The bytes of one component of the layout's samples as read: 1 for
// samples of 8 bits or fewer, 2, 4 or 8 otherwise.
std::size_t tiffComponentBytes(const TiffPage& page);

// Reads the voxels of the layout's volume pages into `buffer`, row after row,
// page after page, each sample as stored (a bilevel or palette sample is its
// stored number, unpacked to a byte), the samples of a voxel side by side.
void readTiffVolume(const std::string& fileName, const TiffLayout& layout, void* buffer);
