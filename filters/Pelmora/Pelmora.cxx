// Pelmora: turns a 3-D label mask into a signed distance map.
//   Pelmora <image> <prefix>  writes <prefix>-ddm.mhd and <prefix>-ddm.raw

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "BinaryMorphology.h"
#include "ImageIO.h"
#include "Interruption.h"
#include "OutputFiles.h"
#include "RunBudget.h"
#include "SignedDistance.h"
#include "SurfaceCleanup.h"
#include "ThreadBudget.h"
#include "Types.h"

namespace {
// The toolkit's descriptions may span several lines; a failure is reported
// in one, so that logs of many runs stay one line per failed case.
std::string oneLine(const std::string& text) {
  std::string line;
  bool space = false;
  for (const char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (blank) {
      space = !line.empty();
      continue;
    }
    if (space) {
      line += ' ';
      space = false;
    }
    line += c;
  }
  return line;
}
} // namespace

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
    // The second step of the memory budget: the stack, once its voxels are counted.
    cleanSurface(image, cleanupStackRoom(inputName, *image));

    // Handed over, so that the closing may reuse the mask's buffer.
    const double radius = closingRadius(image->GetSpacing());
    image = closeImage(std::move(image), radius);

    std::cout << "Generating distance map ... " << std::flush;
    // Handed over, so that the mask's memory goes back as the map fills its own.
    DistanceImage::Pointer result = computeSignedDistanceMap(std::move(image));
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
