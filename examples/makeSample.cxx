// Writes the bundled sample: a 64^3 sphere with a noisy surface, the kind of
// loose voxels and pits the tool's clean-up is meant for.
//   makeSample <output.mha>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>

#include "output/WriteImage.h"
#include "raster/Types.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: makeSample <output.mha>" << std::endl;
    return EXIT_FAILURE;
  }
  constexpr itk::SizeValueType n = 64;
  constexpr double radius = 22.0;
  constexpr double centre = (n - 1) / 2.0;

  auto mask = MaskImage::New();
  MaskImage::SizeType size;
  size.Fill(n);
  mask->SetRegions(MaskImage::RegionType(size));
  mask->Allocate();

  // Raw engine output only: distributions differ between standard libraries.
  std::mt19937 engine(20261220);
  MaskPixel* voxel = mask->GetBufferPointer();
  for (itk::SizeValueType z = 0; z < n; ++z) {
    for (itk::SizeValueType y = 0; y < n; ++y) {
      for (itk::SizeValueType x = 0; x < n; ++x, ++voxel) {
        const double dx = static_cast<double>(x) - centre;
        const double dy = static_cast<double>(y) - centre;
        const double dz = static_cast<double>(z) - centre;
        const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
        const bool inside = r <= radius;
        const bool noisy = std::abs(r - radius) < 1.5 && engine() % 100 < 20;
        *voxel = (inside != noisy) ? 1 : 0;
      }
    }
  }
  try {
    writeImage<MaskImage>(mask, argv[1], true);
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << e.GetDescription() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
