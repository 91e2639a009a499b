#include "RunBudget.h"

#include "BinaryMorphology.h"
#include "FileChecks.h"
#include "SignedDistance.h"

double closingRadius(const MaskImage::SpacingType& spacing) {
  return spacing[0] - 0.0001;
}

std::uintmax_t runPeakBytesPerVoxelFor(const MaskImage::SizeType& size) {
  return runPeakBytesPerVoxel + distanceMapScratchBytesPerVoxel(size);
}

namespace {
constexpr std::uintmax_t megabyte = 1024 * 1024;

// The read checks the memory for runPeakBytesPerVoxel; an image whose distance
// map needs its wide scratch needs more, and is refused here, before a voxel
// is read, rather than at the distance map, after the rest of the work.
void checkDistanceMapMemory(const itk::ImageIOBase& io, const std::string& fileName) {
  MaskImage::SizeType size;
  std::uintmax_t voxels = 1;
  bool overflow = false;
  for (unsigned int i = 0; i < Dimension; ++i) {
    size[i] = i < io.GetNumberOfDimensions() ? io.GetDimensions(i) : 1;
    overflow = overflow || __builtin_mul_overflow(voxels, size[i], &voxels);
  }
  const std::uintmax_t bytesPerVoxel = runPeakBytesPerVoxelFor(size);
  if (bytesPerVoxel == runPeakBytesPerVoxel) {
    return;
  }
  std::uintmax_t needed = 0;
  overflow = overflow || __builtin_mul_overflow(voxels, bytesPerVoxel, &needed);
  const MemoryLimit memory = usableMemory();
  if (overflow || needed > memory.bytes) {
    itkGenericExceptionMacro(<< fileName << ": an image of " << size
                             << " voxels does not fit in memory ("
                             << (overflow ? std::string("more than 2^64 bytes")
                                          : std::to_string(needed / megabyte) + " MiB")
                             << " needed at " << bytesPerVoxel << " bytes per voxel, "
                             << memory.bytes / megabyte << " MiB usable: " << memory.source << ")");
  }
}

// The kernel the closing will build, from the header alone: axes the file
// lacks read with spacing 1.
void checkClosingKernel(const itk::ImageIOBase& io, const std::string& fileName) {
  MaskImage::SpacingType spacing;
  for (unsigned int i = 0; i < Dimension; ++i) {
    spacing[i] = i < io.GetNumberOfDimensions() ? io.GetSpacing(i) : 1.0;
  }
  try {
    kernelRadius(spacing, closingRadius(spacing));
  } catch (itk::ExceptionObject& e) {
    e.SetDescription(fileName + ": " + e.GetDescription());
    throw;
  }
}
} // namespace

ReadRequirements runRequirements() {
  return {runPeakBytesPerVoxel, [](const itk::ImageIOBase& io, const std::string& fileName) {
            checkClosingKernel(io, fileName);
            checkDistanceMapMemory(io, fileName);
          }};
}
