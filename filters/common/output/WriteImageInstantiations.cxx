// The one place where the writing of the tool's image types is compiled;
// WriteImage.hxx declares it extern for the other files that include it.

#include "WriteImage.hxx"

template void writeImage<MaskImage>(MaskImage::Pointer, const char*, bool);
template void writeImage<DistanceImage>(DistanceImage::Pointer, const char*, bool);

// Here, where the toolkit's writer is compiled in already, rather than in
// OutputFiles.cxx, which needs nothing of the toolkit.
void failWrite(const std::string& description) {
  throw itk::ImageFileWriterException(__FILE__, __LINE__, description.c_str(), "writeImage");
}
