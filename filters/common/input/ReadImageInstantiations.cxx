// The one place where the reading of the tool's image types is compiled;
// ReadImage.hxx declares it extern for the other files that include it.

#include "ReadImage.hxx"

template MaskImage::Pointer readImage<MaskImage>(const char*, bool&, const ReadRequirements&);
template MaskImage::Pointer readImage<MaskImage>(const char*, const ReadRequirements&);
template DistanceImage::Pointer readImage<DistanceImage>(const char*, bool&,
                                                         const ReadRequirements&);
template DistanceImage::Pointer readImage<DistanceImage>(const char*, const ReadRequirements&);
