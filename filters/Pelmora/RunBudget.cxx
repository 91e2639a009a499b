#include "RunBudget.h"

#include "BinaryMorphology.h"
#include "OutputFiles.h"
#include "SignedDistance.h"

double closingRadius(const MaskImage::SpacingType& spacing) {
  return spacing[0] - 0.0001;
}

std::uintmax_t runPeakBytesPerVoxelFor(const MaskImage::SizeType& size) {
  return runPeakBytesPerVoxel + distanceMapScratchBytesPerVoxel(size);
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

ReadRequirements runRequirements(const std::string& outputName) {
  return {[](const itk::ImageIOBase& io) { return runPeakBytesPerVoxelFor(headerSize(io)); },
          checkClosingKernel, outputFilesOf(outputName)};
}
