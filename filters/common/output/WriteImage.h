#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <itkImageIOBase.h>

#include "../base/Console.h"

/// \brief Writes `image` to `fileName`; the file name's ending picks the
/// format.
///
/// The files are staged beside their final place and committed whole (see
/// StagedOutput.h); an earlier output of the same name stays as it was until
/// then, and after any failure. Every file the writer opens lies in the
/// staging directory, whatever the working directory holds. A format that
/// cannot hold the image (too many axes, a component type it does not store)
/// is refused before anything is written. Failures are
/// itk::ImageFileWriterException, naming the file.
template <typename TImage>
void writeImage(typename TImage::Pointer image, const char* fileName, bool compress);

/// \brief What writeImage does whatever the image type (WriteImage.cxx): the
/// progress message, the check of the format (`setPixelType` gives the
/// format's image IO the image's pixel type), the staged set of files, the
/// write itself (`write`, the toolkit's writer of the image's type into the
/// staged name it is given, returning the bytes of voxel data it wrote), the
/// commit, and the clean-up after any failure.
void writeImageFiles(const char* fileName, const std::vector<itk::SizeValueType>& size,
                     const std::function<void(itk::ImageIOBase& io)>& setPixelType,
                     const std::function<std::uintmax_t(const std::string& stagedName)>& write);

#include "WriteImage.hxx"
