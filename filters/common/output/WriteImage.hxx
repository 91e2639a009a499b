#pragma once

// The body of writeImage: the typed part, the toolkit's writer of the
// image's type; the rest is writeImageFiles.

#include <itkImageFileWriter.h>

#include "../raster/Types.h"
#include "WriteImage.h"

template <typename TImage>
void writeImage(typename TImage::Pointer image, const char* fileName, bool compress) {
  using Pixel = typename TImage::PixelType;
  const auto& size = image->GetLargestPossibleRegion().GetSize();
  writeImageFiles(
      fileName, {size.begin(), size.end()},
      [](itk::ImageIOBase& io) { io.SetPixelTypeInfo(static_cast<const Pixel*>(nullptr)); },
      [&](const std::string& stagedName) -> std::uintmax_t {
        auto writer = itk::ImageFileWriter<TImage>::New();
        writer->SetFileName(stagedName);
        writer->SetUseCompression(compress);
        // One request for the whole image: a streamed MetaImage write finds
        // the data file of its later pieces by the bare name the header
        // gives, relative to the working directory before the header's own,
        // so it would write into any file of that name there instead of the
        // staged one.
        writer->SetNumberOfStreamDivisions(1);
        writer->SetInput(image);
        writer->Update();
        return writer->GetImageIO()->GetImageSizeInBytes();
      });
}

// Compiled once, in WriteImage.cxx.
extern template void writeImage<MaskImage>(MaskImage::Pointer, const char*, bool);
extern template void writeImage<DistanceImage>(DistanceImage::Pointer, const char*, bool);
