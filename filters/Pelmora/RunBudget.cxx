#include "RunBudget.h"

#include <algorithm>
#include <sstream>

#include <itkMacro.h>

#include "SignedDistance.h"
#include "input/FileChecks.h"
#include "input/HeaderRules.h"
#include "memory/MemoryBudget.h"
#include "morphology/BinaryMorphology.h"
#include "output/OutputFiles.h"

namespace {
// What the closing's radius leaves out of the first spacing.
constexpr double closingRadiusShortfall = 0.0001;
} // namespace

double closingRadius(const MaskImage::SpacingType& spacing) {
  return spacing[0] - closingRadiusShortfall;
}

std::uintmax_t runPeakBytesPerVoxelFor(const MaskImage::SizeType& size) {
  return runPeakBytesPerVoxel + distanceMapScratchBytesPerVoxel(size);
}

std::uintmax_t largestRunBytes(const MaskImage::SizeType& size) {
  const std::uintmax_t voxels = size[0] * size[1] * size[2];
  const std::uintmax_t scan =
      voxels * sizeof(MaskPixel) + voxels / 8 + BoundaryStack::bytesFor(voxels, voxels);
  return std::max(voxels * runPeakBytesPerVoxelFor(size), scan);
}

namespace {
// The image's size from the header alone: axes the file lacks have size 1.
MaskImage::SizeType headerSize(const itk::ImageIOBase& io) {
  MaskImage::SizeType size;
  for (unsigned int i = 0; i < Dimension; ++i) {
    size[i] = i < io.GetNumberOfDimensions() ? io.GetDimensions(i) : 1;
  }
  return size;
}

// The kernel the closing will build, from the header alone: axes the file
// lacks read with spacing 1. A first spacing so far below the radius's
// shortfall that the closing cannot build its ball (a radius of minus a voxel
// or more) is said so in the header's own terms, with the unit where the
// format gives one (an LSM file's metres), rather than as the radius it would
// make; one only a little below it gives a ball of one cell, as it always has.
void checkClosingKernel(const itk::ImageIOBase& io, const std::string& fileName) {
  MaskImage::SpacingType spacing;
  for (unsigned int i = 0; i < Dimension; ++i) {
    spacing[i] = i < io.GetNumberOfDimensions() ? io.GetSpacing(i) : 1.0;
  }
  try {
    kernelRadius(spacing, closingRadius(spacing));
  } catch (itk::ExceptionObject& e) {
    if (spacing[0] < closingRadiusShortfall) {
      const std::string unit = spacingUnit(io);
      std::ostringstream description;
      description << fileName << ": the first voxel spacing, " << spacing[0]
                  << (unit.empty() ? "" : " " + unit) << ", is below " << closingRadiusShortfall
                  << ", the least the closing's ball takes (its radius is the first spacing less "
                  << closingRadiusShortfall << ")";
      failRead(description.str());
    }
    e.SetDescription(fileName + ": " + e.GetDescription());
    throw;
  }
}
} // namespace

ReadRequirements runRequirements(const std::string& outputName) {
  return {[](const itk::ImageIOBase& io) {
            // Pages the map gives back stay mapped: they count against an
            // address-space limit, not against a resident one.
            const bool mapped = addressSpaceLimit() != UINTMAX_MAX;
            const MaskImage::SizeType size = headerSize(io);
            return runPeakBytesPerVoxelFor(size) +
                   (mapped ? runPeakAddressSpacePerVoxel - runPeakBytesPerVoxel : 0);
          },
          checkClosingKernel, outputFilesOf(outputName)};
}

StackRoom cleanupStackRoom(const std::string& fileName, const MaskImage& image) {
  const std::uintmax_t voxels = image.GetBufferedRegion().GetNumberOfPixels();
  return [fileName, voxels](std::size_t held, std::size_t needed) {
    const MemoryLimit memory = usableMemory();
    const auto more = [&](std::uintmax_t entries) {
      return BoundaryStack::bytesFor(entries, voxels) - BoundaryStack::bytesFor(held, voxels);
    };
    // Room to spare, so that a stack that keeps growing asks seldom.
    const std::uintmax_t generous = needed + std::max<std::uintmax_t>(needed / 8, 1u << 16);
    if (more(generous) <= memory.bytes) {
      return static_cast<std::size_t>(generous);
    }
    const std::uintmax_t bytes = more(needed);
    if (bytes <= memory.bytes) {
      return needed;
    }
    constexpr std::uintmax_t megabyte = 1024 * 1024;
    throw itk::MemoryAllocationError(
        __FILE__, __LINE__,
        (fileName + ": the clean-up's stack of " + std::to_string(needed) +
         " boundary voxels does not fit in memory (" + std::to_string(bytes / megabyte + 1) +
         " MiB more needed, " + std::to_string(memory.bytes / megabyte) +
         " MiB usable: " + memory.source + ")")
            .c_str(),
        "cleanSurface");
  };
}
