#include "SignedDistance.h"

#include <algorithm>
#include <limits>

#include <itkSignedMaurerDistanceMapImageFilter.h>

namespace {
using LayerImage = itk::Image<unsigned char, Dimension>;

// The exact distance, in voxel steps, from every voxel outside the non-zero
// voxels of `image` to the nearest non-zero voxel. Inside values are not used.
template <typename TImage>
DistanceImage::Pointer distanceToNonZero(const TImage* image) {
  using FilterType = itk::SignedMaurerDistanceMapImageFilter<TImage, DistanceImage>;
  auto filter = FilterType::New();
  filter->SetInput(image);
  filter->SetBackgroundValue(0);
  filter->SetSquaredDistance(false);
  filter->SetUseImageSpacing(false);
  filter->SetInsideIsPositive(false);
  filter->Update();
  return filter->GetOutput();
}

// 1 on the background grown by the radius-1 ball (6 face and 12 edge
// neighbours); positions outside the image do not count as background.
LayerImage::Pointer growBackground(const MaskImage* mask) {
  const auto region = mask->GetLargestPossibleRegion();
  const auto size = region.GetSize();
  const auto nx = static_cast<std::ptrdiff_t>(size[0]);
  const auto ny = static_cast<std::ptrdiff_t>(size[1]);
  const auto nz = static_cast<std::ptrdiff_t>(size[2]);

  auto grown = LayerImage::New();
  grown->SetRegions(region);
  grown->Allocate();
  const MaskPixel* in = mask->GetBufferPointer();
  unsigned char* out = grown->GetBufferPointer();

  for (std::ptrdiff_t z = 0; z < nz; ++z) {
    for (std::ptrdiff_t y = 0; y < ny; ++y) {
      for (std::ptrdiff_t x = 0; x < nx; ++x) {
        bool nearBackground = false;
        for (std::ptrdiff_t dz = -1; dz <= 1 && !nearBackground; ++dz) {
          for (std::ptrdiff_t dy = -1; dy <= 1 && !nearBackground; ++dy) {
            for (std::ptrdiff_t dx = -1; dx <= 1 && !nearBackground; ++dx) {
              const bool corner = dx != 0 && dy != 0 && dz != 0;
              const std::ptrdiff_t qx = x + dx;
              const std::ptrdiff_t qy = y + dy;
              const std::ptrdiff_t qz = z + dz;
              if (corner || qx < 0 || qy < 0 || qz < 0 || qx >= nx || qy >= ny || qz >= nz) {
                continue;
              }
              nearBackground = in[(qz * ny + qy) * nx + qx] == 0;
            }
          }
        }
        out[(z * ny + y) * nx + x] = nearBackground ? 1 : 0;
      }
    }
  }
  return grown;
}
} // namespace

DistanceImage::Pointer computeSignedDistanceMap(const MaskImage* mask) {
  const std::size_t count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
  const MaskPixel* in = mask->GetBufferPointer();
  const auto objectCount =
      static_cast<std::size_t>(std::count_if(in, in + count, [](MaskPixel v) { return v != 0; }));

  if (objectCount == 0 || objectCount == count) {
    // One side is empty: there is no nearest voxel to measure to.
    auto result = DistanceImage::New();
    result->CopyInformation(mask);
    result->SetRegions(mask->GetLargestPossibleRegion());
    result->Allocate();
    result->FillBuffer(objectCount == 0 ? std::numeric_limits<DistancePixel>::infinity()
                                        : -std::numeric_limits<DistancePixel>::infinity());
    return result;
  }

  DistanceImage::Pointer result = distanceToNonZero(mask);
  DistancePixel* out = result->GetBufferPointer();
  {
    LayerImage::Pointer grown = growBackground(mask);
    DistanceImage::Pointer inside = distanceToNonZero(grown.GetPointer());
    const unsigned char* layer = grown->GetBufferPointer();
    const DistancePixel* depth = inside->GetBufferPointer();
    for (std::size_t i = 0; i < count; ++i) {
      if (in[i] != 0) {
        out[i] = layer[i] != 0 ? 0.0f : -depth[i];
      }
    }
  }
  return result;
}
