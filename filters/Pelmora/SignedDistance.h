#pragma once

#include <cstdint>

#include "Types.h"

// The exact signed Euclidean distance map of a mask, in voxel steps (the
// spacing plays no part). Every non-zero voxel is object.
//  - A background voxel holds its distance to the nearest object voxel.
//  - An object voxel with a background voxel among its 18 face and edge
//    neighbours holds 0 (the object's outermost layer); every other object
//    voxel holds minus its distance to the nearest such layer or background
//    voxel. Positions outside the image are neither object nor background.
// Where the nearest voxel does not exist (no object, or no background) the
// value is +infinity or -infinity.
// The result has the mask's region, spacing, origin and direction.
// Where the processor allows, the column passes work on eight columns at once;
// `vectorised` false keeps them to plain C++, with the same result (the tests
// compare the two).
DistanceImage::Pointer computeSignedDistanceMap(const MaskImage* mask, bool vectorised = true);

// The same map of a mask handed over (std::move): when the mask is the map's
// to reuse (isHandedOver, HandedOver.h: nothing else refers to the image or
// its buffer, and the buffer is its own, not memory a caller lent it), its
// pages are given back to the system as the first pass is done with them,
// and the rest when it ends, so that the map's 4 bytes per voxel take the
// mask's place rather than join it.
DistanceImage::Pointer computeSignedDistanceMap(MaskImage::Pointer&& mask, bool vectorised = true);

// The bytes per voxel the map holds besides the mask and the result, for an
// image of `size`: 0 on usual images, 8 where a squared distance may not fit
// in 31 bits and the map works in 63 bits in a buffer of its own.
std::uintmax_t distanceMapScratchBytesPerVoxel(const MaskImage::SizeType& size);
