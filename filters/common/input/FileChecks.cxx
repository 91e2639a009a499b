#include "FileChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <type_traits>
#include <vector>

#include <itkImageFileReaderException.h>
#include <zlib.h>

#include "../base/TextWords.h"
#include "../memory/MemoryBudget.h"
#include "ComponentTypes.h"

namespace fs = std::filesystem;

namespace {
std::intmax_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<std::intmax_t>(size);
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

// A data file must be a regular file: opening a FIFO blocks until someone
// writes to it, and a device delivers whatever it delivers.
void checkRegularFile(const std::string& fileName, const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    failRead(fileName + ": the voxel data is missing (there is no data file " + path + ")");
  }
  if (!S_ISREG(status.st_mode)) {
    failRead(fileName + ": the data file " + path + " is not a regular file");
  }
}

// The stored bytes of a raw data file that the read can take, up to `bytes`:
// those from `offset` on. Data that end the file (NRRD's byte skip -1,
// MetaImage's HeaderSize -1) are its last bytes, which must still all lie
// past the header: the reader, which seeks back from the end, would
// otherwise take the header's own text as voxels.
std::uintmax_t rawBytes(const DataFile& file) {
  const std::intmax_t size = fileSize(file.path);
  const auto skipped = static_cast<std::intmax_t>(file.offset);
  return static_cast<std::uintmax_t>(
      std::clamp<std::intmax_t>(size - skipped, 0, static_cast<std::intmax_t>(file.bytes)));
}

// The voxel values written out as text from `file.offset` on: as many as the
// header announces, each a number the stored type holds. The readers take a
// token that is no number, or one too many digits, without a word.
void checkTextValues(const std::string& fileName, const DataFile& file, itk::IOComponentEnum type,
                     std::uintmax_t& valuesSoFar) {
  std::ifstream in(file.path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(file.offset));
  using C = itk::IOComponentEnum;
  const bool integral = type != C::FLOAT && type != C::DOUBLE;
  double lowest = -HUGE_VAL;
  double highest = HUGE_VAL;
  withComponentType(type, [&](auto zero) {
    using Stored = decltype(zero);
    if constexpr (std::is_integral_v<Stored>) {
      lowest = static_cast<double>(std::numeric_limits<Stored>::lowest());
      highest = static_cast<double>(std::numeric_limits<Stored>::max());
    }
  });
  std::uintmax_t values = 0;
  for (std::string token; values < file.bytes && in >> token; ++values) {
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    const std::string which =
        " (value " + std::to_string(valuesSoFar + values + 1) + " of the voxel data)";
    if (end == token.c_str() || *end != '\0') {
      failRead(fileName + ": the voxel data holds \"" + token + "\", which is not a number" +
               which);
    }
    if (integral && (value != std::floor(value) || value < lowest || value > highest)) {
      failRead(fileName + ": the voxel data holds " + token + ", which the stored type " +
               itk::ImageIOBase::GetComponentTypeAsString(type) + " cannot hold" + which);
    }
  }
  valuesSoFar += values;
  if (values < file.bytes) {
    failRead(fileName + ": the voxel data is incomplete (" + std::to_string(valuesSoFar) + " of " +
             std::to_string(valuesSoFar + file.bytes - values) + " values in " + file.path + ")");
  }
}

// Whether the two names are one file, by device and inode: links of either
// kind included.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat statusA {};
  struct stat statusB {};
  return stat(a.c_str(), &statusA) == 0 && stat(b.c_str(), &statusB) == 0 &&
         statusA.st_dev == statusB.st_dev && statusA.st_ino == statusB.st_ino;
}

std::string describeSize(const InputDescription& d) {
  std::ostringstream text;
  for (std::size_t i = 0; i < d.size.size(); ++i) {
    text << (i == 0 ? "" : " x ") << d.size[i];
  }
  return text.str();
}

std::string numbers(const std::vector<double>& values) {
  std::ostringstream text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    text << (i == 0 ? "" : " ") << values[i];
  }
  return text.str();
}

// The determinant of the first three axes' directions (all there are, for
// fewer axes).
double directionDeterminant(const InputDescription& d) {
  const std::size_t n = std::min<std::size_t>(d.direction.size(), 3);
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n && j < d.direction[i].size(); ++j) {
      m[j][i] = d.direction[i][j];
    }
  }
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

} // namespace

namespace {
void checkGeometry(const InputDescription& d, unsigned int imageDimension) {
  const std::string& fileName = d.fileName;
  for (std::size_t i = 0; i < d.size.size(); ++i) {
    if (d.size[i] == 0) {
      failRead(fileName + ": the image has no voxels (its size along axis " + std::to_string(i) +
               " is 0)");
    }
  }
  for (std::size_t i = 0; i < d.spacing.size() && i < imageDimension; ++i) {
    if (!std::isfinite(d.spacing[i]) || d.spacing[i] <= 0.0) {
      std::ostringstream text;
      text << fileName << ": the voxel spacing along axis " << i << " is " << d.spacing[i]
           << "; it must be a positive number";
      failRead(text.str());
    }
  }
  for (std::size_t i = 0; i < d.origin.size() && i < imageDimension; ++i) {
    if (!std::isfinite(d.origin[i])) {
      failRead(fileName + ": the origin is " + numbers(d.origin) + "; it must be made of numbers");
    }
    for (const double value : d.direction[i]) {
      if (!std::isfinite(value)) {
        failRead(fileName + ": the direction of axis " + std::to_string(i) + " is " +
                 numbers(d.direction[i]) + "; it must be made of numbers");
      }
    }
  }
  if (directionDeterminant(d) == 0.0) {
    failRead(fileName + ": the axes' directions are singular: they do not span space");
  }
  // The reader would keep the first volume and drop the others.
  std::uintmax_t volumes = 1;
  for (std::size_t i = imageDimension; i < d.size.size(); ++i) {
    volumes *= d.size[i];
  }
  if (volumes > 1) {
    failRead(fileName + ": " + std::to_string(volumes) + " volumes; the tool takes one " +
             std::to_string(imageDimension) + "-D mask");
  }
}

void checkMemory(const InputDescription& d, std::uintmax_t bytesPerVoxel) {
  std::uintmax_t needed = 0;
  bool overflow =
      d.voxels() == UINTMAX_MAX || __builtin_mul_overflow(d.voxels(), bytesPerVoxel, &needed);
  const MemoryLimit memory = usableMemory();
  const std::uintmax_t threads = overflow ? 0 : fitWorkerThreads(needed, memory.bytes);
  overflow = overflow || __builtin_add_overflow(needed, threads, &needed);
  if (overflow || needed > memory.bytes) {
    constexpr std::uintmax_t megabyte = 1024 * 1024;
    failRead(d.fileName + ": an image of " + describeSize(d) + " voxels does not fit in memory (" +
             (overflow ? std::string("more than 2^64 bytes")
                       : std::to_string(needed / megabyte) + " MiB") +
             " needed at " + std::to_string(bytesPerVoxel) + " bytes per voxel, " +
             (threads > 0
                  ? "with " + std::to_string(threads / megabyte) + " MiB for the threads' stacks, "
                  : std::string()) +
             std::to_string(memory.bytes / megabyte) + " MiB usable: " + memory.source + ")");
  }
}

void checkVoxelData(const InputDescription& d) {
  const std::string& fileName = d.fileName;
  std::uintmax_t expected = 0;
  std::uintmax_t available = 0;
  std::uintmax_t values = 0;
  for (const auto& file : d.data) {
    expected += file.bytes;
    if (d.encoding == Encoding::raw) {
      available += rawBytes(file);
    } else if (d.encoding == Encoding::text) {
      checkTextValues(fileName, file, d.componentType, values);
    } else if (d.encoding == Encoding::zlib) {
      // The reader allocates and reads exactly CompressedDataSize bytes when
      // the header gives it: too many is a short read, too few cuts the data.
      const std::intmax_t rest = fileSize(file.path) - static_cast<std::intmax_t>(file.offset);
      if (file.compressedBytes > rest) {
        failRead(fileName + ": the voxel data is incomplete (CompressedDataSize is " +
                 std::to_string(file.compressedBytes) + " bytes, the data file holds " +
                 std::to_string(std::max<std::intmax_t>(rest, 0)) + ")");
      }
      available += static_cast<std::uintmax_t>(std::max<std::intmax_t>(
          inflatedSize(file.path, static_cast<std::intmax_t>(file.offset), file.compressedBytes,
                       static_cast<std::intmax_t>(file.bytes)),
          0));
    }
  }
  if (d.encoding == Encoding::raw || d.encoding == Encoding::zlib) {
    if (available == 0 && expected > 0) {
      failRead(fileName + ": the voxel data is missing");
    }
    if (available < expected) {
      failRead(fileName + ": the voxel data is incomplete (" + std::to_string(available) + " of " +
               std::to_string(expected) + " bytes)");
    }
  }
}
} // namespace

void refuseOutputFiles(const InputDescription& d, const std::vector<std::string>& outputs) {
  for (const auto& output : outputs) {
    for (const auto& file : d.files) {
      if (!sameFile(file, output)) {
        continue;
      }
      if (sameFile(file, d.fileName)) {
        failWrite(output + " is the input file: the run would replace what it reads");
      }
      failWrite(output + " holds the voxel data of the input " + d.fileName +
                ": the run would replace what it reads");
    }
  }
}

void withinMemory(const std::string& fileName, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    const MemoryLimit memory = usableMemory();
    failRead(fileName +
             ": the image does not fit in memory (its header alone takes more than the " +
             std::to_string(memory.bytes / (1024 * 1024)) + " MiB usable: " + memory.source + ")");
  }
}

void checkRegularFiles(const InputDescription& d) {
  for (const auto& file : d.files) {
    checkRegularFile(d.fileName, file);
  }
}

void checkInput(const InputDescription& d, unsigned int imageDimension,
                std::uintmax_t bytesPerVoxel, const std::vector<std::string>& outputFiles) {
  checkGeometry(d, imageDimension);
  checkMemory(d, bytesPerVoxel);
  checkRegularFiles(d);
  refuseOutputFiles(d, outputFiles);
  checkVoxelData(d);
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
      failRead(fileName + ": the voxel data was not read whole (the reader reports: " + line + ")");
    }
  }
}
