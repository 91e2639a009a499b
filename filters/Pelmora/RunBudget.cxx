#include "RunBudget.h"

#include "BinaryMorphology.h"

double closingRadius(const MaskImage::SpacingType& spacing) {
  return spacing[0] - 0.0001;
}

namespace {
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
  return {runPeakBytesPerVoxel, checkClosingKernel};
}
