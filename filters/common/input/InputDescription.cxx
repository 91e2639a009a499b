#include "InputDescription.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <NrrdIO.h>
#include <itkBMPImageIO.h>
#include <itkBioRadImageIO.h>
#include <itkGiplImageIO.h>
#include <itkImageFileReaderException.h>
#include <itkMRCHeaderObject.h>
#include <itkMRCImageIO.h>
#include <itkMetaDataObject.h>
#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <itkNrrdImageIO.h>
#include <itkPNGImageIO.h>
#include <itkVTKImageIO.h>
#include <nifti1_io.h>

#include "../base/TextWords.h"
#include "FileChecks.h"
#include "HeaderRules.h"
#include "LayoutChecks.h"

// The NRRD reader's parser of one header line, which NrrdIO.h leaves out.
extern "C" int itk__nrrdReadNrrdParseField(NrrdIoState* nio, int useBiff);

namespace fs = std::filesystem;

namespace {
std::string relativeTo(const std::string& fileName, const std::string& name) {
  const fs::path path = name;
  return path.is_relative() ? (fs::path(fileName).parent_path() / path).string() : name;
}

std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The voxel data split evenly over `names`.
std::vector<DataFile> evenly(const std::vector<std::string>& names, std::uintmax_t offset,
                             bool atEnd, std::uintmax_t total) {
  std::vector<DataFile> files;
  for (const auto& name : names) {
    files.push_back({name, offset, atEnd, total / names.size(), -1});
  }
  return files;
}

// --- MetaImage: MetaIO's own header-only read -------------------------------

// MetaIO's header-only read, on a stream of our own: the stream then stands
// right after the ElementDataFile line, where LOCAL data start and LIST names
// follow, and the fields MetaImage keeps to itself can be read.
class MetaHeader : public MetaImage {
public:
  std::streamoff compressedDataSize() const { return m_CompressedDataSize; }
};

// The names that a numbered pattern such as "slice%03d.raw 1 16 1" stands
// for, as MetaIO makes them (first, last and step as its words give them), or
// none when the pattern is not a single plain integer conversion.
std::vector<std::string> patternNames(const std::vector<std::string>& parts, std::size_t slices) {
  const std::string& format = parts.front();
  std::size_t conversions = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) ||
                                 format[j] == '-' || format[j] == '+')) {
      ++j;
    }
    if (j >= format.size() || (format[j] != 'd' && format[j] != 'i')) {
      return {};
    }
    ++conversions;
    i = j;
  }
  if (conversions != 1 || parts.size() == 3 || parts.size() > 4) {
    return {};
  }
  const long first = parts.size() >= 2 ? std::atol(parts[1].c_str()) : 1;
  const long last =
      parts.size() >= 3 ? std::atol(parts[2].c_str()) : first + static_cast<long>(slices) - 1;
  const long step = parts.size() >= 4 ? std::atol(parts[3].c_str()) : 1;
  std::vector<std::string> names;
  for (long i = first; step > 0 && i <= last && names.size() < slices; i += step) {
    char name[4096];
    std::snprintf(name, sizeof(name), format.c_str(), static_cast<int>(i));
    names.emplace_back(name);
  }
  return names;
}

void describeMetaImage(InputDescription& d) {
  std::ifstream in(d.fileName, std::ios::binary);
  MetaHeader header;
  if (!header.ReadStream(0, &in, false)) {
    return; // the toolkit's reader has said why already
  }
  const std::streamoff headerEnd = in.tellg();
  const std::string data = header.ElementDataFileName();
  const auto parts = words(data);
  const int dimensions = header.NDims();
  int fileDimension = dimensions - 1;
  if (parts.size() > 1 && parts.front() == "LIST") {
    fileDimension = std::atoi(parts[1].c_str());
    if (fileDimension <= 0 || fileDimension > dimensions) {
      fileDimension = dimensions - 1;
    }
  }
  std::size_t slices = 1;
  for (int i = fileDimension; i < dimensions; ++i) {
    slices *= static_cast<std::size_t>(std::max(header.DimSize(i), 0));
  }
  const std::uintmax_t total = d.voxels() * d.components * d.componentBytes;
  const bool local = data == "LOCAL" || data == "Local" || data == "local";
  checkMetaHeaderSize(header.HeaderSize(), local, d.fileName);
  std::vector<std::string> names;
  if (local) {
    names.push_back(d.fileName);
  } else if (!parts.empty() && parts.front() == "LIST") {
    for (std::string line; names.size() < slices && std::getline(in, line);) {
      if (!trimmed(line).empty()) {
        names.push_back(relativeTo(d.fileName, trimmed(line)));
      }
    }
    if (names.size() < slices) {
      failRead(d.fileName + ": the header lists " + std::to_string(names.size()) +
               " data files for " + std::to_string(slices) + " slices");
    }
  } else if (data.find('%') != std::string::npos) {
    for (const auto& name : patternNames(parts, slices)) {
      names.push_back(relativeTo(d.fileName, name));
    }
    if (!names.empty() && names.size() < slices) {
      failRead(d.fileName + ": the data file pattern names " + std::to_string(names.size()) +
               " files for " + std::to_string(slices) + " slices");
    }
  } else {
    // The whole rest of the line is one name, spaces and all.
    names.push_back(relativeTo(d.fileName, data));
  }
  if (!local) {
    d.files.insert(d.files.end(), names.begin(), names.end());
  }
  if (names.empty()) {
    return; // a pattern MetaIO reads its own way
  }
  const std::uintmax_t skipped = header.HeaderSize() > 0 ? header.HeaderSize() : 0;
  const std::uintmax_t offset = (local ? static_cast<std::uintmax_t>(headerEnd) : 0) + skipped;
  const bool atEnd = header.HeaderSize() == -1;
  if (!header.BinaryData()) {
    d.encoding = Encoding::text;
    d.data = evenly(names, offset, false, d.voxels() * d.components);
  } else if (header.CompressedData()) {
    if (names.size() == 1) {
      d.encoding = Encoding::zlib;
      d.data = {{names.front(), offset, false, total,
                 header.compressedDataSize() > 0 ? header.compressedDataSize() : -1}};
    }
  } else {
    d.encoding = Encoding::raw;
    d.data = evenly(names, offset, atEnd, total);
  }
}

// --- NIfTI and Analyze: niftilib's header read ------------------------------

// niftilib reads the header as stored (sizes of 0 or less, offsets that are
// no number), before the toolkit's IO turns it into geometry: a sform or qform
// that is no number would end the process in the toolkit's orientation code.
void checkNiftiHeader(const nifti_1_header& h, const std::string& fileName) {
  const int axes = h.dim[0];
  if (axes < 1 || axes > 7) {
    failRead(fileName + ": the header gives " + std::to_string(axes) +
             " axes (dim[0]); an image has 1 to 7");
  }
  for (int i = 1; i <= axes; ++i) {
    if (h.dim[i] < 1) {
      failRead(fileName + ": the image's size along axis " + std::to_string(i - 1) + " is " +
               std::to_string(h.dim[i]) + " (dim[" + std::to_string(i) +
               "]); every axis holds at least one voxel");
    }
  }
  for (int i = 1; i <= std::min(axes, 3); ++i) {
    if (!std::isfinite(h.pixdim[i]) || h.pixdim[i] == 0.0f) {
      failRead(fileName + ": the voxel spacing along axis " + std::to_string(i - 1) + " is " +
               number(h.pixdim[i]) + " (pixdim[" + std::to_string(i) +
               "]); it must be a positive number");
    }
  }
  if (!std::isfinite(h.vox_offset) || h.vox_offset < 0.0f) {
    failRead(fileName + ": the header's voxel offset (vox_offset) is " + number(h.vox_offset));
  }
  if (h.qform_code > 0) {
    for (const float value : {h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y,
                              h.qoffset_z, h.pixdim[0]}) {
      if (!std::isfinite(value)) {
        failRead(fileName + ": the header's qform holds " + number(value) +
                 "; an orientation is made of numbers");
      }
    }
  }
  if (h.sform_code > 0) {
    const float* rows[] = {h.srow_x, h.srow_y, h.srow_z};
    for (const float* row : rows) {
      for (int j = 0; j < 4; ++j) {
        if (!std::isfinite(row[j])) {
          failRead(fileName + ": the header's sform holds " + number(row[j]) +
                   "; an orientation is made of numbers");
        }
      }
    }
    const double det =
        double(rows[0][0]) * (double(rows[1][1]) * rows[2][2] - double(rows[1][2]) * rows[2][1]) -
        double(rows[0][1]) * (double(rows[1][0]) * rows[2][2] - double(rows[1][2]) * rows[2][0]) +
        double(rows[0][2]) * (double(rows[1][0]) * rows[2][1] - double(rows[1][1]) * rows[2][0]);
    if (det == 0.0) {
      failRead(fileName + ": the header's sform is singular: its axes do not span space");
    }
  }
}

void describeNifti(InputDescription& d) {
  std::unique_ptr<char, decltype(&std::free)> headerName(nifti_findhdrname(d.fileName.c_str()),
                                                         &std::free);
  if (!headerName) {
    return; // the toolkit's IO reports it
  }
  std::unique_ptr<nifti_1_header, decltype(&std::free)> stored(
      nifti_read_header(headerName.get(), nullptr, 0), &std::free);
  if (!stored) {
    return;
  }
  checkNiftiHeader(*stored, d.fileName);
  checkNiftiVoxelOffset(*stored, d.fileName);
  std::unique_ptr<nifti_image, decltype(&nifti_image_free)> image(
      nifti_image_read(headerName.get(), 0), &nifti_image_free);
  if (!image || image->iname == nullptr) {
    return;
  }
  d.files = {headerName.get()};
  if (image->iname != std::string(headerName.get())) {
    d.files.push_back(image->iname);
  }
  if (nifti_is_gzfile(image->iname)) {
    return; // niftilib reports a short stream itself (its debug level)
  }
  d.encoding = Encoding::raw;
  d.data = {{image->iname, static_cast<std::uintmax_t>(std::max(image->iname_offset, 0)), false,
             static_cast<std::uintmax_t>(image->nbyper) * image->nvox, -1}};
}

// --- NRRD: the NRRD reader's own parsers of the header's fields -------------

// The header is parsed field by field with the reader's own parsers, as its
// header-only load does, but without opening the data files it names: a FIFO
// among them would block the open for ever.
void describeNrrd(InputDescription& d) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(d.fileName.c_str(), "rb"),
                                                          &std::fclose);
  if (!file) {
    return;
  }
  std::unique_ptr<Nrrd, decltype(&nrrdNuke)> nrrd(nrrdNew(), &nrrdNuke);
  std::unique_ptr<NrrdIoState, decltype(&nrrdIoStateNix)> nio(nrrdIoStateNew(), &nrrdIoStateNix);
  const std::string directory = fs::path(d.fileName).parent_path().string();
  nio->path = airStrdup(directory.empty() ? "." : directory.c_str());
  unsigned int length = 0;
  if (_nrrdOneLine(&length, nio.get(), file.get()) != 0 ||
      std::strncmp(nio->line, "NRRD", 4) != 0) {
    return;
  }
  bool ok = true;
  for (;;) {
    nio->pos = 0;
    if (_nrrdOneLine(&length, nio.get(), file.get()) != 0 || length <= 1) {
      break; // the end of the file, or the blank line that ends the header
    }
    const int field = itk__nrrdReadNrrdParseField(nio.get(), AIR_FALSE);
    if (field == nrrdField_unknown || field == nrrdField_comment || field == nrrdField_keyvalue) {
      continue;
    }
    if (nrrdFieldInfoParse[field](file.get(), nrrd.get(), nio.get(), AIR_FALSE) != 0) {
      ok = false;
      break;
    }
    nio->seen[field] = AIR_TRUE;
  }
  if (!ok) {
    return; // the toolkit's reader says what is wrong
  }
  checkNrrdByteSkip(nio->byteSkip, nio->encoding == nrrdEncodingRaw, d.fileName);
  const long headerEnd = std::ftell(file.get());
  std::vector<std::string> names;
  if (nio->dataFNFormat != nullptr) {
    for (int i = nio->dataFNMin;
         nio->dataFNStep > 0 ? i <= nio->dataFNMax : i >= nio->dataFNMax && nio->dataFNStep < 0;
         i += nio->dataFNStep) {
      char name[4096];
      std::snprintf(name, sizeof(name), nio->dataFNFormat, i);
      names.push_back(relativeTo(d.fileName, name));
    }
  } else {
    for (unsigned int i = 0; i < nio->dataFNArr->len; ++i) {
      names.push_back(relativeTo(d.fileName, nio->dataFN[i]));
    }
  }
  const bool attached = names.empty();
  if (attached) {
    names.push_back(d.fileName);
  } else {
    d.files.insert(d.files.end(), names.begin(), names.end());
  }
  const std::uintmax_t values = nrrdElementNumber(nrrd.get());
  const std::uintmax_t total = values * nrrdElementSize(nrrd.get());
  const std::uintmax_t offset =
      (attached ? static_cast<std::uintmax_t>(std::max(headerEnd, 0L)) : 0) +
      static_cast<std::uintmax_t>(std::max(nio->byteSkip, 0L));
  if (nio->encoding == nrrdEncodingRaw && nio->lineSkip == 0) {
    d.encoding = Encoding::raw;
    d.data = evenly(names, offset, nio->byteSkip == -1, total);
  } else if (nio->encoding == nrrdEncodingAscii && nio->lineSkip == 0 && nio->byteSkip == 0) {
    d.encoding = Encoding::text;
    d.data = evenly(names, offset, false, values);
  } else if (nio->encoding == nrrdEncodingGzip && nio->lineSkip == 0 && nio->byteSkip >= 0) {
    d.encoding = Encoding::zlib;
    d.data = evenly(names, offset, false, total);
  }
}

// --- PNG: its chunks, which the toolkit's IO reads up to the image data -----

// libpng reports a file that ends within the chunks before the image data in
// a way that ends the process (its error leaves through the toolkit's C++
// code): a PNG file must hold every chunk it starts, up to its end chunk.
void checkPngChunks(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::uintmax_t size = static_cast<std::uintmax_t>(in.tellg());
  std::uintmax_t at = 8; // the signature
  for (;;) {
    unsigned char head[8];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) {
      failRead(fileName + ": the file ends within its chunks at byte " + std::to_string(size) +
               "; it is cut short");
    }
    const std::uintmax_t length = std::uintmax_t{head[0]} << 24 | std::uintmax_t{head[1]} << 16 |
                                  std::uintmax_t{head[2]} << 8 | head[3];
    const std::uintmax_t end = at + 8 + length + 4; // with its checksum
    if (end > size) {
      failRead(fileName + ": the file ends within a chunk (" + std::to_string(size) + " of " +
               std::to_string(end) + " bytes); it is cut short");
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) {
      return;
    }
    at = end;
  }
}

// --- JPEG: its segments, and the end of its scan ---------------------------

// The toolkit's JPEG IO reads a file cut short within its segments or its
// scan into a crash, or into an image whose missing rows libjpeg made up: a
// JPEG file must hold every segment it starts, and an end-of-image marker
// after its scan (the scan's own bytes never hold one).
void checkJpegMarkers(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const auto cut = [&] {
    failRead(fileName + ": the JPEG file ends before its end marker; it is cut short");
  };
  std::size_t at = 2; // the start-of-image marker
  for (;;) {
    if (at + 4 > bytes.size()) {
      cut();
    }
    if (byte(at) != 0xFF) {
      return; // not a layout we know; the toolkit's reader says what it is
    }
    const unsigned char marker = byte(at + 1);
    if (marker == 0xFF) {
      ++at; // fill bytes
      continue;
    }
    const std::size_t length = std::size_t{byte(at + 2)} << 8 | byte(at + 3);
    if (at + 2 + length > bytes.size()) {
      cut();
    }
    if (marker == 0xDA) { // start of scan: its data run to the end marker
      for (std::size_t i = at + 2 + length; i + 1 < bytes.size(); ++i) {
        if (byte(i) == 0xFF && byte(i + 1) == 0xD9) {
          return;
        }
      }
      cut();
    }
    at += 2 + length;
  }
}

// --- The formats whose voxels follow a header the toolkit's IO measures ------

void describeOther(itk::ImageIOBase* io, InputDescription& d) {
  const std::uintmax_t total = io->GetImageSizeInBytes();
  if (auto* vtk = dynamic_cast<itk::VTKImageIO*>(io)) {
    if (vtk->GetFileType() == itk::IOFileEnum::ASCII) {
      d.encoding = Encoding::text;
      d.data = {{d.fileName, static_cast<std::uintmax_t>(vtk->GetHeaderSize()), false,
                 d.voxels() * d.components, -1}};
    } else {
      d.encoding = Encoding::raw;
      d.data = {{d.fileName, static_cast<std::uintmax_t>(vtk->GetHeaderSize()), false, total, -1}};
    }
  } else if (dynamic_cast<itk::MRCImageIO*>(io) != nullptr) {
    itk::MRCHeaderObject::ConstPointer header;
    if (itk::ExposeMetaData(io->GetMetaDataDictionary(), itk::MRCImageIO::m_MetaDataHeaderName,
                            header) &&
        header) {
      d.encoding = Encoding::raw;
      d.data = {{d.fileName, header->GetHeaderSize() + header->GetExtendedHeaderSize(), false,
                 total, -1}};
    }
  } else if (dynamic_cast<itk::GiplImageIO*>(io) != nullptr) {
    constexpr std::uintmax_t giplHeaderBytes = 256;
    if (endsWith(d.fileName, ".gz")) {
      d.encoding = Encoding::zlib; // the header is compressed with the voxels
      d.data = {{d.fileName, 0, false, giplHeaderBytes + total, -1}};
    } else {
      d.encoding = Encoding::raw;
      d.data = {{d.fileName, giplHeaderBytes, false, total, -1}};
    }
  } else if (dynamic_cast<itk::BioRadImageIO*>(io) != nullptr) {
    constexpr std::uintmax_t bioRadHeaderBytes = 76;
    d.encoding = Encoding::raw;
    d.data = {{d.fileName, bioRadHeaderBytes, false, total, -1}};
  } else if (dynamic_cast<itk::BMPImageIO*>(io) != nullptr) {
    // Only the IO's report says where its rows start and whether they are
    // run-length encoded; rows are padded to four bytes.
    std::ostringstream report;
    io->Print(report);
    const auto field = [&](const std::string& name) {
      const std::string text = report.str();
      const auto at = text.find(name + ": ");
      return at == std::string::npos ? -1L : std::atol(text.c_str() + at + name.size() + 2);
    };
    const long offset = field("BitMapOffset");
    const long depth = field("Depth");
    if (field("BMPCompression") == 0 && offset > 0 && depth > 0) {
      const std::uintmax_t row =
          (io->GetDimensions(0) * static_cast<std::uintmax_t>(depth) + 31) / 32 * 4;
      d.encoding = Encoding::raw;
      d.data = {{d.fileName, static_cast<std::uintmax_t>(offset), false,
                 row * (io->GetNumberOfDimensions() > 1 ? io->GetDimensions(1) : 1), -1}};
    }
  }
}
} // namespace

void checkBeforeProbing(const std::string& fileName) {
  // The factory probes next: our own IOs of the formats whose header the
  // toolkit's reads wrong must be ahead of its own by then.
  registerStandardImageIOs();
  // The first bytes, read once, tell the layouts to check before probing.
  std::ifstream in(fileName, std::ios::binary);
  std::string head(132, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  checkLayoutBeforeProbing(fileName, head); // TIFF stacks and DICOM layouts the readers crash on
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
      static_cast<unsigned char>(head[1]) == 0xD8) { // a JPEG's start-of-image marker
    checkJpegMarkers(fileName);
  }
}

std::uintmax_t InputDescription::voxels() const {
  std::uintmax_t count = 1;
  for (const auto n : size) {
    if (__builtin_mul_overflow(count, n, &count)) {
      return UINTMAX_MAX;
    }
  }
  return count;
}

InputDescription describeInput(itk::ImageIOBase* io, const std::string& fileName) {
  InputDescription d;
  d.fileName = fileName;
  d.files = {fileName};
  const bool nifti = dynamic_cast<itk::NiftiImageIO*>(io) != nullptr;
  if (nifti) {
    describeNifti(d); // checks what the toolkit's IO would abort on
  }
  const bool nrrd = dynamic_cast<itk::NrrdImageIO*>(io) != nullptr;
  if (nrrd) {
    // The toolkit's IO opens the data files as it reads the header.
    describeNrrd(d);
    checkRegularFiles(d);
  }
  if (dynamic_cast<itk::PNGImageIO*>(io) != nullptr) {
    checkPngChunks(fileName);
  }
  checkLayout(io, fileName); // DICOM, HDF5 and palette layouts, before the IO's header read
  io->SetFileName(fileName);
  io->ReadImageInformation();
  applyHeaderRules(io, fileName);

  d.componentType = io->GetComponentType();
  d.components = std::max(1u, io->GetNumberOfComponents());
  d.componentBytes = io->GetComponentSize();
  for (unsigned int i = 0; i < io->GetNumberOfDimensions(); ++i) {
    d.size.push_back(io->GetDimensions(i));
    d.spacing.push_back(io->GetSpacing(i));
    d.origin.push_back(io->GetOrigin(i));
    d.direction.push_back(io->GetDirection(i));
  }
  if (dynamic_cast<itk::MetaImageIO*>(io) != nullptr) {
    describeMetaImage(d);
  } else if (!nifti && !nrrd) {
    describeOther(io, d);
  }
  return d;
}
