#pragma once

// The bodies of the templates of ReadImage.h. Included by
// ReadImageInstantiations.cxx and by the few programs that read or write images
// of types other than the tool's own.

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

#include "../base/ToolkitImageIO.h"
#include "../memory/ThreadBudget.h"
#include "../raster/HugePages.h"
#include "ComponentTypes.h"
#include "FileChecks.h"
#include "LabelConversion.h"
#include "ReadInChild.h"
#include "ReadSteps.h"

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

// The whole read of one input, its header's and its voxels', into a buffer
// of the image's own on huge pages, with every file it takes pinned from
// before the header's read to after the voxels'.
template <typename TImage>
typename TImage::Pointer readInput(const char* fileName, const ReadRequirements& requirements,
                                   bool& compressed) {
  using PixelType = typename TImage::PixelType;
  std::vector<FileIdentity> pinned;
  pinFiles(pinned, {fileName});
  const HeaderRead header =
      readHeader(fileName, TImage::ImageDimension, itk::ImageIOBase::MapPixelType<PixelType>::CType,
                 sizeof(PixelType), requirements);
  pinFiles(pinned, header.description.files);
  if (betweenHeaderAndVoxels) {
    betweenHeaderAndVoxels();
  }
  itk::ImageIOBase* io = header.io;
  // The reader is made after the checks: with it comes the toolkit's pool of
  // worker threads, whose number they fit to an address-space limit. In the
  // process that reads: a child's pool ends with it.
  startToolkitThreads();
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  reader->SetImageIO(io);
  typename TImage::Pointer image;
  markReadingVoxels();
  readVoxelsReported(io, fileName, [&] { image = readVoxels<TImage>(reader, io, fileName); });
  checkUnchanged(pinned, fileName);
  compressed = io->GetUseCompression();
  return image;
}

// What a read in a child process hands back besides the voxels: the image's
// geometry, as the reader made it, and what the checks set for the run.
template <unsigned int VDimension>
struct ReadGeometry {
  itk::IndexValueType index[VDimension];
  itk::SizeValueType size[VDimension];
  double spacing[VDimension];
  double origin[VDimension];
  double direction[VDimension][VDimension];
  bool compressed;
  unsigned int threads;
};

template <typename TImage>
std::string geometryOf(const TImage& image, bool compressed) {
  constexpr unsigned int dimension = TImage::ImageDimension;
  ReadGeometry<dimension> geometry{};
  const auto region = image.GetLargestPossibleRegion();
  for (unsigned int i = 0; i < dimension; ++i) {
    geometry.index[i] = region.GetIndex()[i];
    geometry.size[i] = region.GetSize()[i];
    geometry.spacing[i] = image.GetSpacing()[i];
    geometry.origin[i] = image.GetOrigin()[i];
    for (unsigned int j = 0; j < dimension; ++j) {
      geometry.direction[i][j] = image.GetDirection()[i][j];
    }
  }
  geometry.compressed = compressed;
  geometry.threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  return std::string(reinterpret_cast<const char*>(&geometry), sizeof(geometry));
}

// The image that a read in a child process handed back, in a buffer of its
// own on huge pages.
template <typename TImage>
typename TImage::Pointer imageOfChildRead(ChildRead& read, const char* fileName, bool& compressed) {
  constexpr unsigned int dimension = TImage::ImageDimension;
  using Pixel = typename TImage::PixelType;
  ReadGeometry<dimension> geometry{};
  std::memcpy(&geometry, read.result.data(), std::min(read.result.size(), sizeof(geometry)));
  typename TImage::RegionType region;
  typename TImage::SpacingType spacing;
  typename TImage::PointType origin;
  typename TImage::DirectionType direction;
  for (unsigned int i = 0; i < dimension; ++i) {
    region.SetIndex(i, geometry.index[i]);
    region.SetSize(i, geometry.size[i]);
    spacing[i] = geometry.spacing[i];
    origin[i] = geometry.origin[i];
    for (unsigned int j = 0; j < dimension; ++j) {
      direction[i][j] = geometry.direction[i][j];
    }
  }
  if (read.result.size() != sizeof(geometry) ||
      read.bytes != region.GetNumberOfPixels() * sizeof(Pixel)) {
    failRead(std::string(fileName) + ": the read in a child process handed back " +
             std::to_string(read.bytes) + " bytes of voxels for an image of " +
             std::to_string(region.GetNumberOfPixels()) + " voxels");
  }
  auto image = TImage::New();
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
  allocateOnHugePages(image.GetPointer());
  takeVoxels(read, image->GetBufferPointer(), fileName);
  takeThreadSettings(geometry.threads);
  // The parent's own pool, for the steps after the read: a fork must come
  // before it exists.
  startToolkitThreads();
  compressed = geometry.compressed;
  return image;
}

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, bool& compressed,
                                   const ReadRequirements& requirements) {
  if (verbose) {
    std::cout << "Reading <" << fileName << "> ... " << std::flush;
  }
  rejectDirectory(fileName);
  typename TImage::Pointer image;
  ChildRead child;
  const auto readThere = [&](const HandOver& handOver) {
    bool packed = false;
    const auto read = readInput<TImage>(fileName, requirements, packed);
    handOver(geometryOf(*read, packed), read->GetBufferPointer(),
             read->GetLargestPossibleRegion().GetNumberOfPixels() *
                 sizeof(typename TImage::PixelType));
  };
  if (readInChild(fileName, readThere, child)) {
    image = imageOfChildRead<TImage>(child, fileName, compressed);
  } else {
    image = readInput<TImage>(fileName, requirements, compressed);
  }
  if (verbose) {
    std::cout << "done" << std::endl;
  }
  return image;
}

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, const ReadRequirements& requirements) {
  bool compressed = false;
  return readImage<TImage>(fileName, compressed, requirements);
}

// Compiled once, in ReadImageInstantiations.cxx.
extern template MaskImage::Pointer readImage<MaskImage>(const char*, bool&,
                                                        const ReadRequirements&);
extern template MaskImage::Pointer readImage<MaskImage>(const char*, const ReadRequirements&);
extern template DistanceImage::Pointer readImage<DistanceImage>(const char*, bool&,
                                                                const ReadRequirements&);
extern template DistanceImage::Pointer readImage<DistanceImage>(const char*,
                                                                const ReadRequirements&);
