#pragma once

#include <cstdint>
#include <string>

#include "ImageIO.h"
#include "Types.h"

// The most memory a run holds at once, in bytes per voxel of the mask, on any
// mask (every voxel a boundary voxel included): the mask, the clean-up's
// compact stack of linear voxel positions, the closing's images and then the
// distance map with its scratch. The read's conversion buffer is counted
// apart, by readImage, while it is alive.
constexpr std::uintmax_t runPeakBytesPerVoxel = 12;

// The run's peak for an image of `size`: runPeakBytesPerVoxel, and the
// distance map's wide scratch on images long enough to need it, which comes
// on top, since the mask and the result are alive beside it.
std::uintmax_t runPeakBytesPerVoxelFor(const MaskImage::SizeType& size);

// The closing's radius: the first voxel spacing less 0.0001.
double closingRadius(const MaskImage::SpacingType& spacing);

// What the run asks of its input before reading any voxel: memory for its
// peak (runPeakBytesPerVoxelFor), a closing kernel within the limit
// (kernelRadius), and none of its voxels in the files that writing
// `outputName` replaces.
ReadRequirements runRequirements(const std::string& outputName);
