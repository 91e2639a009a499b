// Pelmora: turns a 3-D label mask into a signed distance map.
//   Pelmora <image> <prefix>  writes <prefix>-ddm.mhd and <prefix>-ddm.raw

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "RunBudget.h"
#include "RunStages.h"
#include "base/Interruption.h"
#include "base/TextWords.h"
#include "input/ReadImage.h"
#include "memory/ThreadBudget.h"
#include "output/OutputFiles.h"
#include "output/WriteImage.h"
#include "raster/Types.h"

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::cout << "Format is : " << std::endl << "Pelmora <image> <prefix>" << std::endl;
    return EXIT_FAILURE;
  }
  handleInterruptions();
  const char* inputName = argv[1];
  const std::string outputName = std::string(argv[2]) + "-ddm.mhd";

  // Every failure ends the run with status 1: pipelines decide by the exit
  // status, so a failed run must never look like a successful one.
  try {
    // A run that cannot deliver its output fails before the work, not after.
    checkOutputBeforeReading(outputName);
    MaskImage::Pointer image = readImage<MaskImage>(inputName, runRequirements(outputName));
    DistanceImage::Pointer result = cleanCloseAndMap(std::move(image), inputName);
    // Handed over, so that the map's memory goes once it is written.
    writeImage<DistanceImage>(std::move(result), outputName.c_str(), false);
  } catch (const itk::ExceptionObject& e) {
    std::cerr << "Exception caught : " << oneLine(describeThreadFailure(e.GetDescription()))
              << std::endl;
    return EXIT_FAILURE;
  } catch (const std::exception& e) {
    std::cerr << "Exception caught : " << oneLine(e.what()) << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
