#pragma once

// Small images built in code, a temporary directory and the number of threads,
// shared by the tests.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <itkMultiThreaderBase.h>
#include <zlib.h>

#include "raster/Types.h"

// Sizes, indices, spacings and points from their three components.
template <typename TTriple, typename TValue>
TTriple makeTriple(TValue x, TValue y, TValue z) {
  TTriple triple;
  triple[0] = x;
  triple[1] = y;
  triple[2] = z;
  return triple;
}

inline itk::Size<3> makeSize(itk::SizeValueType x, itk::SizeValueType y, itk::SizeValueType z) {
  return makeTriple<itk::Size<3>>(x, y, z);
}

inline itk::Index<3> makeIndex(itk::IndexValueType x, itk::IndexValueType y,
                               itk::IndexValueType z) {
  return makeTriple<itk::Index<3>>(x, y, z);
}

inline MaskImage::SpacingType makeSpacing(double x, double y, double z) {
  return makeTriple<MaskImage::SpacingType>(x, y, z);
}

inline MaskImage::PointType makePoint(double x, double y, double z) {
  return makeTriple<MaskImage::PointType>(x, y, z);
}

// A rotation by a quarter turn about z: a direction no filter keeps by accident.
inline MaskImage::DirectionType makeQuarterTurn() {
  MaskImage::DirectionType direction;
  direction.Fill(0.0);
  direction[0][1] = 1.0;
  direction[1][0] = -1.0;
  direction[2][2] = 1.0;
  return direction;
}

// An image of `size` filled with `background`, holding `value` at `indices`.
template <typename TImage = MaskImage>
typename TImage::Pointer
makeImage(const itk::Size<3>& size, std::initializer_list<itk::Index<3>> indices = {},
          typename TImage::PixelType value = 1, typename TImage::PixelType background = 0) {
  auto image = TImage::New();
  image->SetRegions(typename TImage::RegionType(size));
  image->Allocate();
  image->FillBuffer(background);
  for (const auto& index : indices) {
    image->SetPixel(index, value);
  }
  return image;
}

inline MaskImage::Pointer makeImage(const itk::Size<3>& size,
                                    const std::vector<itk::Index<3>>& indices,
                                    MaskPixel value = 1) {
  auto image = makeImage(size);
  for (const auto& index : indices) {
    image->SetPixel(index, value);
  }
  return image;
}

// A mask of `size` whose voxels are drawn from `values`, seeded: values[0] (the
// background) with probability 1 - objectFraction, otherwise one of the other
// entries, all equally likely; without a fraction every entry is equally
// likely. List a value twice to draw it twice as often.
inline MaskImage::Pointer makeRandomImage(const itk::Size<3>& size, unsigned int seed,
                                          const std::vector<MaskPixel>& values = {0, 1},
                                          std::optional<double> objectFraction = {}) {
  std::mt19937 engine(seed);
  auto image = makeImage(size);
  MaskPixel* buffer = image->GetBufferPointer();
  const std::size_t count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  const std::size_t others = values.size() - 1;
  const double fraction =
      objectFraction.value_or(static_cast<double>(others) / static_cast<double>(values.size()));
  for (std::size_t i = 0; i < count; ++i) {
    const double u = static_cast<double>(engine()) / 4294967296.0;
    if (others > 0 && u < fraction) {
      // u / fraction is again uniform in [0, 1): it picks the object value.
      const auto pick = static_cast<std::size_t>(u / fraction * static_cast<double>(others));
      buffer[i] = values[1 + std::min(pick, others - 1)];
    } else {
      buffer[i] = values[0];
    }
  }
  return image;
}

template <typename TImage>
std::size_t countValue(const TImage* image, typename TImage::PixelType value) {
  const auto* buffer = image->GetBufferPointer();
  const std::size_t count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    found += buffer[i] == value ? 1 : 0;
  }
  return found;
}

// The voxel values of two images of the same size, compared as raw buffers.
template <typename TImage>
bool sameVoxels(const TImage* a, const TImage* b) {
  const std::size_t count = a->GetLargestPossibleRegion().GetNumberOfPixels();
  if (count != b->GetLargestPossibleRegion().GetNumberOfPixels()) {
    return false;
  }
  return std::equal(a->GetBufferPointer(), a->GetBufferPointer() + count, b->GetBufferPointer());
}

template <typename TImage>
typename TImage::Pointer copyImage(const TImage* image) {
  auto copy = TImage::New();
  copy->CopyInformation(image);
  copy->SetRegions(image->GetLargestPossibleRegion());
  copy->Allocate();
  const std::size_t count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  std::copy(image->GetBufferPointer(), image->GetBufferPointer() + count, copy->GetBufferPointer());
  return copy;
}

// Sets the toolkit's default number of threads for the life of the object;
// 0 leaves it as it is.
struct ThreadCount {
  explicit ThreadCount(itk::ThreadIdType threads)
      : saved(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()) {
    if (threads != 0) {
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    }
  }
  ~ThreadCount() { itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;
  itk::ThreadIdType saved;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class TemporaryDirectory {
public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    m_Path = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return m_Path; }
  std::string file(const std::string& name) const { return (m_Path / name).string(); }

private:
  std::filesystem::path m_Path;
};

inline std::string readTextFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline void writeTextFile(const std::string& fileName, const std::string& contents) {
  std::ofstream out(fileName, std::ios::binary);
  out << contents;
}

// A NIfTI-1 file (.nii, or gzip-compressed when the name ends in .gz) written
// byte by byte, so that tests can give it fields no writer would: a scaling,
// an odd voxel offset, more axes, data of any length. `dims` holds the sizes
// of the axes, `data` the stored voxel bytes (little-endian).
struct NiftiFields {
  std::vector<short> dims;
  short datatype = 512; // unsigned 16-bit
  short bitpix = 16;
  float voxOffset = 352;
  float slope = 0;
  float intercept = 0;
};

inline void writeNiftiFile(const std::string& fileName, const NiftiFields& fields,
                           const std::string& data) {
  std::string bytes(352, '\0');
  const auto put = [&](std::size_t at, const auto& value) {
    std::memcpy(&bytes[at], &value, sizeof(value));
  };
  put(0, std::int32_t{348});
  put(40, static_cast<short>(fields.dims.size()));
  for (std::size_t i = 0; i < fields.dims.size(); ++i) {
    put(42 + 2 * i, fields.dims[i]);
  }
  put(70, fields.datatype);
  put(72, fields.bitpix);
  for (std::size_t i = 0; i < 8; ++i) {
    put(76 + 4 * i, 1.0f);
  }
  put(108, fields.voxOffset);
  put(112, fields.slope);
  put(116, fields.intercept);
  std::memcpy(&bytes[344], "n+1", 4);
  bytes += data;
  if (fileName.size() > 3 && fileName.compare(fileName.size() - 3, 3, ".gz") == 0) {
    gzFile out = gzopen(fileName.c_str(), "wb");
    gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(out);
  } else {
    writeTextFile(fileName, bytes);
  }
}

// The voxels of `values` as stored bytes of type T.
template <typename T>
std::string storedBytes(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}
