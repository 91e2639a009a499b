#pragma once

#include <iostream>
#include <sstream>
#include <string>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOBase.h>

#include "FileChecks.h"
#include "StagedOutput.h"
#include "Types.h"

// Switches the progress messages of readImage and writeImage.
inline bool verbose = true;

// Runs one toolkit step with its standard-error chatter held back: a failure
// is reported once, by the caller, in one line; a step that succeeds passes
// its warnings on.
template <typename Step>
void runQuietly(Step&& step) {
  std::ostringstream chatter;
  std::streambuf* saved = std::cerr.rdbuf(chatter.rdbuf());
  try {
    step();
  } catch (itk::ExceptionObject& e) {
    // What the toolkit printed often says more than its exception does.
    std::cerr.rdbuf(saved);
    if (!chatter.str().empty()) {
      e.SetDescription(std::string(e.GetDescription()) + " (" + chatter.str() + ")");
    }
    throw;
  } catch (...) {
    std::cerr.rdbuf(saved);
    throw;
  }
  std::cerr.rdbuf(saved);
  std::cerr << chatter.str();
}

// Some readers probe a directory noisily; it is never an image file.
void rejectDirectory(const char* fileName);

// Reads a whole image file, in any format the toolkit recognises, into an
// image of type TImage. The toolkit converts the stored pixels; axes the file
// lacks get size 1. `compressed` reports the IO object's compression flag.
template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, bool& compressed) {
  if (verbose) {
    std::cout << "Reading <" << fileName << "> ... " << std::flush;
  }
  using ReaderType = itk::ImageFileReader<TImage>;
  rejectDirectory(fileName);
  auto reader = ReaderType::New();
  reader->SetFileName(fileName);
  runQuietly([&] {
    reader->UpdateOutputInformation();
    itk::ImageIOBase* io = reader->GetImageIO();
    using PixelType = typename TImage::PixelType;
    const bool converted =
        io->GetComponentType() != itk::ImageIOBase::MapPixelType<PixelType>::CType ||
        io->GetNumberOfComponents() != 1;
    checkImageFile(io, fileName, sizeof(PixelType), converted);
    reader->Update();
  });
  if (verbose) {
    std::cout << "done" << std::endl;
  }
  compressed = reader->GetImageIO()->GetUseCompression();
  return reader->GetOutput();
}

template <typename TImage>
typename TImage::Pointer readImage(const char* fileName) {
  bool compressed = false;
  return readImage<TImage>(fileName, compressed);
}

// Writes `image` to `fileName`; the file name's ending picks the format. The
// files are staged beside their final place and committed whole (see
// StagedOutput.h); an earlier output of the same name stays as it was until
// then, and after any failure.
template <typename TImage>
void writeImage(typename TImage::Pointer image, const char* fileName, bool compress) {
  if (verbose) {
    std::cout << "Writing <" << fileName << "> ... " << std::flush;
  }
  StagingDirectory staging = createStagingDirectory(fileName);
  try {
    using WriterType = itk::ImageFileWriter<TImage>;
    auto writer = WriterType::New();
    writer->SetFileName(staging.writeName);
    writer->SetInput(image);
    writer->SetUseCompression(compress);
    try {
      // What the writer printed about a write it did not finish belongs to
      // the failure that the commit then reports.
      runQuietly([&] {
        writer->Update();
        commitStagedFiles(staging, writer->GetImageIO()->GetImageSizeInBytes());
      });
    } catch (itk::ExceptionObject& e) {
      e.SetDescription(withFinalNames(staging, e.GetDescription()));
      throw;
    }
  } catch (...) {
    removeStagingDirectory(staging);
    throw;
  }
  removeStagingDirectory(staging);
  if (verbose) {
    std::cout << "done" << std::endl;
  }
}

// The component type a file stores its voxels in, read from its header only.
itk::IOComponentEnum imageComponentType(const char* fileName);

// The reading and writing of the tool's own image types are compiled once, in
// ImageIOInstantiations.cxx: the toolkit's reader and writer are the costliest
// code to compile, and every file that includes this one would build them anew.
extern template MaskImage::Pointer readImage<MaskImage>(const char*, bool&);
extern template MaskImage::Pointer readImage<MaskImage>(const char*);
extern template DistanceImage::Pointer readImage<DistanceImage>(const char*, bool&);
extern template DistanceImage::Pointer readImage<DistanceImage>(const char*);
extern template void writeImage<MaskImage>(MaskImage::Pointer, const char*, bool);
extern template void writeImage<DistanceImage>(DistanceImage::Pointer, const char*, bool);
