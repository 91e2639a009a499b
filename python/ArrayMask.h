#pragma once

// A numpy array as the tool's working mask: the same checks the tool makes of
// a file's header before it reads a voxel, and the same conversion of the
// stored labels, from the array's own memory in whatever layout it has.

#include <array>
#include <cstddef>

#include "input/ReadImage.h"
#include "raster/Types.h"

// What the buffer protocol tells of an array of three axes, indexed [z, y, x]
// as the toolkit's image-to-array views are: x is the toolkit's axis 0.
struct ArrayLayout {
  const char* data = nullptr;
  std::array<std::ptrdiff_t, 3> shape{};   // z, y, x
  std::array<std::ptrdiff_t, 3> strides{}; // in bytes, any sign
  char kind = 0;                           // numpy's dtype.kind
  std::size_t itemSize = 0;
  bool byteSwapped = false; // stored in the other byte order than this machine's
};

// The name failures give the mask, where the tool's give the file's.
inline constexpr const char* maskName = "mask";

// Whether maskFromArray converts arrays of this kind and item size: booleans,
// integers and floating point numbers of numpy's sizes.
bool holdsLabelType(char kind, std::size_t itemSize);

// Check an array of `size` voxels (x, y, z) with `spacing` as the tool checks
// a file's header (checkInput and `requirements`, named maskName), and
// throw itk::ExceptionObject where the tool refuses the file: checkMaskHeader
// all but the memory that `requirements` ask for, checkMaskMemory that too, so
// that a caller can tell the two failures apart.
void checkMaskHeader(const MaskImage::SizeType& size, const MaskImage::SpacingType& spacing,
                     const ReadRequirements& requirements);
void checkMaskMemory(const MaskImage::SizeType& size, const MaskImage::SpacingType& spacing,
                     const ReadRequirements& requirements);

// Throws itk::ExceptionObject, with the tool's message for a file's header
// (checkInput, named maskName), unless every component of `spacing` is a
// positive, finite number: the one check of a spacing given to the module,
// whether or not a mask comes with it.
void checkMaskSpacing(const MaskImage::SpacingType& spacing);

// The image's size (x, y, z) of the array.
MaskImage::SizeType maskSize(const ArrayLayout& array);

// A new mask of the array's labels with `spacing`, converted as the tool
// converts labels stored in another type (fractions dropped toward zero), in
// one pass over the array; labels the mask cannot hold are refused with the
// tool's message (refuseLabels). The array must hold a label type
// (holdsLabelType) and have passed checkMaskHeader and checkMaskMemory.
MaskImage::Pointer maskFromArray(const ArrayLayout& array, const MaskImage::SpacingType& spacing);
