// The toolkit's writer of the tool's own types first: its code comes from
// ToolkitImageIO.cxx, compiled as the toolkit is.
#include "../base/ToolkitImageIO.h"

#include "WriteImage.h"

#include <iostream>
#include <string>

#include "EarlyWriteback.h"
#include "OutputFiles.h"
#include "OutputFormat.h"

template void writeImage<MaskImage>(MaskImage::Pointer, const char*, bool);
template void writeImage<DistanceImage>(DistanceImage::Pointer, const char*, bool);

void writeImageFiles(const char* fileName, const std::vector<itk::SizeValueType>& size,
                     const std::function<void(itk::ImageIOBase& io)>& setPixelType,
                     const std::function<std::uintmax_t(const std::string& stagedName)>& write) {
  if (verbose) {
    std::cout << "Writing <" << fileName << "> ... " << std::flush;
  }
  if (const itk::ImageIOBase::Pointer io = createWriteIO(fileName)) {
    setPixelType(*io);
    checkOutputFormat(*io, fileName, size);
  }
  StagedOutput staged = stageImageFiles(fileName);
  try {
    std::string report;
    try {
      std::uintmax_t voxelBytes = 0;
      {
        const EarlyWritebackHandle writeback = startEarlyWriteback(staged);
        holdBackStandardError([&] { voxelBytes = write(staged.writeName); }, report);
      }
      commitImageFiles(staged, voxelBytes);
    } catch (itk::ExceptionObject& e) {
      // What the writer printed about a write it did not finish belongs to
      // the failure, whichever step then reports it.
      std::string description = e.GetDescription();
      if (!report.empty()) {
        description += " (" + report + ")";
      }
      e.SetDescription(withFinalNames(staged, description));
      throw;
    }
  } catch (...) {
    discardImageFiles(staged);
    throw;
  }
  discardImageFiles(staged);
  if (verbose) {
    std::cout << "done" << std::endl;
  }
}
