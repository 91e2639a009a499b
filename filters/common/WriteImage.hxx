#pragma once

// The body of writeImage, included by ImageIO.hxx: the toolkit's writer
// fills a staged set of files (OutputFiles.h), which is committed whole or
// not at all.

#include <iostream>
#include <string>
#include <utility>

#include "EarlyWriteback.h"
#include "ImageIO.h"
#include "OutputFiles.h"
#include "OutputFormat.h"
#include "SlabSource.h"
#include "ToolkitImageIO.h"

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
    // Handed over (nothing else refers to the image or its buffer, and the
    // buffer is the image's own, not memory it was lent), the image is
    // written slab by slab, and each slab's memory goes back once written
    // (SlabSource.h); else it is written as it is.
    const auto* buffer = image->GetPixelContainer();
    const bool handedOver = image->GetReferenceCount() == 1 && buffer->GetReferenceCount() == 1 &&
                            buffer->GetContainerManageMemory() &&
                            image->GetBufferedRegion() == image->GetLargestPossibleRegion();
    typename SlabSource<TImage>::Pointer slabs;
    if (handedOver) {
      const auto& region = image->GetLargestPossibleRegion();
      writer->SetNumberOfStreamDivisions(
          slabsToWrite(region.GetNumberOfPixels() * sizeof(typename TImage::PixelType),
                       region.GetSize(TImage::ImageDimension - 1)));
      slabs = SlabSource<TImage>::New();
      slabs->SetImage(std::move(image));
      writer->SetInput(slabs->GetOutput());
    } else {
      writer->SetInput(image);
    }
    std::string report;
    try {
      {
        const EarlyWritebackHandle writeback = startEarlyWriteback(staged);
        holdBackStandardError([&] { writer->Update(); }, report);
      }
      itk::ImageIOBase* io = writer->GetImageIO();
      const bool inSlabs = writer->GetNumberOfStreamDivisions() > 1 && io->CanStreamWrite();
      commitImageFiles(staged, io->GetImageSizeInBytes(), inSlabs ? report : std::string());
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
