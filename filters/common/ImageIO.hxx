#pragma once

// The bodies of the templates of ImageIO.h. Included by
// ImageIOInstantiations.cxx and by the few programs that read or write images
// of types other than the tool's own.

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

#include "ComponentTypes.h"
#include "HugePages.h"
#include "ImageIO.h"
#include "LabelConversion.h"
#include "ThreadBudget.h"
#include "ToolkitImageIO.h"

// The reader reads the whole image into a buffer on huge pages: its output
// keeps the buffer it is given when it allocates.
template <typename TImage>
void readWhole(itk::ImageFileReader<TImage>* reader) {
  reader->UpdateOutputInformation();
  TImage* output = reader->GetOutput();
  reserveOnHugePages(output, output->GetLargestPossibleRegion().GetNumberOfPixels());
  reader->Update();
}

// The part of the file that the toolkit's reader reads for the whole image
// `largest`: every axis of the file, also those the image lacks.
template <unsigned int VDimension>
itk::ImageIORegion wholeReadRegion(itk::ImageIOBase* io,
                                   const itk::ImageRegion<VDimension>& largest, bool streaming) {
  itk::ImageIORegion requested(VDimension);
  itk::ImageIORegionAdaptor<VDimension>::Convert(largest, requested, largest.GetIndex());
  io->SetUseStreamedReading(streaming);
  return io->GenerateStreamableReadRegionFromRequestedRegion(requested);
}

// Labels stored in another type, or in several components, are read in
// their own type and converted into the image in one pass, which refuses
// values the image's type cannot hold. The file's image IO reads them, as the
// toolkit's reader reads what it converts, into a buffer of the stored type:
// a reader of each stored type would bring the toolkit's conversions between
// every pair of types with it.
template <typename TImage, typename TStored>
typename TImage::Pointer readLabels(itk::ImageFileReader<TImage>* reader, itk::ImageIOBase* io,
                                    const char* fileName) {
  const TImage* information = reader->GetOutput();
  const auto largest = information->GetLargestPossibleRegion();
  const unsigned int components = std::max(1u, io->GetNumberOfComponents());
  const itk::ImageIORegion region = wholeReadRegion(io, largest, reader->GetUseStreaming());
  std::unique_ptr<TStored[]> stored(new TStored[region.GetNumberOfPixels() * components]);
  readStoredVoxels(io, fileName, region, largest.GetNumberOfPixels(), stored.get(),
                   sizeof(TStored) * components);
  auto image = TImage::New();
  image->CopyInformation(information);
  image->SetRegions(largest);
  allocateOnHugePages(image.GetPointer());
  // A file of more axes than the image is read whole; the image takes its
  // first voxels, as the toolkit's reader's conversion does.
  LostVoxel lost;
  const auto outside =
      components == 1
          ? convertLabels(stored.get(), image->GetBufferPointer(), largest.GetNumberOfPixels())
          : convertComponentLabels(stored.get(), components, image->GetBufferPointer(),
                                   largest.GetNumberOfPixels(), lost);
  if (outside.voxels > 0) {
    refuseLabels(fileName, outside, std::numeric_limits<typename TImage::PixelType>::max());
  }
  if (lost.index != SIZE_MAX) {
    std::ostringstream index;
    index << image->ComputeIndex(static_cast<itk::OffsetValueType>(lost.index));
    refuseLostVoxel(fileName, lost, index.str());
  }
  return image;
}

template <typename TImage>
typename TImage::Pointer readVoxels(itk::ImageFileReader<TImage>* reader, itk::ImageIOBase* io,
                                    const char* fileName) {
  using PixelType = typename TImage::PixelType;
  reader->UpdateOutputInformation();
  if constexpr (std::is_unsigned_v<PixelType>) {
    if (io->GetNumberOfComponents() > 1 ||
        io->GetComponentType() != itk::ImageIOBase::MapPixelType<PixelType>::CType) {
      typename TImage::Pointer image;
      // A type without one is the toolkit's reader's to refuse, below.
      if (withComponentType(io->GetComponentType(), [&](auto zero) {
            image = readLabels<TImage, decltype(zero)>(reader, io, fileName);
          })) {
        return image;
      }
    }
  }
  readWhole(reader);
  return reader->GetOutput();
}

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, bool& compressed,
                                   const ReadRequirements& requirements) {
  if (verbose) {
    std::cout << "Reading <" << fileName << "> ... " << std::flush;
  }
  rejectDirectory(fileName);
  using PixelType = typename TImage::PixelType;
  itk::ImageIOBase::Pointer io =
      readHeader(fileName, TImage::ImageDimension, itk::ImageIOBase::MapPixelType<PixelType>::CType,
                 sizeof(PixelType), requirements);
  // The reader is made after the checks: with it comes the toolkit's pool of
  // worker threads, whose number they fit to an address-space limit.
  startToolkitThreads();
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  reader->SetImageIO(io);
  typename TImage::Pointer image;
  readVoxelsReported(io, fileName, [&] { image = readVoxels<TImage>(reader, io, fileName); });
  if (verbose) {
    std::cout << "done" << std::endl;
  }
  compressed = io->GetUseCompression();
  return image;
}

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, const ReadRequirements& requirements) {
  bool compressed = false;
  return readImage<TImage>(fileName, compressed, requirements);
}

#include "WriteImage.hxx"

// Compiled once, in ImageIOInstantiations.cxx.
extern template MaskImage::Pointer readImage<MaskImage>(const char*, bool&,
                                                        const ReadRequirements&);
extern template MaskImage::Pointer readImage<MaskImage>(const char*, const ReadRequirements&);
extern template DistanceImage::Pointer readImage<DistanceImage>(const char*, bool&,
                                                                const ReadRequirements&);
extern template DistanceImage::Pointer readImage<DistanceImage>(const char*,
                                                                const ReadRequirements&);
extern template void writeImage<MaskImage>(MaskImage::Pointer, const char*, bool);
extern template void writeImage<DistanceImage>(DistanceImage::Pointer, const char*, bool);
