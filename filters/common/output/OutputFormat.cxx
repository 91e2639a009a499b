#include "OutputFormat.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>

#include <itkImageFileWriter.h>
#include <itkImageIOFactory.h>
#include <itkNiftiImageIO.h>

#include "OutputFiles.h"

namespace {
using Component = itk::IOComponentEnum;

// What the writer of one of the toolkit's own formats stores, as its Write
// does in ITK 5.2: at most `axes` axes, and scalar components of the listed
// types (every type where the list is empty).
struct Holds {
  const char* io;     // the image IO's class name
  const char* format; // as a message names it
  unsigned int axes;
  std::initializer_list<Component> components;
};

using C = Component;
const Holds toolkitFormats[] = {
    {"PNGImageIO", "PNG", 2, {C::UCHAR, C::USHORT}},
    {"JPEGImageIO", "JPEG", 2, {C::UCHAR}},
    {"BMPImageIO", "BMP", 2, {C::UCHAR}},
    {"TIFFImageIO", "TIFF", 3, {C::UCHAR, C::CHAR, C::USHORT, C::SHORT, C::FLOAT}},
    {"LSMImageIO", "LSM", 3, {C::UCHAR, C::USHORT}},
    // Its writer stores 16-bit voxels big-endian, its reader (and the
    // format) little-endian.
    {"BioRadImageIO", "Bio-Rad PIC", 3, {C::UCHAR}},
    {"MRCImageIO", "MRC", 3, {C::UCHAR, C::USHORT, C::SHORT, C::FLOAT}},
    {"VTKImageIO", "VTK", 3, {}},
    {"NiftiImageIO", "NIfTI", 7, {}},
    // Its header holds one 16-bit size per axis, for four axes.
    {"GiplImageIO",
     "GIPL",
     4,
     {C::UCHAR, C::CHAR, C::USHORT, C::SHORT, C::UINT, C::INT, C::FLOAT, C::DOUBLE}},
    // Unsigned types get a header with no data type, which no reader reads;
    // 32-bit integers come back as 16-bit ones.
    {"StimulateImageIO", "Stimulate", 4, {C::CHAR, C::SHORT, C::FLOAT, C::DOUBLE}},
    // Without a stored pixel type of its own, DICOM refuses floating point
    // and 32-bit integers in a volume.
    {"GDCMImageIO", "DICOM", 3, {C::UCHAR, C::CHAR, C::USHORT, C::SHORT}},
    {"HDF5ImageIO", "HDF5", 32, {}},
};

// The axes the image needs: trailing axes of one voxel need none, and every
// format holds two.
unsigned int axesNeeded(const std::vector<itk::SizeValueType>& size) {
  auto axes = static_cast<unsigned int>(size.size());
  while (axes > 2 && size[axes - 1] == 1) {
    --axes;
  }
  return axes;
}

std::string sizeText(const std::vector<itk::SizeValueType>& size) {
  std::ostringstream text;
  for (std::size_t i = 0; i < size.size(); ++i) {
    text << (i == 0 ? "" : " x ") << size[i];
  }
  return text.str();
}
} // namespace

itk::ImageIOBase::Pointer createWriteIO(const char* fileName) {
  return itk::ImageIOFactory::CreateImageIO(fileName, itk::IOFileModeEnum::WriteMode);
}

void checkOutputFormat(itk::ImageIOBase& io, const char* fileName,
                       const std::vector<itk::SizeValueType>& size) {
  // Our own NIfTI reader (HeaderRules.cxx) writes as the toolkit's does.
  const char* name =
      dynamic_cast<const itk::NiftiImageIO*>(&io) != nullptr ? "NiftiImageIO" : io.GetNameOfClass();
  const auto known =
      std::find_if(std::begin(toolkitFormats), std::end(toolkitFormats),
                   [&](const Holds& holds) { return std::strcmp(holds.io, name) == 0; });
  const bool isKnown = known != std::end(toolkitFormats);
  const std::string format =
      isKnown ? std::string(known->format) + " format" : std::string("format of ") + name;
  const unsigned int axes = axesNeeded(size);
  const bool holdsAxes = isKnown ? axes <= known->axes : io.SupportsDimension(axes);
  if (!holdsAxes) {
    failWrite("Cannot write " + std::string(fileName) + ": the " + format +
              " cannot hold an image of " + std::to_string(axes) + " dimensions (" +
              sizeText(size) + " voxels)");
  }
  if (isKnown && known->components.size() != 0 && io.GetNumberOfComponents() == 1 &&
      std::find(known->components.begin(), known->components.end(), io.GetComponentType()) ==
          known->components.end()) {
    failWrite("Cannot write " + std::string(fileName) + ": the " + format +
              " cannot hold voxels of " +
              itk::ImageIOBase::GetComponentTypeAsString(io.GetComponentType()));
  }
}
