// The least a run must do, timed as one run, written as a user who only wants
// the bytes on disk would write it: read the mask with the toolkit, then
// stream 4 bytes per voxel (the mask's values as floats) to the data file in
// 16 MiB chunks, starting each chunk's writeback as soon as it is written,
// and wait for the data to be on disk at the end. No float image is held.
//   tightFloor <mask> <prefix> [busy]   writes <prefix>-ddm.mhd and <prefix>-ddm.raw
// With `busy`, it first spins that many seconds of processor time: a run of
// the floor with that much computing besides, which shows how much a cohort
// of runs can compute per mask within a given ratio over the floor.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <itkImageFileReader.h>

#include "raster/Types.h"

namespace {
bool writeAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written < 0) {
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

// Spins until the process has used `seconds` of processor time.
void spin(double seconds) {
  volatile std::uint64_t sum = 0;
  for (;;) {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    if (static_cast<double>(used.tv_sec) + 1e-9 * static_cast<double>(used.tv_nsec) >= seconds) {
      return;
    }
    for (std::uint64_t i = 0; i < 100000; ++i) {
      sum = sum + i;
    }
  }
}

void writeHeader(const MaskImage* mask, const std::string& prefix) {
  const auto size = mask->GetLargestPossibleRegion().GetSize();
  const auto spacing = mask->GetSpacing();
  const auto origin = mask->GetOrigin();
  const auto direction = mask->GetDirection();
  std::ofstream header(prefix + "-ddm.mhd");
  header << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
         << "CompressedData = False\nTransformMatrix =";
  for (unsigned int j = 0; j < Dimension; ++j)
    for (unsigned int i = 0; i < Dimension; ++i)
      header << " " << direction[i][j];
  header << "\nOffset = " << origin[0] << " " << origin[1] << " " << origin[2]
         << "\nElementSpacing = " << spacing[0] << " " << spacing[1] << " " << spacing[2]
         << "\nDimSize = " << size[0] << " " << size[1] << " " << size[2]
         << "\nElementType = MET_FLOAT\nElementDataFile = "
         << prefix.substr(prefix.find_last_of('/') + 1) << "-ddm.raw\n";
}
} // namespace

int main(int argc, char* argv[]) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: tightFloor <mask> <prefix> [busy CPU seconds]" << std::endl;
    return EXIT_FAILURE;
  }
  if (argc == 4) {
    spin(std::atof(argv[3]));
  }
  using ReaderType = itk::ImageFileReader<MaskImage>;
  const std::string prefix = argv[2];
  MaskImage::Pointer mask;
  try {
    auto reader = ReaderType::New();
    reader->SetFileName(argv[1]);
    reader->Update();
    mask = reader->GetOutput();
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << e.GetDescription() << std::endl;
    return EXIT_FAILURE;
  }
  writeHeader(mask, prefix);
  const std::string data = prefix + "-ddm.raw";
  const int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cerr << "cannot open " << data << std::endl;
    return EXIT_FAILURE;
  }
  constexpr std::size_t chunkVoxels = (std::size_t{16} << 20) / sizeof(DistancePixel);
  std::vector<DistancePixel> chunk(chunkVoxels);
  const MaskPixel* voxels = mask->GetBufferPointer();
  const std::size_t count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  off_t offset = 0;
  for (std::size_t first = 0; first < count; first += chunkVoxels) {
    const std::size_t n = std::min(chunkVoxels, count - first);
    std::transform(voxels + first, voxels + first + n, chunk.begin(),
                   [](MaskPixel value) { return static_cast<DistancePixel>(value); });
    const std::size_t bytes = n * sizeof(DistancePixel);
    if (!writeAll(fd, reinterpret_cast<const char*>(chunk.data()), bytes) ||
        sync_file_range(fd, offset, static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE) != 0) {
      std::cerr << "cannot write " << data << std::endl;
      return EXIT_FAILURE;
    }
    offset += static_cast<off_t>(bytes);
  }
  if (fdatasync(fd) != 0 || close(fd) != 0) {
    std::cerr << "cannot force " << data << " to disk" << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
