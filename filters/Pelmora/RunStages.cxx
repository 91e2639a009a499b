#include "RunStages.h"

#include <iostream>
#include <utility>

#include "RunBudget.h"
#include "SignedDistance.h"
#include "SurfaceCleanup.h"
#include "morphology/BinaryMorphology.h"

DistanceImage::Pointer cleanCloseAndMap(MaskImage::Pointer&& mask, const std::string& maskName) {
  MaskImage::Pointer image = std::move(mask);
  // The second step of the memory budget: the stack, once its voxels are counted.
  cleanSurface(image, cleanupStackRoom(maskName, *image));
  const double radius = closingRadius(image->GetSpacing());
  image = closeImage(std::move(image), radius);
  std::cout << "Generating distance map ... " << std::flush;
  return computeSignedDistanceMap(std::move(image));
}
