#pragma once

#include <cstdint>

#include "raster/Types.h"

/// \brief The exact signed Euclidean distance map of a mask, in voxel steps
/// (the spacing plays no part). Every non-zero voxel is object.
///
/// Method: the separable exact Euclidean distance transform in integer
/// squared distances, one pass per axis, each the lower envelope of the
/// parabolas of the sites the earlier passes kept: C. R. Maurer, R. Qi and
/// V. Raghavan, "A Linear Time Algorithm for Computing Exact Euclidean
/// Distance Transforms of Binary Images in Arbitrary Dimensions", IEEE PAMI
/// 25(2), 2003 (its test of three sites decides which are kept); the envelope
/// read off by a walk along the column, as in P. F. Felzenszwalb and D. P.
/// Huttenlocher, "Distance Transforms of Sampled Functions", Theory of
/// Computing 8, 2012. The transform is taken to the object's outermost layer
/// and signed by the mask.
//  - A background voxel holds its distance to the nearest object voxel.
//  - An object voxel with a background voxel among its 18 face and edge
//    neighbours holds 0 (the object's outermost layer); every other object
//    voxel holds minus its distance to the nearest such layer or background
//    voxel. Positions outside the image are neither object nor background.
// Where the nearest voxel does not exist (no object, or no background) the
// value is +infinity or -infinity.
// The result has the mask's region, spacing, origin and direction.
// Where the processor has AVX2, the column passes work on eight columns at
// once, and on one at a time for the columns left over beside those and
// elsewhere, with the same result.
DistanceImage::Pointer computeSignedDistanceMap(const MaskImage* mask);

// The same map of a mask handed over (std::move): when the mask is the map's
// to reuse (isHandedOver, HandedOver.h: nothing else refers to the image or
// its buffer, and the buffer is its own, not memory a caller lent it), its
// pages are given back to the system as the first pass is done with them,
// and the rest when it ends, so that the map's 4 bytes per voxel take the
// mask's place rather than join it.
DistanceImage::Pointer computeSignedDistanceMap(MaskImage::Pointer&& mask);

// The bytes per voxel the map holds besides the mask and the result, for an
// image of `size`: 0 on usual images, 8 where a squared distance may not fit
// in 31 bits and the map works in 63 bits in a buffer of its own.
std::uintmax_t distanceMapScratchBytesPerVoxel(const MaskImage::SizeType& size);
