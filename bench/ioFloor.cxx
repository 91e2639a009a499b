// What no run of the tool can avoid, timed as one run: read the mask with the
// toolkit, one pass over its voxels making a float image, write that as a
// MetaImage file with the toolkit and force its data file to disk.
//   ioFloor <mask> <prefix>   writes <prefix>-ddm.mhd and <prefix>-ddm.raw

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>

#include "raster/Types.h"

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::cerr << "usage: ioFloor <mask> <prefix>" << std::endl;
    return EXIT_FAILURE;
  }
  using ReaderType = itk::ImageFileReader<MaskImage>;
  using WriterType = itk::ImageFileWriter<DistanceImage>;
  const std::string prefix = argv[2];
  try {
    auto reader = ReaderType::New();
    reader->SetFileName(argv[1]);
    reader->Update();
    const MaskImage* mask = reader->GetOutput();

    auto map = DistanceImage::New();
    map->CopyInformation(mask);
    map->SetRegions(mask->GetLargestPossibleRegion());
    map->Allocate();
    const std::size_t count = mask->GetLargestPossibleRegion().GetNumberOfPixels();
    std::transform(mask->GetBufferPointer(), mask->GetBufferPointer() + count,
                   map->GetBufferPointer(),
                   [](MaskPixel value) { return static_cast<DistancePixel>(value); });

    auto writer = WriterType::New();
    writer->SetInput(map);
    writer->SetFileName(prefix + "-ddm.mhd");
    writer->SetUseCompression(false);
    writer->Update();
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << e.GetDescription() << std::endl;
    return EXIT_FAILURE;
  }
  const std::string data = prefix + "-ddm.raw";
  const int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    std::cerr << "cannot force " << data << " to disk" << std::endl;
    return EXIT_FAILURE;
  }
  close(fd);
  return EXIT_SUCCESS;
}
