#include "FileChecks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <itkGiplImageIO.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <itkVTKImageIO.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {
std::intmax_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<std::intmax_t>(size);
}

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The number of bytes that the zlib or gzip data from `offset` on inflates to,
// up to where it ends or breaks off. The first inflated bytes are copied to
// `head`, as far as it reaches.
std::intmax_t inflatedSize(const std::string& fileName, std::intmax_t offset,
                           std::vector<unsigned char>* head = nullptr) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in.seekg(offset)) {
    return -1;
  }
  z_stream stream{};
  constexpr int detectZlibOrGzip = 15 + 32;
  if (inflateInit2(&stream, detectZlibOrGzip) != Z_OK) {
    return -1;
  }
  std::vector<unsigned char> input(1 << 16);
  std::vector<unsigned char> output(1 << 18);
  std::intmax_t total = 0;
  std::size_t headFilled = 0;
  bool more = true;
  while (more) {
    in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(in.gcount());
    if (stream.avail_in == 0) {
      break;
    }
    while (stream.avail_in > 0) {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = output.size() - stream.avail_out;
      if (head != nullptr && headFilled < head->size()) {
        const std::size_t take = std::min(produced, head->size() - headFilled);
        std::copy(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(take),
                  head->begin() + static_cast<std::ptrdiff_t>(headFilled));
        headFilled += take;
      }
      total += static_cast<std::intmax_t>(produced);
      if (status == Z_STREAM_END) {
        // gzip files may hold several members one after the other.
        if (inflateReset(&stream) != Z_OK) {
          more = false;
          break;
        }
      } else if (status != Z_OK) {
        more = false;
        break;
      }
    }
  }
  inflateEnd(&stream);
  if (head != nullptr) {
    head->resize(headFilled);
  }
  return total;
}

// A MetaImage file with local data holds it right after its
// "ElementDataFile = LOCAL" line.
std::intmax_t localDataOffset(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ElementDataFile", 0) == 0) {
      return static_cast<std::intmax_t>(in.tellg());
    }
  }
  return -1;
}

std::intmax_t metaImageBytes(itk::MetaImageIO* io, const std::string& fileName) {
  MetaImage* header = io->GetMetaImagePointer();
  const std::string data = header->ElementDataFileName();
  if (header->HeaderSize() < 0 || data == "LIST" || data.find('%') != std::string::npos ||
      data.find(' ') != std::string::npos) {
    return -1;
  }
  fs::path dataPath = data;
  std::intmax_t offset = header->HeaderSize();
  if (data == "LOCAL") {
    dataPath = fileName;
    offset = localDataOffset(fileName);
    if (offset < 0) {
      return -1;
    }
  } else if (dataPath.is_relative()) {
    dataPath = fs::path(fileName).parent_path() / dataPath;
  }
  if (!fs::exists(dataPath)) {
    return 0;
  }
  if (header->CompressedData()) {
    return inflatedSize(dataPath.string(), offset);
  }
  return fileSize(dataPath) - offset;
}

// The offset of the voxels from the first bytes of a NIfTI-1 or Analyze
// header, or -1.
std::intmax_t niftiVoxelOffset(const std::vector<unsigned char>& header) {
  if (header.size() < 112) {
    return -1;
  }
  const auto read32 = [&](std::size_t at, bool swap) {
    unsigned char bytes[4];
    std::memcpy(bytes, header.data() + at, 4);
    if (swap) {
      std::swap(bytes[0], bytes[3]);
      std::swap(bytes[1], bytes[2]);
    }
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
  };
  bool swap = false;
  if (read32(0, false) != 348) {
    swap = true;
    if (read32(0, true) != 348) {
      return -1; // not a NIfTI-1 or Analyze header
    }
  }
  const std::uint32_t bits = read32(108, swap);
  float offset;
  std::memcpy(&offset, &bits, 4);
  return offset >= 0.0f ? static_cast<std::intmax_t>(offset) : -1;
}

std::vector<unsigned char> firstBytes(const std::string& fileName, std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::ifstream in(fileName, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::intmax_t niftiBytes(const std::string& fileName) {
  constexpr std::size_t headerBytes = 112;
  if (endsWith(fileName, ".nii")) {
    const std::intmax_t offset = niftiVoxelOffset(firstBytes(fileName, headerBytes));
    return offset < 0 ? -1 : fileSize(fileName) - offset;
  }
  if (endsWith(fileName, ".nii.gz")) {
    std::vector<unsigned char> header(headerBytes);
    const std::intmax_t inflated = inflatedSize(fileName, 0, &header);
    const std::intmax_t offset = niftiVoxelOffset(header);
    return offset < 0 ? -1 : inflated - offset;
  }
  if (endsWith(fileName, ".hdr") || endsWith(fileName, ".img")) {
    const std::string stem = fileName.substr(0, fileName.size() - 4);
    const std::intmax_t offset = niftiVoxelOffset(firstBytes(stem + ".hdr", headerBytes));
    const std::intmax_t size = fileSize(stem + ".img");
    return offset < 0 || size < 0 ? -1 : size - offset;
  }
  return -1;
}

std::string describeSize(const itk::ImageIOBase* io) {
  std::ostringstream text;
  for (unsigned int i = 0; i < io->GetNumberOfDimensions(); ++i) {
    text << (i == 0 ? "" : " x ") << io->GetDimensions(i);
  }
  return text.str();
}

[[noreturn]] void fail(const std::string& description) {
  throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), "checkImageFile");
}
} // namespace

std::intmax_t storedVoxelBytes(itk::ImageIOBase* io, const std::string& fileName) {
  if (auto* meta = dynamic_cast<itk::MetaImageIO*>(io)) {
    return metaImageBytes(meta, fileName);
  }
  if (dynamic_cast<itk::NiftiImageIO*>(io) != nullptr) {
    return niftiBytes(fileName);
  }
  if (dynamic_cast<itk::GiplImageIO*>(io) != nullptr && endsWith(fileName, ".gipl")) {
    constexpr std::intmax_t giplHeaderBytes = 256;
    return fileSize(fileName) - giplHeaderBytes;
  }
  if (auto* vtk = dynamic_cast<itk::VTKImageIO*>(io)) {
    if (vtk->GetFileType() == itk::IOFileEnum::Binary) {
      return fileSize(fileName) - static_cast<std::intmax_t>(vtk->GetHeaderSize());
    }
  }
  return -1;
}

void checkImageFile(itk::ImageIOBase* io, const std::string& fileName,
                    std::uintmax_t outputBytesPerVoxel, bool converted) {
  std::uintmax_t voxels = 1;
  bool overflow = false;
  for (unsigned int i = 0; i < io->GetNumberOfDimensions(); ++i) {
    if (io->GetDimensions(i) == 0) {
      fail(fileName + ": the image has no voxels (its size along axis " + std::to_string(i) +
           " is 0)");
    }
    overflow = overflow || __builtin_mul_overflow(voxels, io->GetDimensions(i), &voxels);
  }

  for (unsigned int i = 0; i < io->GetNumberOfDimensions(); ++i) {
    const double spacing = io->GetSpacing(i);
    if (!std::isfinite(spacing) || spacing <= 0.0) {
      std::ostringstream text;
      text << fileName << ": the voxel spacing along axis " << i << " is " << spacing
           << "; it must be a positive number";
      fail(text.str());
    }
  }

  const std::uintmax_t storedBytesPerVoxel =
      io->GetComponentSize() * std::max(1u, io->GetNumberOfComponents());
  std::uintmax_t needed = 0;
  overflow = overflow || __builtin_mul_overflow(voxels, outputBytesPerVoxel, &needed);
  if (converted) {
    std::uintmax_t stored = 0;
    overflow = overflow || __builtin_mul_overflow(voxels, storedBytesPerVoxel, &stored) ||
               __builtin_add_overflow(needed, stored, &needed);
  }
  const auto memory = static_cast<std::uintmax_t>(sysconf(_SC_PHYS_PAGES)) *
                      static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
  if (overflow || needed > memory) {
    constexpr std::uintmax_t megabyte = 1024 * 1024;
    fail(fileName + ": an image of " + describeSize(io) + " voxels does not fit in memory (" +
         (overflow ? std::string("more than 2^64 bytes")
                   : std::to_string(needed / megabyte) + " MiB") +
         " needed, " + std::to_string(memory / megabyte) + " MiB on this machine)");
  }

  const std::intmax_t stored = storedVoxelBytes(io, fileName);
  const auto expected = static_cast<std::intmax_t>(io->GetImageSizeInBytes());
  if (stored == 0 && expected > 0) {
    fail(fileName + ": the voxel data is missing");
  }
  if (stored >= 0 && stored < expected) {
    fail(fileName + ": the voxel data is incomplete (" + std::to_string(stored) + " of " +
         std::to_string(expected) + " bytes)");
  }
}

void syncFile(const std::string& fileName) {
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) {
    close(fd);
  }
  if (!synced) {
    const std::string description =
        fileName + ": the data did not reach the disk (" + std::strerror(error) + ")";
    throw itk::ImageFileWriterException(__FILE__, __LINE__, description.c_str(), "syncFile");
  }
}
