#include "FileChecks.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <itkGiplImageIO.h>
#include <itkImageFileReaderException.h>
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

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) {
    result.push_back(word);
  }
  return result;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The number of bytes that the zlib or gzip data from `offset` on inflates to,
// reading at most `inputLimit` compressed bytes (-1: to the end of the file)
// and stopping once `outputLimit` bytes have come out: a short stream is told
// apart from a complete one without inflating what the image does not need.
std::intmax_t inflatedSize(const std::string& fileName, std::intmax_t offset,
                           std::intmax_t inputLimit, std::intmax_t outputLimit) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in.seekg(offset)) {
    return 0;
  }
  z_stream stream{};
  constexpr int detectZlibOrGzip = 15 + 32;
  if (inflateInit2(&stream, detectZlibOrGzip) != Z_OK) {
    return -1;
  }
  std::vector<unsigned char> input(1 << 16);
  std::vector<unsigned char> output(1 << 18);
  std::intmax_t total = 0;
  std::intmax_t consumed = 0;
  bool more = true;
  while (more && total < outputLimit && (inputLimit < 0 || consumed < inputLimit)) {
    auto want = static_cast<std::intmax_t>(input.size());
    if (inputLimit >= 0) {
      want = std::min(want, inputLimit - consumed);
    }
    in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(want));
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(in.gcount());
    consumed += in.gcount();
    if (stream.avail_in == 0) {
      break;
    }
    while (stream.avail_in > 0 && total < outputLimit) {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(
          std::min<std::intmax_t>(static_cast<std::intmax_t>(output.size()), outputLimit - total));
      const int status = inflate(&stream, Z_NO_FLUSH);
      total += static_cast<std::intmax_t>(stream.next_out - output.data());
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
  return total;
}

// Where the voxel data of a file lives and whether it is all there.
struct DataCount {
  std::intmax_t available = -1; // bytes found, up to what the image needs; -1: cannot tell
  std::intmax_t expected = 0;
  std::string problem; // set when the data cannot be read at all
};

// A data file must be a regular file: opening a FIFO blocks until someone
// writes to it, and a device delivers whatever it delivers.
std::string dataFileProblem(const fs::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return "the voxel data is missing (there is no data file " + path.string() + ")";
  }
  if (!S_ISREG(status.st_mode)) {
    return "the data file " + path.string() + " is not a regular file";
  }
  return "";
}

// The header's lines, and the position right after its "ElementDataFile"
// line, where LOCAL data starts and LIST names follow.
struct MetaHeaderText {
  std::vector<std::string> afterDataLine;
  std::intmax_t dataOffset = -1;
  std::intmax_t compressedDataSize = -1;
};

MetaHeaderText readMetaHeaderText(const std::string& fileName, std::size_t maxNames) {
  MetaHeaderText header;
  std::ifstream in(fileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto key = trimmed(line.substr(0, line.find('=')));
    const auto value = line.find('=') == std::string::npos
                           ? std::string()
                           : trimmed(line.substr(line.find('=') + 1));
    if (key == "CompressedDataSize" && !value.empty()) {
      header.compressedDataSize = std::atoll(value.c_str());
    }
    if (key == "ElementDataFile") {
      header.dataOffset = static_cast<std::intmax_t>(in.tellg());
      // Only a LIST has lines after this one: its data file names, as many
      // as it has slices.
      while (value.rfind("LIST", 0) == 0 && header.afterDataLine.size() < maxNames &&
             std::getline(in, line)) {
        if (!trimmed(line).empty()) {
          header.afterDataLine.push_back(trimmed(line));
        }
      }
      break;
    }
  }
  return header;
}

// The file names that a numbered pattern such as "slice%03d.raw 1 16 1"
// stands for, or none when the pattern is not a plain single integer format.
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
                                 format[j] == '0' || format[j] == '-' || format[j] == '+')) {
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

DataCount metaImageData(itk::MetaImageIO* io, const std::string& fileName) {
  MetaImage* meta = io->GetMetaImagePointer();
  DataCount count;
  count.expected = static_cast<std::intmax_t>(io->GetImageSizeInBytes());
  if (!meta->BinaryData()) {
    return count;
  }
  const std::string data = meta->ElementDataFileName();
  const auto parts = words(data);
  const unsigned int dimensions = io->GetNumberOfDimensions();
  const unsigned int fileDimension = parts.size() > 1 && parts.front() == "LIST"
                                         ? static_cast<unsigned int>(std::atoi(parts[1].c_str()))
                                         : dimensions - 1;
  std::size_t slices = 1;
  for (unsigned int i = std::min(fileDimension, dimensions); i < dimensions; ++i) {
    slices *= io->GetDimensions(i);
  }
  const MetaHeaderText text = readMetaHeaderText(fileName, slices);
  const fs::path directory = fs::path(fileName).parent_path();
  const auto resolve = [&](const std::string& name) {
    const fs::path path = name;
    return path.is_relative() ? directory / path : path;
  };

  // The data files and how many voxel bytes each must hold.
  std::vector<fs::path> files;
  std::intmax_t offset = meta->HeaderSize();
  if (data == "LOCAL") {
    files.push_back(fileName);
    offset = text.dataOffset;
  } else if (!parts.empty() && parts.front() == "LIST") {
    const auto& names = text.afterDataLine;
    if (names.size() < slices) {
      count.problem = "the header lists " + std::to_string(names.size()) + " data files for " +
                      std::to_string(slices) + " slices";
      return count;
    }
    for (const auto& name : names) {
      files.push_back(resolve(name));
    }
  } else if (data.find('%') != std::string::npos) {
    const auto names = patternNames(parts, slices);
    if (names.empty()) {
      return count;
    }
    if (names.size() < slices) {
      count.problem = "the data file pattern names " + std::to_string(names.size()) +
                      " files for " + std::to_string(slices) + " slices";
      return count;
    }
    for (const auto& name : names) {
      files.push_back(resolve(name));
    }
  } else {
    // The whole rest of the line is one name, spaces and all.
    files.push_back(resolve(data));
  }

  for (const auto& file : files) {
    count.problem = dataFileProblem(file);
    if (!count.problem.empty()) {
      return count;
    }
  }
  if (meta->CompressedData()) {
    if (files.size() != 1 || offset < 0) {
      return count;
    }
    // The reader allocates and reads exactly CompressedDataSize bytes when the
    // header gives it: too many is a short read, too few cuts the data short.
    const std::intmax_t rest = fileSize(files.front()) - offset;
    if (text.compressedDataSize > rest) {
      count.problem = "the voxel data is incomplete (CompressedDataSize is " +
                      std::to_string(text.compressedDataSize) + " bytes, the data file holds " +
                      std::to_string(std::max<std::intmax_t>(rest, 0)) + ")";
      return count;
    }
    count.available =
        inflatedSize(files.front().string(), offset,
                     text.compressedDataSize > 0 ? text.compressedDataSize : -1, count.expected);
    return count;
  }
  const auto perFile = count.expected / static_cast<std::intmax_t>(files.size());
  count.available = 0;
  for (const auto& file : files) {
    // HeaderSize -1: the data are the file's last bytes.
    const std::intmax_t skipped = offset < 0 ? 0 : offset;
    count.available += std::clamp<std::intmax_t>(fileSize(file) - skipped, 0, perFile);
  }
  return count;
}

// The NIfTI-1 / Analyze fields the check needs, from an uncompressed header.
// The stored bytes per voxel come from bitpix: a scaled file is reported as
// float by the IO object, but stores its own type.
// The header of a .nii.gz is its first inflated bytes; nothing more is inflated.
bool readNiftiHeader(const fs::path& header, bool compressed, unsigned char (&bytes)[112]) {
  if (compressed) {
    gzFile in = gzopen(header.c_str(), "rb");
    if (in == nullptr) {
      return false;
    }
    const int got = gzread(in, bytes, sizeof(bytes));
    gzclose(in);
    return got == static_cast<int>(sizeof(bytes));
  }
  std::ifstream in(header, std::ios::binary);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(bytes), sizeof(bytes)));
}

DataCount niftiData(const fs::path& header, const fs::path& data, bool singleFile,
                    bool compressed = false) {
  DataCount count;
  unsigned char bytes[112] = {};
  if (!readNiftiHeader(header, compressed, bytes)) {
    return count;
  }
  const auto read = [&](std::size_t at, std::size_t size, bool swap, void* value) {
    unsigned char field[4];
    std::memcpy(field, bytes + at, size);
    if (swap) {
      std::reverse(field, field + size);
    }
    std::memcpy(value, field, size);
  };
  std::int32_t headerSize = 0;
  read(0, 4, false, &headerSize);
  const bool swap = headerSize != 348;
  std::int16_t bitpix = 0;
  float offset = 0.0f;
  read(72, 2, swap, &bitpix);
  read(108, 4, swap, &offset);
  // The reader takes an offset that is no number for one of its own choice.
  if (!std::isfinite(offset) || offset < 0.0f) {
    std::ostringstream problem;
    problem << "the header's voxel offset (vox_offset) is " << offset;
    count.problem = problem.str();
    return count;
  }
  // A short stream is the reader's to report (it fills what it cannot read
  // with zeros, and says so).
  if (compressed || bitpix <= 0 || bitpix % 8 != 0 || (singleFile && offset < 348.0f) ||
      offset > 1e15f) {
    return count;
  }
  // dim[0] axes, then their sizes; bitpix counts the bits of one voxel of
  // one component (an RGB voxel is one voxel of 24 bits).
  std::int16_t dims[8] = {};
  for (std::size_t i = 0; i < 8; ++i) {
    read(40 + 2 * i, 2, swap, &dims[i]);
  }
  if (dims[0] < 1 || dims[0] > 7) {
    return count;
  }
  count.expected = bitpix / 8;
  for (int i = 1; i <= dims[0]; ++i) {
    count.expected *= std::max<std::intmax_t>(dims[i], 1);
  }
  count.problem = dataFileProblem(data);
  if (count.problem.empty()) {
    count.available = std::clamp<std::intmax_t>(fileSize(data) - static_cast<std::intmax_t>(offset),
                                                0, count.expected);
  }
  return count;
}

DataCount storedData(itk::ImageIOBase* io, const std::string& fileName) {
  DataCount count;
  count.expected = static_cast<std::intmax_t>(io->GetImageSizeInBytes());
  if (auto* meta = dynamic_cast<itk::MetaImageIO*>(io)) {
    return metaImageData(meta, fileName);
  }
  if (dynamic_cast<itk::NiftiImageIO*>(io) != nullptr) {
    // A .nii.gz is not inflated here: the reader reports a short stream
    // itself (checkReaderReport), so its voxels are inflated once.
    if (endsWith(fileName, ".nii.gz")) {
      return niftiData(fileName, fileName, true, true);
    }
    if (endsWith(fileName, ".nii")) {
      return niftiData(fileName, fileName, true);
    }
    if (endsWith(fileName, ".hdr") || endsWith(fileName, ".img")) {
      const std::string stem = fileName.substr(0, fileName.size() - 4);
      return niftiData(stem + ".hdr", stem + ".img", false);
    }
    return count;
  }
  if (dynamic_cast<itk::GiplImageIO*>(io) != nullptr && endsWith(fileName, ".gipl")) {
    constexpr std::intmax_t giplHeaderBytes = 256;
    count.available = std::max<std::intmax_t>(fileSize(fileName) - giplHeaderBytes, 0);
  } else if (auto* vtk = dynamic_cast<itk::VTKImageIO*>(io)) {
    if (vtk->GetFileType() == itk::IOFileEnum::Binary) {
      count.available = std::max<std::intmax_t>(
          fileSize(fileName) - static_cast<std::intmax_t>(vtk->GetHeaderSize()), 0);
    }
  }
  return count;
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

std::string readFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return trimmed(line);
}

// The smallest memory limit on the cgroup at `relative` under `mount` and on
// its ancestors, read from `limitFile`; "max" and absurd values mean none.
std::uintmax_t cgroupLimit(const fs::path& mount, const std::string& relative,
                           const char* limitFile) {
  std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max();
  fs::path directory = mount / fs::path(relative).relative_path();
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    directory = mount; // a cgroup namespace shows only its own root
  }
  for (;;) {
    const std::string value = readFirstLine(directory / limitFile);
    if (!value.empty() && std::isdigit(static_cast<unsigned char>(value.front()))) {
      limit = std::min<std::uintmax_t>(limit, std::strtoull(value.c_str(), nullptr, 10));
    }
    if (directory == mount || !directory.has_parent_path() ||
        directory.parent_path() == directory) {
      break;
    }
    directory = directory.parent_path();
  }
  return limit;
}

std::uintmax_t cgroupMemoryLimit() {
  std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max();
  // Mount points: "... <mount point> ... - <type> <source> <options>".
  std::string v2Mount;
  std::string v1Mount;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto fields = words(line);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) {
      continue;
    }
    const std::string& type = dash[1];
    const std::string options = "," + dash[3] + ",";
    if (type == "cgroup2" && v2Mount.empty()) {
      v2Mount = fields[4];
    } else if (type == "cgroup" && options.find(",memory,") != std::string::npos &&
               v1Mount.empty()) {
      v1Mount = fields[4];
    }
  }
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (controllers == ",," && !v2Mount.empty()) {
      limit = std::min(limit, cgroupLimit(v2Mount, path, "memory.max"));
    } else if (controllers.find(",memory,") != std::string::npos && !v1Mount.empty()) {
      limit = std::min(limit, cgroupLimit(v1Mount, path, "memory.limit_in_bytes"));
    }
  }
  return limit;
}

std::uintmax_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  std::uintmax_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
}
} // namespace

MemoryLimit usableMemory() {
  MemoryLimit limit{static_cast<std::uintmax_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE)),
                    "physical memory"};
  const std::uintmax_t cgroup = cgroupMemoryLimit();
  if (cgroup < limit.bytes) {
    limit = {cgroup, "the cgroup's memory limit"};
  }
  rlimit addressSpace{};
  if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
    const std::uintmax_t used = addressSpaceInUse();
    const std::uintmax_t free = addressSpace.rlim_cur > used ? addressSpace.rlim_cur - used : 0;
    if (free < limit.bytes) {
      limit = {free, "what the address-space limit (ulimit -v) leaves free"};
    }
  }
  return limit;
}

void checkImageFile(itk::ImageIOBase* io, const std::string& fileName, unsigned int imageDimension,
                    std::uintmax_t bytesPerVoxel) {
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
    if (i < imageDimension && (!std::isfinite(spacing) || spacing <= 0.0)) {
      std::ostringstream text;
      text << fileName << ": the voxel spacing along axis " << i << " is " << spacing
           << "; it must be a positive number";
      fail(text.str());
    }
  }

  // The reader would keep the first volume and drop the others.
  std::uintmax_t volumes = 1;
  for (unsigned int i = imageDimension; i < io->GetNumberOfDimensions(); ++i) {
    volumes *= io->GetDimensions(i);
  }
  if (!overflow && volumes > 1) {
    fail(fileName + ": " + std::to_string(volumes) + " volumes; the tool takes one " +
         std::to_string(imageDimension) + "-D mask");
  }

  std::uintmax_t needed = 0;
  overflow = overflow || __builtin_mul_overflow(voxels, bytesPerVoxel, &needed);
  const MemoryLimit memory = usableMemory();
  if (overflow || needed > memory.bytes) {
    constexpr std::uintmax_t megabyte = 1024 * 1024;
    fail(fileName + ": an image of " + describeSize(io) + " voxels does not fit in memory (" +
         (overflow ? std::string("more than 2^64 bytes")
                   : std::to_string(needed / megabyte) + " MiB") +
         " needed at " + std::to_string(bytesPerVoxel) + " bytes per voxel, " +
         std::to_string(memory.bytes / megabyte) + " MiB usable: " + memory.source + ")");
  }

  const DataCount data = storedData(io, fileName);
  if (!data.problem.empty()) {
    fail(fileName + ": " + data.problem);
  }
  if (data.available == 0 && data.expected > 0) {
    fail(fileName + ": the voxel data is missing");
  }
  if (data.available >= 0 && data.available < data.expected) {
    fail(fileName + ": the voxel data is incomplete (" + std::to_string(data.available) + " of " +
         std::to_string(data.expected) + " bytes)");
  }
}

void checkReaderReport(const std::string& report, const std::string& fileName) {
  // What the readers say when they skip part of the data: the MetaImage
  // reader's "data not read completely", "cannot open slice", "cannot
  // construct file", "Uncompress failed"; the NIfTI reader's "number missing
  // ... (set to 0)".
  std::string lower = report;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const char* const phrases[] = {"not read", "cannot",  "can't",      "could not", "fail",
                                 "error",    "missing", "incomplete", "truncat",   "set to 0"};
  for (const char* phrase : phrases) {
    if (lower.find(phrase) != std::string::npos) {
      std::string line;
      for (const auto& word : words(report)) {
        line += (line.empty() ? "" : " ") + word;
      }
      fail(fileName + ": the voxel data was not read whole (the reader reports: " + line + ")");
    }
  }
}
