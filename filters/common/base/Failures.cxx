/*
 * Throws ITK exceptions whose type tells a failed read from a failed write.
 */
#include "Failures.h"

#include <itkImageFileReaderException.h>
#include <itkImageFileWriter.h>

void failRead(const std::string& description) {
  // The recorded file and line are this throw's, not the caller's.
  throw itk::ImageFileReaderException(__FILE__, __LINE__, description.c_str(), "readImage");
}

void failWrite(const std::string& description) {
  throw itk::ImageFileWriterException(__FILE__, __LINE__, description.c_str(), "writeImage");
}
