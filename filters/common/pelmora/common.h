#pragma once

// Pelmora's helper library, as sibling filter tools include it
// (#include <pelmora/common.h>): the image types, verbose, readImage,
// writeImage and imageComponentType, closeImage and openImage. The file
// helpers' templates come with their bodies, so that they read and write any
// itk::Image, with the checks and the staged, whole output of the tool's own
// types (compiled once, in the library).

#include "input/ReadImage.h"
#include "morphology/BinaryMorphology.h"
#include "output/WriteImage.h"
#include "raster/Types.h"
