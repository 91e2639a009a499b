#include "ImageIO.h"

#include <string>

#include <itkImageIOFactory.h>

itk::IOComponentEnum imageComponentType(const char* fileName) {
  constexpr const char* location =
      "itk::ImageIOBase::IOComponentType imageComponentType(const char*)";
  if (fileName[0] == '\0') {
    throw itk::ImageFileReaderException(__FILE__, __LINE__, "FileName must be specified", location);
  }
  itk::ImageIOBase::Pointer io =
      itk::ImageIOFactory::CreateImageIO(fileName, itk::IOFileModeEnum::ReadMode);
  if (io.IsNull()) {
    const std::string description =
        std::string(" Could not create IO object for file ") + fileName + "\n";
    throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), location);
  }
  io->SetFileName(fileName);
  io->ReadImageInformation();
  return io->GetComponentType();
}
