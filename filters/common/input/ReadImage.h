#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <itkDataObject.h>
#include <itkImageIOBase.h>

#include "../base/Console.h"

/// \brief What a caller asks of a file before any of its voxels are read.
///
/// The memory its whole use of the image takes, in bytes per voxel, given
/// the header (none: the image alone); a check of its own on the header,
/// which throws to refuse the file; and the files the run will write, none
/// of which the read may take its voxels from.
struct ReadRequirements {
  std::function<std::uintmax_t(const itk::ImageIOBase& io)> peakBytesPerVoxel;
  std::function<void(const itk::ImageIOBase& io, const std::string& fileName)> checkHeader;
  std::vector<std::string> outputFiles;
};

/// \brief Reads a whole image file, in any format the toolkit recognises,
/// into an image of type TImage, or refuses it before reading any voxel.
///
/// The file is described and checked before its voxels are read (its files
/// regular and complete, its geometry finite, the memory there, none of them
/// an output, `requirements`). The header and the voxels are read in a child
/// process where one can be had: a reader that ends the process, as some do
/// on damaged files, ends in a refusal that names the file and says what the
/// reader printed. Every file the description names is the same file, by its
/// identity (device, inode, size, times), from before the header's read to
/// after the voxels': an input replaced meanwhile is refused, never read as
/// one file's geometry with another's voxels. The toolkit converts the stored
/// pixels, except that into an unsigned image every stored component is read
/// as a label: values no label can be are refused, and so is a voxel that the
/// toolkit's reduction of its components to one value would turn into 0
/// although one of them is not. Axes the file lacks get size 1. `compressed`
/// reports the IO object's compression flag. Refusals are
/// itk::ImageFileReaderException, naming the file.
template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, bool& compressed,
                                   const ReadRequirements& requirements = {});

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, const ReadRequirements& requirements = {});

/// \brief The component type a file stores its voxels in, read from its
/// header only.
itk::IOComponentEnum imageComponentType(const char* fileName);

/// \brief The geometry of an image of any type and number of axes.
struct ImageGeometry {
  std::vector<itk::IndexValueType> index;
  std::vector<itk::SizeValueType> size;
  std::vector<double> spacing;
  std::vector<double> origin;
  std::vector<double> direction; // row by row
};

/// \brief An image of any type, and its buffer.
struct ImageBuffer {
  itk::DataObject::Pointer image;
  void* voxels = nullptr;
};

/// \brief The pixel of the image a read fills.
struct PixelKind {
  unsigned int dimension; // of the image
  itk::IOComponentEnum componentType;
  std::size_t bytes;
  // An unsigned scalar: every stored component is read as a label.
  bool labels;
};

/// \brief What readImage does with the image type, handed to the rest of the
/// read (readImageFile).
struct TypedRead {
  PixelKind pixel;
  // Reads the voxels through `io`, whose header has been read and checked.
  std::function<ImageBuffer(itk::ImageIOBase* io)> read;
  // A new image of `geometry`, its buffer uninitialised.
  std::function<ImageBuffer(const ImageGeometry& geometry)> make;
  std::function<ImageGeometry(const itk::DataObject& image)> geometry;
};

/// \brief The part of readImage that does not depend on the image type
/// (ReadImage.cxx): the progress message, the checks, the read in a child
/// process, the pinned files.
ImageBuffer readImageFile(const char* fileName, bool& compressed,
                          const ReadRequirements& requirements, const TypedRead& typed);

/// \brief Whether the typed read takes the stored labels of `io`'s file
/// through readStoredLabels: an unsigned image of a file that stores them in
/// another known type, or in several components.
bool readsStoredLabels(const PixelKind& pixel, const itk::ImageIOBase& io);

/// \brief Reads the stored labels of `io`'s file, every one of them, in their
/// own type, and converts them into `labels`, the buffer of an image of
/// `geometry` of `pixel`, refusing values that type
/// cannot hold. `streaming` is the reader's setting.
void readStoredLabels(itk::ImageIOBase* io, const char* fileName, const PixelKind& pixel,
                      const ImageGeometry& geometry, bool streaming, void* labels);

#include "ReadImage.hxx"
