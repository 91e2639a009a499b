// The plain exact distance-map run the tool is measured against: read a mask,
// one exact signed Maurer map in voxel steps, write it. No clean-up, no
// closing.
//   plainMaurer <mask> <output.mhd>

#include <cstdlib>
#include <iostream>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include "Types.h"

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::cerr << "usage: plainMaurer <mask> <output.mhd>" << std::endl;
    return EXIT_FAILURE;
  }
  using ReaderType = itk::ImageFileReader<MaskImage>;
  using FilterType = itk::SignedMaurerDistanceMapImageFilter<MaskImage, DistanceImage>;
  using WriterType = itk::ImageFileWriter<DistanceImage>;
  try {
    auto reader = ReaderType::New();
    reader->SetFileName(argv[1]);
    auto filter = FilterType::New();
    filter->SetInput(reader->GetOutput());
    filter->SetSquaredDistance(false);
    filter->SetUseImageSpacing(false);
    filter->SetInsideIsPositive(false);
    auto writer = WriterType::New();
    writer->SetInput(filter->GetOutput());
    writer->SetFileName(argv[2]);
    writer->Update();
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << e.GetDescription() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
