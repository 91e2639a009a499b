// Writes the masks the benchmarks run on:
//   makeBenchMask sphere N out.mha   a sphere of radius 0.4 N whose surface is
//                                    noisy in a shell of two voxels around it
//   makeBenchMask blobs N out.mha    an irregular union of overlapping blobs
//                                    with the same kind of noisy surface
//   makeBenchMask noise N out.mha    every voxel 0 or 1 at random, half each:
//                                    nearly every voxel is a boundary voxel
// The output's format follows its name (out.nii.gz for compressed NIfTI); a
// last argument uint8 stores one byte per voxel.
// Raw engine output only: distributions differ between standard libraries.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <itkImageFileWriter.h>

#include "output/WriteImage.h"
#include "raster/Types.h"

namespace {
struct Blob {
  double x, y, z, rx, ry, rz;
};

double uniform(std::mt19937& engine) {
  return static_cast<double>(engine()) / 4294967296.0;
}

// A signed "radial" distance of a point from the surface of the shape, in
// voxels: negative inside.
double sphereDepth(double x, double y, double z, double n) {
  const double c = (n - 1) / 2;
  return std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c)) - 0.4 * n;
}

double blobsDepth(double x, double y, double z, const std::vector<Blob>& blobs) {
  double depth = 1e9;
  for (const auto& b : blobs) {
    const double dx = (x - b.x) / b.rx;
    const double dy = (y - b.y) / b.ry;
    const double dz = (z - b.z) / b.rz;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    depth = std::min(depth, (r - 1) * std::min({b.rx, b.ry, b.rz}));
  }
  return depth;
}
} // namespace

int main(int argc, char* argv[]) {
  const std::string shape = argc == 4 || argc == 5 ? argv[1] : "";
  const bool bytes = argc == 5 && std::string(argv[4]) == "uint8";
  if ((shape != "sphere" && shape != "blobs" && shape != "noise") || (argc == 5 && !bytes)) {
    std::cerr << "usage: makeBenchMask sphere|blobs|noise N out.mha [uint8]" << std::endl;
    return EXIT_FAILURE;
  }
  const bool sphere = shape == "sphere";
  const bool noise = shape == "noise";
  const auto n = static_cast<itk::SizeValueType>(std::stoul(argv[2]));
  const double nd = static_cast<double>(n);
  std::mt19937 engine(384512);

  std::vector<Blob> blobs;
  for (int i = 0; i < 24; ++i) {
    blobs.push_back({nd * (0.2 + 0.6 * uniform(engine)), nd * (0.2 + 0.6 * uniform(engine)),
                     nd * (0.2 + 0.6 * uniform(engine)), nd * (0.05 + 0.15 * uniform(engine)),
                     nd * (0.05 + 0.15 * uniform(engine)), nd * (0.05 + 0.15 * uniform(engine))});
  }

  auto mask = MaskImage::New();
  MaskImage::SizeType size;
  size.Fill(n);
  mask->SetRegions(MaskImage::RegionType(size));
  mask->Allocate();
  MaskPixel* voxel = mask->GetBufferPointer();
  for (itk::SizeValueType z = 0; z < n; ++z) {
    for (itk::SizeValueType y = 0; y < n; ++y) {
      for (itk::SizeValueType x = 0; x < n; ++x, ++voxel) {
        if (noise) {
          *voxel = static_cast<MaskPixel>(engine() >> 31);
          continue;
        }
        const double xd = static_cast<double>(x);
        const double yd = static_cast<double>(y);
        const double zd = static_cast<double>(z);
        const double depth = sphere ? sphereDepth(xd, yd, zd, nd) : blobsDepth(xd, yd, zd, blobs);
        const bool noisy = std::abs(depth) < 2.0 && engine() % 100 < 15;
        *voxel = ((depth <= 0) != noisy) ? 1 : 0;
      }
    }
  }
  try {
    if (bytes) {
      using ByteImage = itk::Image<unsigned char, Dimension>;
      auto narrow = ByteImage::New();
      narrow->SetRegions(mask->GetLargestPossibleRegion());
      narrow->Allocate();
      std::copy(mask->GetBufferPointer(), mask->GetBufferPointer() + n * n * n,
                narrow->GetBufferPointer());
      mask = nullptr;
      auto writer = itk::ImageFileWriter<ByteImage>::New();
      writer->SetInput(narrow);
      writer->SetFileName(argv[3]);
      writer->Update();
    } else {
      writeImage<MaskImage>(mask, argv[3], false);
    }
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << e.GetDescription() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
