#include "BinaryMorphology.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkConstantPadImageFilter.h>
#include <itkMacro.h>
#include <itkRegionOfInterestImageFilter.h>

namespace {

using SizeValueType = MaskImage::SizeValueType;

// The toolkit addresses voxels and bytes with signed offsets; a block whose
// byte count does not fit one cannot be allocated or indexed safely, and a
// wrapped size would allocate too little instead of failing.
constexpr SizeValueType maxVoxels =
    static_cast<SizeValueType>(std::numeric_limits<itk::OffsetValueType>::max()) /
    sizeof(MaskPixel);

// Far below maxVoxels, so 2 r + 1 and the margins cannot overflow; a larger
// radius could never pass the block check anyway.
const double maxKernelRadius = std::ldexp(1.0, 60);

[[noreturn]] void rejectRadius(const char* file, unsigned int line, const char* location,
                               double radius, const MaskImage::SpacingType& spacing,
                               const char* reason) {
  std::ostringstream description;
  description << std::setprecision(15) << "Cannot build a ball of radius " << radius
              << " for spacing [" << spacing[0] << ", " << spacing[1] << ", " << spacing[2]
              << "]: " << reason;
  throw itk::ExceptionObject(file, line, description.str(), location);
}

bool addressable(const MaskImage::SizeType& extent) {
  SizeValueType voxels = 1;
  for (unsigned int i = 0; i < Dimension; ++i) {
    if (extent[i] == 0 || extent[i] > maxVoxels / voxels) {
      return false;
    }
    voxels *= extent[i];
  }
  return true;
}

} // namespace

MaskImage::SizeType kernelRadius(const MaskImage::SpacingType& spacing, double radius) {
  for (unsigned int i = 0; i < Dimension; ++i) {
    if (!std::isfinite(spacing[i]) || spacing[i] <= 0.0) {
      rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing,
                   "every spacing must be positive and finite");
    }
  }
  if (!std::isfinite(radius)) {
    rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing, "the radius must be finite");
  }

  MaskImage::SizeType kernel;
  MaskImage::SizeType box;
  for (unsigned int i = 0; i < Dimension; ++i) {
    const double quotient = radius / spacing[i];
    if (quotient <= -1.0) {
      rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing,
                   "radius / spacing must lie above -1 on every axis");
    }
    // Also catches a quotient that overflowed to infinity on a tiny spacing.
    const double rounded = std::ceil(quotient);
    if (!(rounded <= maxKernelRadius)) {
      rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing,
                   "the kernel would be too large to address");
    }
    // ceil of a quotient in (-1, 0] is -0, which converts to 0.
    kernel[i] = static_cast<SizeValueType>(rounded);
    box[i] = 2 * kernel[i] + 1;
  }
  if (!addressable(box)) {
    rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, spacing,
                 "the kernel would be too large to address");
  }
  return kernel;
}

MaskImage::SizeValueType closingMargin(const MaskImage::SizeType& radius) {
  SizeValueType largest = 0;
  for (unsigned int i = 0; i < Dimension; ++i) {
    largest = std::max(largest, radius[i]);
  }
  return largest + 1;
}

BallKernel createBall(const MaskImage::SizeType& radius) {
  std::cout << "Creating structuring element [" << radius[0] << ", " << radius[1] << ", "
            << radius[2] << "] ... " << std::flush;
  BallKernel kernel;
  kernel.SetRadius(radius);
  kernel.CreateStructuringElement();
  std::cout << "done" << std::endl;
  return kernel;
}

MaskImage::Pointer dilateImage(MaskImage::Pointer image, const BallKernel& kernel) {
  using DilateType = itk::BinaryDilateImageFilter<MaskImage, MaskImage, BallKernel>;
  std::cout << "Dilating ... " << std::flush;
  auto dilate = DilateType::New();
  dilate->SetInput(image);
  dilate->SetKernel(kernel);
  // The filter's default foreground is the largest pixel value, not our label.
  dilate->SetForegroundValue(1);
  dilate->Update();
  std::cout << "done" << std::endl;
  return dilate->GetOutput();
}

MaskImage::Pointer erodeImage(MaskImage::Pointer image, const BallKernel& kernel) {
  using ErodeType = itk::BinaryErodeImageFilter<MaskImage, MaskImage, BallKernel>;
  std::cout << "Eroding ... " << std::flush;
  auto erode = ErodeType::New();
  erode->SetInput(image);
  erode->SetKernel(kernel);
  erode->SetForegroundValue(1);
  erode->Update();
  std::cout << "done" << std::endl;
  return erode->GetOutput();
}

MaskImage::Pointer closeImage(MaskImage::Pointer image, double radius) {
  using PadType = itk::ConstantPadImageFilter<MaskImage, MaskImage>;
  using CropType = itk::RegionOfInterestImageFilter<MaskImage, MaskImage>;

  const auto radii = kernelRadius(image->GetSpacing(), radius);
  const auto margin = closingMargin(radii);
  const auto& size = image->GetLargestPossibleRegion().GetSize();
  MaskImage::SizeType padded;
  for (unsigned int i = 0; i < Dimension; ++i) {
    // margin <= 2^60 + 1, so 2 * margin cannot wrap.
    padded[i] = size[i] > maxVoxels - 2 * margin ? 0 : size[i] + 2 * margin;
  }
  if (!addressable(padded)) {
    rejectRadius(__FILE__, __LINE__, ITK_LOCATION, radius, image->GetSpacing(),
                 "the padded image would be too large to address");
  }

  const auto kernel = createBall(radii);

  MaskImage::SizeType bound;
  bound.Fill(margin);
  auto pad = PadType::New();
  pad->SetInput(image);
  pad->SetConstant(0);
  pad->SetPadLowerBound(bound);
  pad->SetPadUpperBound(bound);
  pad->Update();

  const auto dilated = dilateImage(pad->GetOutput(), kernel);
  const auto eroded = erodeImage(dilated, kernel);

  // Cropping at the input's own region rather than at index 0 gives the same
  // crop for images read from files, and keeps every voxel's physical position
  // for an image whose region starts elsewhere.
  auto crop = CropType::New();
  crop->SetInput(eroded);
  crop->SetRegionOfInterest(image->GetLargestPossibleRegion());
  crop->Update();
  return crop->GetOutput();
}

MaskImage::Pointer openImage(MaskImage::Pointer image, double radius) {
  const auto kernel = createBall(kernelRadius(image->GetSpacing(), radius));
  const auto eroded = erodeImage(image, kernel);
  return dilateImage(eroded, kernel);
}
