#pragma once

#include "Types.h"

// Closing with a ball of `radius` (physical units), on the image surrounded by
// a margin of background, cropped back to the input's region.
MaskImage::Pointer closeImage(MaskImage::Pointer image, double radius);

// Opening with a ball of `radius` (physical units).
MaskImage::Pointer openImage(MaskImage::Pointer image, double radius);
