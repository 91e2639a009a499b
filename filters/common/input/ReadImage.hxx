/*
 * Builds the callbacks that let the untyped read in readImageFile work on one concrete image type.
 * A call to readImage packs them into a TypedRead, hands it over, and casts the untyped image that
 * comes back to its own type. Voxels read in this process come through the read callback, while
 * those handed back by a child process go into a new image from the make callback, shaped by the
 * geometry the child took from its own image.
 */
#pragma once

// The body of readImage: the typed part, the toolkit's reader of the image's
// type; the rest is readImageFile.

#include <type_traits>

#include <itkImageFileReader.h>

#include "../raster/HugePages.h"
#include "../raster/Types.h"
#include "ReadImage.h"

template <typename TImage>
ImageGeometry geometryOf(const TImage& image) {
  constexpr unsigned int dimension = TImage::ImageDimension;
  ImageGeometry geometry;
  const auto region = image.GetLargestPossibleRegion();
  for (unsigned int i = 0; i < dimension; ++i) {
    geometry.index.push_back(region.GetIndex()[i]);
    geometry.size.push_back(region.GetSize()[i]);
    geometry.spacing.push_back(image.GetSpacing()[i]);
    geometry.origin.push_back(image.GetOrigin()[i]);
    for (unsigned int j = 0; j < dimension; ++j) {
      geometry.direction.push_back(image.GetDirection()[i][j]);
    }
  }
  return geometry;
}

// The geometry's vectors are indexed without a check, so each needs one entry per axis and
// direction needs the square of that; decode refuses a child's result with another number of axes.
template <typename TImage>
typename TImage::Pointer imageOf(const ImageGeometry& geometry) {
  constexpr unsigned int dimension = TImage::ImageDimension;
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
      // Row by row, as geometryOf pushed them: with 3 axes, row 1, column 2 is entry 1 * 3 + 2 =
      // 5.
      direction[i][j] = geometry.direction[i * dimension + j];
    }
  }
  auto image = TImage::New();
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
  allocateOnHugePages(image.GetPointer());
  return image;
}

template <typename TImage>
TypedRead typedRead(const char* fileName) {
  using Pixel = typename TImage::PixelType;
  TypedRead typed;
  // std::is_unsigned_v holds for bool too, so bool is excluded by name and its images are not read
  // as labels.
  const PixelKind pixel{TImage::ImageDimension, itk::ImageIOBase::MapPixelType<Pixel>::CType,
                        sizeof(Pixel), std::is_unsigned_v<Pixel> && !std::is_same_v<Pixel, bool>};
  typed.pixel = pixel;
  typed.make = [](const ImageGeometry& geometry) {
    const auto image = imageOf<TImage>(geometry);
    // The smart pointer in ImageBuffer keeps the image alive after this local one goes; the voxel
    // pointer is valid only as long as that image is.
    return ImageBuffer{image.GetPointer(), image->GetBufferPointer()};
  };
  typed.geometry = [](const itk::DataObject& image) {
    return geometryOf(static_cast<const TImage&>(image));
  };
  // Only the pointer to the name is captured, so the caller's string must outlive the TypedRead.
  typed.read = [fileName, pixel](itk::ImageIOBase* io) {
    auto reader = itk::ImageFileReader<TImage>::New();
    reader->SetFileName(fileName);
    reader->SetImageIO(io);
    // Gives the output its regions and geometry, which both paths below need before any voxel is
    // read.
    reader->UpdateOutputInformation();
    TImage* output = reader->GetOutput();
    if (readsStoredLabels(pixel, *io)) {
      const auto image = newImageLike<TImage>(output);
      readStoredLabels(io, fileName, pixel, geometryOf(*image), reader->GetUseStreaming(),
                       image->GetBufferPointer());
      return ImageBuffer{image.GetPointer(), image->GetBufferPointer()};
    }
    // The reader reads the whole image into a buffer on huge pages: its
    // output keeps the buffer it is given when it allocates.
    reserveOnHugePages(output, output->GetLargestPossibleRegion().GetNumberOfPixels());
    reader->Update();
    return ImageBuffer{output, output->GetBufferPointer()};
  };
  return typed;
}

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, bool& compressed,
                                   const ReadRequirements& requirements) {
  const TypedRead typed = typedRead<TImage>(fileName);
  const ImageBuffer read = readImageFile(fileName, compressed, requirements, typed);
  // The downcast holds because read and make both create a TImage; the returned pointer takes its
  // reference before `read` drops its own.
  return static_cast<TImage*>(read.image.GetPointer());
}

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, const ReadRequirements& requirements) {
  bool compressed = false;
  return readImage<TImage>(fileName, compressed, requirements);
}

// Compiled once, in ReadImage.cxx.
extern template MaskImage::Pointer readImage<MaskImage>(const char*, bool&,
                                                        const ReadRequirements&);
extern template MaskImage::Pointer readImage<MaskImage>(const char*, const ReadRequirements&);
extern template DistanceImage::Pointer readImage<DistanceImage>(const char*, bool&,
                                                                const ReadRequirements&);
extern template DistanceImage::Pointer readImage<DistanceImage>(const char*,
                                                                const ReadRequirements&);
