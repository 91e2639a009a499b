#include "ImageIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <itkImageIOFactory.h>

namespace fs = std::filesystem;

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

void rejectDirectory(const char* fileName) {
  std::error_code ignored;
  if (fs::is_directory(fileName, ignored)) {
    const std::string description = std::string(fileName) + " is a directory, not an image file";
    throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), "readImage");
  }
}
