#pragma once

// The body of writeImage, included by ImageIO.hxx after runQuietly: the
// toolkit's writer fills a staged set of files (OutputFiles.h), which is
// committed whole or not at all.

#include <iostream>

#include "EarlyWriteback.h"
#include "ImageIO.h"
#include "OutputFiles.h"
#include "ToolkitImageIO.h"

template <typename TImage>
void writeImage(typename TImage::Pointer image, const char* fileName, bool compress) {
  if (verbose) {
    std::cout << "Writing <" << fileName << "> ... " << std::flush;
  }
  StagedOutput staged = stageImageFiles(fileName);
  try {
    using WriterType = itk::ImageFileWriter<TImage>;
    auto writer = WriterType::New();
    writer->SetFileName(staged.writeName);
    writer->SetInput(image);
    writer->SetUseCompression(compress);
    try {
      // What the writer printed about a write it did not finish belongs to
      // the failure that the commit then reports.
      runQuietly([&] {
        {
          const EarlyWritebackHandle writeback = startEarlyWriteback(staged);
          writer->Update();
        }
        commitImageFiles(staged, writer->GetImageIO()->GetImageSizeInBytes());
      });
    } catch (itk::ExceptionObject& e) {
      e.SetDescription(withFinalNames(staged, e.GetDescription()));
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
