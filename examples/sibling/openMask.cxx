// openMask: opens a label mask with a one-voxel ball (for cubic voxels) and
// writes what remains of the object as a mask of bytes, 1 for the object and
// 0 elsewhere. A sibling of Pelmora built against its installed helper
// library (CMakeLists.txt beside it).
//   openMask <mask> <output>

#include <cstdlib>
#include <iostream>
#include <utility>

#include <itkBinaryThresholdImageFilter.h>
#include <pelmora/common.h>

using ByteMaskImage = itk::Image<unsigned char, Dimension>;

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::cout << "Format is : " << std::endl << "openMask <mask> <output>" << std::endl;
    return EXIT_FAILURE;
  }
  try {
    MaskImage::Pointer mask = readImage<MaskImage>(argv[1]);
    const double radius = mask->GetSpacing()[0] - 0.0001;
    mask = openImage(std::move(mask), radius);

    // The opening's foreground is 1; other labels are not part of the object.
    using ObjectFilter = itk::BinaryThresholdImageFilter<MaskImage, ByteMaskImage>;
    auto object = ObjectFilter::New();
    object->SetInput(mask);
    object->SetLowerThreshold(1);
    object->SetUpperThreshold(1);
    object->SetInsideValue(1);
    object->SetOutsideValue(0);
    object->Update();
    writeImage<ByteMaskImage>(object->GetOutput(), argv[2], false);
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << e.GetDescription() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
