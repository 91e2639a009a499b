#pragma once

// The body of writeImage: the toolkit's writer
// fills a staged set of files (OutputFiles.h), which is committed whole or
// not at all.

#include <iostream>
#include <string>

#include "../base/ToolkitImageIO.h"
#include "../raster/Types.h"
#include "EarlyWriteback.h"
#include "OutputFiles.h"
#include "OutputFormat.h"
#include "WriteImage.h"

template <typename TImage>
void writeImage(typename TImage::Pointer image, const char* fileName, bool compress) {
  if (verbose) {
    std::cout << "Writing <" << fileName << "> ... " << std::flush;
  }
  checkOutputFormat(*image, fileName);
  StagedOutput staged = stageImageFiles(fileName);
  try {
    using WriterType = itk::ImageFileWriter<TImage>;
    auto writer = WriterType::New();
    writer->SetFileName(staged.writeName);
    writer->SetUseCompression(compress);
    // One request for the whole image: a streamed MetaImage write finds the
    // data file of its later pieces by the bare name the header gives, relative
    // to the working directory before the header's own, so it would write into
    // any file of that name there instead of the staged one.
    writer->SetNumberOfStreamDivisions(1);
    writer->SetInput(image);
    std::string report;
    try {
      {
        const EarlyWritebackHandle writeback = startEarlyWriteback(staged);
        holdBackStandardError([&] { writer->Update(); }, report);
      }
      commitImageFiles(staged, writer->GetImageIO()->GetImageSizeInBytes());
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

// Compiled once, in WriteImageInstantiations.cxx.
extern template void writeImage<MaskImage>(MaskImage::Pointer, const char*, bool);
extern template void writeImage<DistanceImage>(DistanceImage::Pointer, const char*, bool);
