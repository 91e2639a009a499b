/*
 * Turns a three-axis array in memory, described by its data pointer, shape, byte strides, element
 * kind and size, into the mask image that the stages work on. The checks build two descriptions of
 * the array, an image IO and an InputDescription, so that arrays pass through the same checkInput
 * as other input. The conversion picks a C++ element type from kind and size, then writes labels
 * in raster order, in one pass when the layout allows it and row by row otherwise. The checks are
 * separate entry points: maskFromArray runs none of them and itself refuses just labels that are
 * out of range.
 */
#include "ArrayMask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <itkRawImageIO.h>

#include "input/FileChecks.h"
#include "input/LabelConversion.h"
#include "input/ReadSteps.h"
#include "raster/HugePages.h"

namespace {
// The array's header as an image IO would give it, for the requirements,
// which ask their questions of one.
itk::ImageIOBase::Pointer describeMask(const MaskImage::SizeType& size,
                                       const MaskImage::SpacingType& spacing) {
  auto io = itk::RawImageIO<MaskPixel, Dimension>::New();
  io->SetNumberOfDimensions(Dimension);
  for (unsigned int i = 0; i < Dimension; ++i) {
    io->SetDimensions(i, size[i]);
    io->SetSpacing(i, spacing[i]);
  }
  return io;
}

// As the description of a file would say it, with no data file to check.
InputDescription describeArray(const MaskImage::SizeType& size,
                               const MaskImage::SpacingType& spacing) {
  InputDescription description;
  description.fileName = maskName;
  description.componentType = itk::IOComponentEnum::USHORT;
  description.componentBytes = sizeof(MaskPixel);
  for (unsigned int i = 0; i < Dimension; ++i) {
    description.size.push_back(size[i]);
    description.spacing.push_back(spacing[i]);
    // An array brings no origin or orientation, so it gets origin 0 and the identity matrix: axis
    // 1 becomes (0, 1, 0).
    description.origin.push_back(0.0);
    std::vector<double> axis(Dimension, 0.0);
    axis[i] = 1.0;
    description.direction.push_back(axis);
  }
  return description;
}

// Shared body of the header and memory checks. Both run checkInput; `memory` decides whether it is
// given a peak per voxel, and without `memory` the caller's own header check follows, once
// checkInput has accepted the array.
void checkMask(const MaskImage::SizeType& size, const MaskImage::SpacingType& spacing,
               const ReadRequirements& requirements, bool memory) {
  const itk::ImageIOBase::Pointer io = describeMask(size, spacing);
  // Both callbacks in the requirements may be empty, and calling an empty std::function would
  // throw; 0 stands for no memory figure.
  const std::uintmax_t bytesPerVoxel =
      memory && requirements.peakBytesPerVoxel ? requirements.peakBytesPerVoxel(*io) : 0;
  checkInput(describeArray(size, spacing), Dimension, bytesPerVoxel, {});
  if (!memory && requirements.checkHeader) {
    requirements.checkHeader(*io, maskName);
  }
}

// IEEE 754 binary16 to binary32, exactly (numpy's float16 has no C++ type).
float halfToFloat(std::uint16_t half) {
  // Moves the sign from bit 15 to bit 31.
  const std::uint32_t sign = std::uint32_t{half & 0x8000u} << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  const std::uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) { // zero or subnormal: mantissa * 2^-24
    // Exact, as binary32 holds these values as normal numbers: mantissa 1 gives 2^-24. Zero passes
    // here too and keeps its sign.
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -magnitude : magnitude;
  }
  // The exponent bias changes from 15 to 127 and the 10 mantissa bits move to the top of 23. For
  // example 0x3c00 has exponent 15, which becomes 127, giving 0x3f800000, or 1.0. Exponent 31 is
  // kept apart so that infinities and NaNs stay what they are.
  const std::uint32_t bits =
      sign | (exponent == 0x1fu ? 0x7f800000u | (mantissa << 13)
                                : ((exponent + 127 - 15) << 23) | (mantissa << 13));
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// One element at `at`, which need not be aligned.
template <typename Element>
Element load(const char* at, bool byteSwapped) {
  char bytes[sizeof(Element)];
  if (byteSwapped) {
    std::reverse_copy(at, at + sizeof(Element), bytes);
  } else {
    std::memcpy(bytes, at, sizeof(Element));
  }
  Element value;
  std::memcpy(&value, bytes, sizeof(Element));
  return value;
}

// The labels as the tool stores them in the type `Stored`, read from the
// array's elements of type `Element` (the same type, but for float16).
template <typename Stored, typename Element = Stored>
LabelsOutOfRange convertArray(const ArrayLayout& array, MaskPixel* labels) {
  // The shape runs z, y, x, slowest axis first, and the strides count bytes, not elements.
  const auto [nz, ny, nx] = array.shape;
  const auto [sz, sy, sx] = array.strides;
  const std::size_t count = static_cast<std::size_t>(nx * ny * nz);
  // True when the elements lie without gaps, x fastest. A 2 x 3 x 4 array of 2-byte elements needs
  // strides 24, 8 and 2. An array that fails this test still converts correctly below.
  const bool rasterOrder = sx == sizeof(Element) && sy == nx * sx && sz == ny * sy;
  const bool aligned = reinterpret_cast<std::uintptr_t>(array.data) % alignof(Element) == 0;
  if constexpr (std::is_same_v<Stored, Element>) {
    // As the tool converts a file's voxels: in place, in one pass.
    if (rasterOrder && aligned && !array.byteSwapped) {
      return convertLabels(reinterpret_cast<const Stored*>(array.data), labels, count);
    }
  }
  // Any other layout: one row along x at a time, gathered in raster order,
  // so that the first refused value is the first in raster order as above.
  LabelsOutOfRange outside;
  std::vector<Stored> row(static_cast<std::size_t>(nx));
  for (std::ptrdiff_t z = 0; z < nz; ++z) {
    for (std::ptrdiff_t y = 0; y < ny; ++y) {
      // With strides 24, 8 and 2, the element at z 1, y 2, x 3 lies 24 + 16 + 6 = 46 bytes in.
      const char* start = array.data + z * sz + y * sy;
      for (std::ptrdiff_t x = 0; x < nx; ++x) {
        const auto element = load<Element>(start + x * sx, array.byteSwapped);
        if constexpr (std::is_same_v<Stored, Element>) {
          row[static_cast<std::size_t>(x)] = element;
        } else {
          row[static_cast<std::size_t>(x)] = halfToFloat(element);
        }
      }
      const auto rowOutside =
          convertLabels(row.data(), labels + (z * ny + y) * nx, static_cast<std::size_t>(nx));
      // Tested before this row's count is added, so the value is settled by the first row that has
      // a refused voxel; later rows add to the count alone.
      if (outside.voxels == 0) {
        outside.firstValue = rowOutside.firstValue;
      }
      outside.voxels += rowOutside.voxels;
    }
  }
  return outside;
}

LabelsOutOfRange convertAnyArray(const ArrayLayout& array, MaskPixel* labels) {
  // Keep these cases in step with holdsLabelType: a pair accepted there but absent here ends in
  // the exception below.
  switch (array.kind) {
  case 'b': // numpy's booleans are bytes of 0 or 1
  case 'u':
    switch (array.itemSize) {
    case 1:
      return convertArray<std::uint8_t>(array, labels);
    case 2:
      return convertArray<std::uint16_t>(array, labels);
    case 4:
      return convertArray<std::uint32_t>(array, labels);
    case 8:
      return convertArray<std::uint64_t>(array, labels);
    }
    break;
  case 'i':
    switch (array.itemSize) {
    case 1:
      return convertArray<std::int8_t>(array, labels);
    case 2:
      return convertArray<std::int16_t>(array, labels);
    case 4:
      return convertArray<std::int32_t>(array, labels);
    case 8:
      return convertArray<std::int64_t>(array, labels);
    }
    break;
  case 'f':
    switch (array.itemSize) {
    case 2:
      // Elements are loaded as 16-bit patterns, so that a byte swap comes before halfToFloat
      // decodes them.
      return convertArray<float, std::uint16_t>(array, labels);
    case 4:
      return convertArray<float>(array, labels);
    case 8:
      return convertArray<double>(array, labels);
    case sizeof(long double):
      return convertArray<long double>(array, labels);
    }
    break;
  }
  itkGenericExceptionMacro("no label type of kind " << array.kind << " and " << array.itemSize
                                                    << " bytes");
}
} // namespace

bool holdsLabelType(char kind, std::size_t itemSize) {
  switch (kind) {
  case 'b':
    return itemSize == 1;
  case 'u':
  case 'i':
    return itemSize == 1 || itemSize == 2 || itemSize == 4 || itemSize == 8;
  case 'f':
    return itemSize == 2 || itemSize == 4 || itemSize == 8 || itemSize == sizeof(long double);
  default:
    return false;
  }
}

void checkMaskHeader(const MaskImage::SizeType& size, const MaskImage::SpacingType& spacing,
                     const ReadRequirements& requirements) {
  checkMask(size, spacing, requirements, false);
}

void checkMaskMemory(const MaskImage::SizeType& size, const MaskImage::SpacingType& spacing,
                     const ReadRequirements& requirements) {
  checkMask(size, spacing, requirements, true);
}

void checkMaskSpacing(const MaskImage::SpacingType& spacing) {
  MaskImage::SizeType oneVoxel;
  oneVoxel.Fill(1);
  // With a single voxel and no memory figure, the spacing is the one thing that varies in this
  // check.
  checkInput(describeArray(oneVoxel, spacing), Dimension, 0, {});
}

MaskImage::SizeType maskSize(const ArrayLayout& array) {
  MaskImage::SizeType size;
  for (unsigned int i = 0; i < Dimension; ++i) {
    // Reverses the axis order: shape (2, 3, 4) becomes size [4, 3, 2], x first.
    size[i] = static_cast<MaskImage::SizeValueType>(array.shape[Dimension - 1 - i]);
  }
  return size;
}

MaskImage::Pointer maskFromArray(const ArrayLayout& array, const MaskImage::SpacingType& spacing) {
  auto image = MaskImage::New();
  image->SetRegions(maskSize(array));
  image->SetSpacing(spacing);
  // The buffer starts uninitialised, so the conversion has to write each voxel. The regions must
  // be set before this, as they give the buffer its size.
  allocateOnHugePages(image.GetPointer());
  const LabelsOutOfRange outside = convertAnyArray(array, image->GetBufferPointer());
  // Refusal comes after the whole array is converted, so the report can carry the full count along
  // with the first value.
  if (outside.voxels > 0) {
    refuseLabels(maskName, outside, std::numeric_limits<MaskPixel>::max());
  }
  return image;
}
