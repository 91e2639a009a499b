// Times the distance map alone, as the tool runs it on a mask already in
// memory, so that its changes can be measured without the noise of the file
// reading and writing around it.
//   distanceMapTimes <mask> <repeats> [<map.raw>]
// Prints the seconds of every run and their median; with a third argument,
// also writes the last map's voxels there, raw, to compare builds byte for
// byte.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <itkImageFileReader.h>

#include "SignedDistance.h"

int main(int argc, char* argv[]) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: distanceMapTimes <mask> <repeats> [<map.raw>]" << std::endl;
    return EXIT_FAILURE;
  }
  using ReaderType = itk::ImageFileReader<MaskImage>;
  using Clock = std::chrono::steady_clock;
  try {
    auto reader = ReaderType::New();
    reader->SetFileName(argv[1]);
    reader->Update();
    const MaskImage* mask = reader->GetOutput();
    const int repeats = std::max(1, std::atoi(argv[2]));
    std::vector<double> seconds;
    DistanceImage::Pointer map;
    for (int i = 0; i < repeats; ++i) {
      map = nullptr;
      const auto start = Clock::now();
      map = computeSignedDistanceMap(mask);
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      std::cout << seconds.back() << (i + 1 < repeats ? " " : "\n");
    }
    std::sort(seconds.begin(), seconds.end());
    std::cout << "median " << seconds[seconds.size() / 2] << " s" << std::endl;
    if (argc == 4) {
      FILE* file = std::fopen(argv[3], "wb");
      const std::size_t count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
      if (file == nullptr ||
          std::fwrite(map->GetBufferPointer(), sizeof(DistancePixel), count, file) != count ||
          std::fclose(file) != 0) {
        std::cerr << "cannot write " << argv[3] << std::endl;
        return EXIT_FAILURE;
      }
    }
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << e.GetDescription() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
