#include "HeaderRules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <itkLSMImageIO.h>
#include <itkMRCHeaderObject.h>
#include <itkMRCImageIO.h>
#include <itkMetaDataObject.h>
#include <itkNiftiImageIO.h>
#include <itkObjectFactoryBase.h>
#include <itkStimulateImageIO.h>
#include <itkVTKImageIO.h>
#include <itkVersion.h>

#include "../base/TextWords.h"
#include "FileChecks.h"
#include "TiffImageIO.h"

namespace {
std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A field of the NIfTI IO's dictionary (the header's fields as text), or
// "" when it is not there.
std::string niftiField(const itk::ImageIOBase& io, const char* name) {
  std::string value;
  itk::ExposeMetaData<std::string>(io.GetMetaDataDictionary(), name, value);
  return value;
}

// The component type the toolkit's NIfTI IO gives the integer datatypes that
// it promotes to float when it scales them (its ReadImageInformation).
itk::IOComponentEnum niftiStoredType(int datatype) {
  using C = itk::IOComponentEnum;
  switch (datatype) {
  case NIFTI_TYPE_INT8:
    return C::CHAR;
  case NIFTI_TYPE_UINT8:
  case NIFTI_TYPE_RGB24:
  case NIFTI_TYPE_RGBA32:
    return C::UCHAR;
  case NIFTI_TYPE_INT16:
    return C::SHORT;
  case NIFTI_TYPE_UINT16:
    return C::USHORT;
  case NIFTI_TYPE_INT32:
    return C::INT;
  case NIFTI_TYPE_UINT32:
    return C::UINT;
  case NIFTI_TYPE_INT64:
    return sizeof(long) == 8 ? C::LONG : C::LONGLONG;
  case NIFTI_TYPE_UINT64:
    return sizeof(unsigned long) == 8 ? C::ULONG : C::ULONGLONG;
  default:
    return C::UNKNOWNCOMPONENTTYPE; // stored as floats: never promoted
  }
}

// NIfTI-1, scl_slope: "If the scl_slope field is nonzero, then each voxel
// value in the dataset should be scaled". The toolkit's IO turns a slope of
// 0 into 1 and keeps scl_inter, so every voxel would come out shifted by it.
void applyNiftiSlope(itk::NiftiImageIO& io) {
  const std::string slope = niftiField(io, "scl_slope");
  const bool nifti = std::atoi(niftiField(io, "nifti_type").c_str()) != 0; // Analyze: never scaled
  if (!nifti || slope.empty() || std::strtod(slope.c_str(), nullptr) != 0.0) {
    return;
  }
  io.SetRescaleSlope(1.0);
  io.SetRescaleIntercept(0.0);
  const itk::IOComponentEnum stored =
      niftiStoredType(std::atoi(niftiField(io, "datatype").c_str()));
  if (stored != itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE) {
    io.SetComponentType(stored); // what the IO reported before it meant to scale
  }
}

// Stimulate, dataType: BYTE, WORD (16-bit), LWORD (32-bit), REAL, COMPLEX.
// The toolkit's reader takes the word after "dataType:" as WORD whenever it
// holds "WORD", LWORD included, and would read 32-bit integers as twice as
// many 16-bit ones. It reads its header again as it reads the voxels, so its
// component type cannot be set right from outside: refused.
void checkStimulateDataType(const std::string& fileName) {
  std::ifstream in(fileName);
  for (std::string line; std::getline(in, line);) {
    if (line.find("dataType") == std::string::npos) {
      continue;
    }
    const auto parts = words(line);
    if (parts.size() > 1 && parts[1].find("LWORD") != std::string::npos) {
      failRead(fileName + ": the header's dataType is LWORD (32-bit integers), which the "
                          "toolkit's reader reads as WORD (16-bit integers); a mask is read "
                          "from BYTE or WORD data");
    }
    return; // the reader takes the first such line
  }
}

// MRC (the IMOD description of the header): mapc, mapr and maps name the axis
// (1 x, 2 y, 3 z) along which the columns, rows and sections of the data run.
// The toolkit's reader always reads them as x, y, z.
void checkMrcAxisOrder(const itk::ImageIOBase& io, const std::string& fileName) {
  itk::MRCHeaderObject::ConstPointer header;
  if (!itk::ExposeMetaData(io.GetMetaDataDictionary(), itk::MRCImageIO::m_MetaDataHeaderName,
                           header) ||
      !header) {
    return;
  }
  const auto& h = header->GetHeader();
  if (h.mapc != 1 || h.mapr != 2 || h.maps != 3) {
    failRead(fileName + ": the header stores the axes in the order " + std::to_string(h.mapc) +
             ", " + std::to_string(h.mapr) + ", " + std::to_string(h.maps) +
             " (mapc, mapr, maps); only columns along x, rows along y and sections along z "
             "(1, 2, 3) are read");
  }
}

// The toolkit's NIfTI IO, with its header read as the NIfTI-1 standard says.
// Chosen by the factory ahead of the toolkit's own (registerStandardImageIOs),
// it reads the header again whenever the toolkit's reader asks, and the rule
// with it.
class StandardNiftiImageIO : public itk::NiftiImageIO {
public:
  using Self = StandardNiftiImageIO;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self)
  itkTypeMacro(StandardNiftiImageIO, NiftiImageIO);
  void ReadImageInformation() override {
    NiftiImageIO::ReadImageInformation();
    applyNiftiSlope(*this);
  }
};

class StandardImageIOFactory : public itk::ObjectFactoryBase {
public:
  using Self = StandardImageIOFactory;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);
  itkTypeMacro(StandardImageIOFactory, ObjectFactoryBase);
  const char* GetITKSourceVersion() const override { return ITK_SOURCE_VERSION; }
  const char* GetDescription() const override {
    return "NIfTI-1 headers read as the standard says";
  }

protected:
  StandardImageIOFactory() {
    RegisterOverride("itkImageIOBase", "StandardNiftiImageIO", "NIfTI-1, scl_slope 0 unscaled",
                     true, itk::CreateObjectFunction<StandardNiftiImageIO>::New());
  }
};

// Whether a line that starts with `keyword` (in lower case, followed by a
// blank) comes anywhere in `in` from where it stands: the data before it
// may be binary, and are searched in blocks.
bool lineStartsLater(std::istream& in, const std::string& keyword) {
  const std::string wanted = "\n" + keyword;
  std::string carried;
  std::vector<char> block(1 << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    std::string text = carried + lowerCase(std::string(block.data(), in.gcount()));
    for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
      const auto after = at + wanted.size();
      if (after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
        return true;
      }
    }
    carried = text.substr(text.size() - std::min(text.size(), wanted.size()));
  }
  return false;
}

// VTK legacy, DATASET STRUCTURED_POINTS: the point data may hold several
// attributes, one after the other; the mask is the SCALARS. The toolkit's
// reader takes the first line after the geometry that names an attribute
// it knows (its ReadImageInformation), whatever it is.
void checkVtkFirstAttribute(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    line = lowerCase(line);
    if (trimmed(line).empty() || ++lines <= 5) {
      continue; // the version, title, encoding, data set and dimensions
    }
    const bool attribute = line.find("scalars") != std::string::npos ||
                           line.find("vector") != std::string::npos ||
                           line.find("color_scalars") != std::string::npos ||
                           line.find("tensors") != std::string::npos;
    if (!attribute) {
      continue;
    }
    const auto parts = words(line);
    if (!parts.empty() && parts.front() != "scalars" && lineStartsLater(in, "scalars")) {
      failRead(fileName + ": its point data hold " + upperCase(parts.front()) +
               " before their SCALARS; the toolkit's reader would read the " +
               upperCase(parts.front()) + " as the mask (a mask's SCALARS come first)");
    }
    return;
  }
}
} // namespace

void checkNiftiVoxelOffset(const nifti_1_header& header, const std::string& fileName) {
  constexpr float headerEnd = 352; // sizeof_hdr and the extension flag bytes
  const bool singleFile = std::strncmp(header.magic, "n+1", 4) == 0;
  if (singleFile && header.vox_offset < headerEnd) {
    failRead(
        fileName + ": the header's voxel offset (vox_offset) is " + number(header.vox_offset) +
        ", inside the header; a single-file NIfTI-1 image's voxels start at byte 352 or later");
  }
}

void checkNrrdByteSkip(long byteSkip, bool raw, const std::string& fileName) {
  if (byteSkip < -1) {
    failRead(fileName + ": the header's byte skip is " + std::to_string(byteSkip) +
             "; a byte skip is 0 or more, or -1 for data that end the file");
  }
  if (byteSkip == -1 && !raw) {
    failRead(fileName + ": the header's byte skip is -1 (data that end the file), which only "
                        "raw data can have");
  }
}

void checkMetaHeaderSize(int headerSize, bool local, const std::string& fileName) {
  if (headerSize < -1) {
    failRead(fileName + ": the header's HeaderSize is " + std::to_string(headerSize) +
             "; it is 0 or more, or -1 for data that end the data file");
  }
  if (headerSize > 0 && local) {
    failRead(fileName + ": the header's HeaderSize is " + std::to_string(headerSize) +
             " with ElementDataFile = LOCAL; the data follow the header in its own file, "
             "where HeaderSize would be counted from the header's first byte");
  }
}

void applyHeaderRules(itk::ImageIOBase* io, const std::string& fileName) {
  if (dynamic_cast<itk::StimulateImageIO*>(io) != nullptr) {
    checkStimulateDataType(fileName);
  } else if (dynamic_cast<itk::MRCImageIO*>(io) != nullptr) {
    checkMrcAxisOrder(*io, fileName);
  } else if (dynamic_cast<itk::VTKImageIO*>(io) != nullptr) {
    checkVtkFirstAttribute(fileName);
  }
}

void registerStandardImageIOs() {
  static const bool registered = [] {
    itk::ObjectFactoryBase::RegisterFactory(
        StandardImageIOFactory::New(), itk::ObjectFactoryEnums::InsertionPosition::INSERT_AT_FRONT);
    return true;
  }();
  static_cast<void>(registered);
}

std::string spacingUnit(const itk::ImageIOBase& io) {
  std::string name = io.GetFileName();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool lsm = endsWith(name, ".lsm");
  if (dynamic_cast<const itk::LSMImageIO*>(&io) != nullptr ||
      (dynamic_cast<const TiffImageIO*>(&io) != nullptr && lsm)) {
    return "metres"; // the LSM header's VoxelSizeX, Y, Z
  }
  if (dynamic_cast<const itk::NiftiImageIO*>(&io) != nullptr &&
      XYZT_TO_SPACE(std::atoi(niftiField(io, "xyzt_units").c_str())) != 0) {
    return "mm";
  }
  return "";
}
