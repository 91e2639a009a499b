/*
 * Presents a TIFF or LSM file to ITK as an image of two or three axes and leaves the page work to
 * the layout functions. CanReadFile goes by the first four bytes. ReadImageInformation then
 * describes and checks the pages, keeps the description in m_Layout and derives size, spacing and
 * types from it. Read decodes with that same description, so ReadImageInformation has to run
 * first. The factory at the end registers the class for ITK's requests for an itkImageIOBase.
 */
#include "TiffImageIO.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>

#include <itkVersion.h>
#include <tiffio.h>

#include "../base/TextWords.h"
#include "FileChecks.h"

namespace {
bool startsAsTiff(const char* fileName) {
  std::ifstream in(fileName, std::ios::binary);
  unsigned char head[4] = {};
  // A file that cannot be opened or holds fewer than four bytes ends here and counts as no TIFF.
  if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) {
    return false;
  }
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
         (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
}

std::string lowerCase(std::string text) {
  for (auto& c : text) {
    // std::tolower is undefined for negative values, which a plain char above 127 can have, hence
    // the cast.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

int dropMessage(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// The toolkit's TIFF reader's spacing: the resolution, when its unit is the
// inch or the centimetre, in millimetres per pixel; 1 otherwise. Zeiss LSM
// files give their voxel size, in metres, in their CZ_LSMINFO record (tag
// 34412: the sizes are doubles at bytes 40, 48 and 56), which the toolkit's
// LSM reader takes as it is.
void readSpacing(const char* fileName, double spacing[3]) {
  // Set before anything can return early: a file without usable resolution keeps 1 on each axis.
  spacing[0] = spacing[1] = spacing[2] = 1.0;
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                           &TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &dropMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &dropMessage, nullptr);
  std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpenExt(fileName, "r", options.get()),
                                                  &TIFFClose);
  if (!tif) {
    return;
  }
  float x = 0;
  float y = 0;
  std::uint16_t unit = RESUNIT_NONE;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
  // 300 pixels per inch give 25.4 / 300, about 0.085 mm. The third axis has no resolution tag and
  // stays 1.
  if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &x) == 1 &&
      TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &y) == 1 && x > 0 && y > 0 &&
      (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER)) {
    const double perUnit = unit == RESUNIT_INCH ? 25.4 : 10.0;
    spacing[0] = perUnit / static_cast<double>(x);
    spacing[1] = perUnit / static_cast<double>(y);
  }
  constexpr ttag_t lsmInfo = 34412;
  const TIFFField* field = TIFFFindField(tif.get(), lsmInfo, TIFF_ANY);
  if (!endsWith(lowerCase(fileName), ".lsm") || field == nullptr) {
    return;
  }
  std::uint32_t count = 0;
  const unsigned char* record = nullptr;
  // The last size ends at byte 56 + 8 = 64, so a shorter record is ignored. The record belongs to
  // libtiff and lives only as long as `tif`.
  if (TIFFGetField(tif.get(), lsmInfo, &count, &record) != 1 || record == nullptr ||
      count * static_cast<std::uint32_t>(TIFFFieldSetGetSize(field)) < 64) {
    return;
  }
  for (int axis = 0; axis < 3; ++axis) {
    double size = 0;
    std::memcpy(&size, record + 40 + 8 * axis, sizeof(size));
    // A size of zero, below zero or not a number leaves the axis as set above.
    if (size > 0) {
      spacing[axis] = size;
    }
  }
}
} // namespace

TiffImageIO::TiffImageIO() {
  AddSupportedReadExtension(".tif");
  AddSupportedReadExtension(".tiff");
  AddSupportedReadExtension(".lsm");
}

bool TiffImageIO::CanReadFile(const char* fileName) {
  return fileName != nullptr && fileName[0] != '\0' && startsAsTiff(fileName);
}

void TiffImageIO::ReadImageInformation() {
  m_Layout = describeTiff(m_FileName);
  // Refuses an empty volume, so volume.front() below has a page to name.
  checkTiffLayout(m_Layout, m_FileName);
  const auto volume = m_Layout.volumePages();
  const TiffPage& first = m_Layout.pages[volume.front()];
  double spacing[3];
  readSpacing(m_FileName.c_str(), spacing);
  // Resizes ITK's vectors of dimensions, spacing and origin, so it comes before they are filled.
  SetNumberOfDimensions(volume.size() > 1 ? 3 : 2);
  m_Dimensions[0] = first.width;
  m_Dimensions[1] = first.height;
  for (unsigned int axis = 0; axis < GetNumberOfDimensions(); ++axis) {
    m_Spacing[axis] = spacing[axis];
    m_Origin[axis] = 0.0;
  }
  if (volume.size() > 1) {
    m_Dimensions[2] = volume.size();
  }
  using C = itk::IOComponentEnum;
  const bool integer = first.sampleFormat != SAMPLEFORMAT_IEEEFP;
  const bool signedSamples = first.sampleFormat == SAMPLEFORMAT_INT;
  // Floats reach only the 4- and 8-byte cases, since checkTiffLayout refuses other float sizes;
  // untyped samples count as unsigned.
  switch (tiffComponentBytes(first)) {
  case 1:
    m_ComponentType = signedSamples ? C::CHAR : C::UCHAR;
    break;
  case 2:
    m_ComponentType = signedSamples ? C::SHORT : C::USHORT;
    break;
  case 4:
    m_ComponentType = !integer ? C::FLOAT : signedSamples ? C::INT : C::UINT;
    break;
  default:
    m_ComponentType = !integer ? C::DOUBLE : signedSamples ? C::LONGLONG : C::ULONGLONG;
  }
  SetNumberOfComponents(first.samplesPerPixel);
  // The check let through one or three samples per pixel only.
  SetPixelType(first.samplesPerPixel == 1 ? itk::IOPixelEnum::SCALAR : itk::IOPixelEnum::RGB);
}

void TiffImageIO::Read(void* buffer) {
  // The tool reads whole images: the region asked for is the whole volume.
  std::uintmax_t voxels = 1;
  for (unsigned int axis = 0; axis < GetNumberOfDimensions(); ++axis) {
    voxels *= m_Dimensions[axis];
  }
  // readTiffVolume fills the whole volume whatever the region, and would write past a buffer sized
  // for less.
  if (GetIORegion().GetNumberOfPixels() != voxels) {
    itkExceptionMacro(<< m_FileName << ": TiffImageIO reads whole volumes only");
  }
  readTiffVolume(m_FileName, m_Layout, buffer);
}

void TiffImageIO::Write(const void*) {
  itkExceptionMacro(<< "TiffImageIO reads TIFF files only");
}

TiffImageIOFactory::TiffImageIOFactory() {
  RegisterOverride("itkImageIOBase", "TiffImageIO", "TIFF files by their layout", true,
                   itk::CreateObjectFunction<TiffImageIO>::New());
}

const char* TiffImageIOFactory::GetITKSourceVersion() const {
  return ITK_SOURCE_VERSION;
}

const char* TiffImageIOFactory::GetDescription() const {
  return "Reads TIFF files page by page, as their directories describe them";
}
