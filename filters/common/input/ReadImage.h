#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <itkImageIOBase.h>

#include "../base/Console.h"

// What a caller asks of a file before any of its voxels are read: the memory
// its whole use of the image takes, in bytes per voxel, given the header
// (none: the image alone), a check of its own on the header, which throws to
// refuse the file, and the files the run will write, none of which the read
// may take its voxels from.
struct ReadRequirements {
  std::function<std::uintmax_t(const itk::ImageIOBase& io)> peakBytesPerVoxel;
  std::function<void(const itk::ImageIOBase& io, const std::string& fileName)> checkHeader;
  std::vector<std::string> outputFiles;
};

// Reads a whole image file, in any format the toolkit recognises, into an
// image of type TImage, or refuses it before reading any voxel (describeInput,
// checkInput, `requirements`). The header and the voxels are read in a child
// process where one can be had (ReadInChild.h): a reader that ends the
// process, as some do on damaged files, ends in a refusal that names the file
// and says what the reader printed. Every file the description names is
// the same file, by its identity (device, inode, size, times), from before
// the header's read to after the voxels': an input replaced meanwhile is
// refused, never read as one file's geometry with another's voxels. The toolkit converts the stored
// pixels, except that into an unsigned image every stored component is read as a label: values no
// label can be are refused, and so is a voxel that the toolkit's reduction of its components to one
// value would turn into 0 although one of them is not. Axes the file lacks get size 1. `compressed`
// reports the IO object's compression flag.
template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, bool& compressed,
                                   const ReadRequirements& requirements = {});

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, const ReadRequirements& requirements = {});

// The component type a file stores its voxels in, read from its header only.
itk::IOComponentEnum imageComponentType(const char* fileName);

// The templates' bodies are in ReadImage.hxx, which brings in the toolkit's
// reader and every image format with it, the costliest code there is to
// compile; ReadImageInstantiations.cxx compiles them once for the tool's own
// image types (MaskImage, DistanceImage).
