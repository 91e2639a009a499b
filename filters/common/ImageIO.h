#pragma once

#include <iostream>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOBase.h>

// Switches the progress messages of readImage and writeImage.
inline bool verbose = true;

// Reads a whole image file, in any format the toolkit recognises, into an
// image of type TImage. The toolkit converts the stored pixels; axes the file
// lacks get size 1. `compressed` reports the IO object's compression flag.
template <typename TImage>
typename TImage::Pointer readImage(const char* fileName, bool& compressed) {
  if (verbose) {
    std::cout << "Reading <" << fileName << "> ... " << std::flush;
  }
  using ReaderType = itk::ImageFileReader<TImage>;
  auto reader = ReaderType::New();
  reader->SetFileName(fileName);
  reader->Update();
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

// Writes `image` to `fileName`; the file name's ending picks the format.
template <typename TImage>
void writeImage(typename TImage::Pointer image, const char* fileName, bool compress) {
  if (verbose) {
    std::cout << "Writing <" << fileName << "> ... " << std::flush;
  }
  using WriterType = itk::ImageFileWriter<TImage>;
  auto writer = WriterType::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->SetUseCompression(compress);
  writer->Update();
  if (verbose) {
    std::cout << "done" << std::endl;
  }
}

// The component type a file stores its voxels in, read from its header only.
itk::IOComponentEnum imageComponentType(const char* fileName);
