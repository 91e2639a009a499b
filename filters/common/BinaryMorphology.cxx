#include "BinaryMorphology.h"

MaskImage::Pointer closeImage(MaskImage::Pointer image, double) { return image; }

MaskImage::Pointer openImage(MaskImage::Pointer image, double) { return image; }
