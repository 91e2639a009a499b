// The one place where the reading and writing of the tool's image types are
// compiled; ImageIO.hxx declares them extern for the other files that include
// it.

#include "ImageIO.hxx"

template MaskImage::Pointer readImage<MaskImage>(const char*, bool&, const ReadRequirements&);
template MaskImage::Pointer readImage<MaskImage>(const char*, const ReadRequirements&);
template DistanceImage::Pointer readImage<DistanceImage>(const char*, bool&,
                                                         const ReadRequirements&);
template DistanceImage::Pointer readImage<DistanceImage>(const char*, const ReadRequirements&);
template void writeImage<MaskImage>(MaskImage::Pointer, const char*, bool);
template void writeImage<DistanceImage>(DistanceImage::Pointer, const char*, bool);

void failWrite(const std::string& description) {
  throw itk::ImageFileWriterException(__FILE__, __LINE__, description.c_str(), "writeImage");
}
