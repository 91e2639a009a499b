#pragma once

#include <cstdint>
#include <string>

#include "ImageIO.h"
#include "Types.h"

// The most memory a run holds at once, in bytes per voxel of the mask,
// beyond what the process holds before it reads (and, under an address-space
// limit, the worker threads' stacks, which the read's check counts): the
// mask, the clean-up's stack of boundary voxels, the closing's images, then
// the distance map. Measured on 256^3 and 512^3 masks, a smooth sphere and
// noise of which every other voxel is object (bench/makeBenchMask sphere|noise
// N): resident 6.0-6.3 bytes per voxel (/usr/bin/time -v), address space 5.6
// at 256^3 and between 6 and 7 at 512^3 (the smallest ulimit -v at which each
// runs). The read's conversion buffer is counted apart, by readImage, while
// it is alive. The cohort recipe's memory request
// (examples/cohort/Snakefile, BYTES_PER_VOXEL) is this figure.
constexpr std::uintmax_t runPeakBytesPerVoxel = 7;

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
