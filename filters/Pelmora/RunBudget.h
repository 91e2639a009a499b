#pragma once

#include <cstdint>
#include <string>

#include "SurfaceCleanup.h"
#include "input/ReadImage.h"
#include "raster/Types.h"

// The run's memory is budgeted in two steps, since what the clean-up's stack
// of boundary voxels takes depends on the mask: from a few per cent of the
// mask's voxels on a smooth one to all of them on noise.
//
// Before the read: the most the rest of the run holds at once, in bytes per
// voxel of the mask, beyond what the process holds already (and, under an
// address-space limit, the worker threads' stacks, which the read's check
// counts). The distance map's stage holds the most: the mask and the map, 2 +
// 4 bytes per voxel, and the closing about as much; the boundary scan's marks
// (1/8 byte) come with the mask alone. Measured on bench/makeBenchMask sphere
// and blobs, 256^3 to 512^3:
//  - resident (what a cgroup's limit counts): 4.1-4.8 bytes per voxel beyond
//    the 36 MB the process holds before the read, at the map's stage (peak
//    resident set, reset at each stage), since the map gives the mask's planes
//    back as it fills its own; the closing 2.5-3.6;
//  - address space (what ulimit -v counts): 6.07-6.13 per voxel more for each
//    voxel more (the smallest limit at which 384^3 and 512^3 masks run), the
//    given-back planes still mapped.
// The read's conversion buffer is counted apart, by readImage, while it is
// alive.
constexpr std::uintmax_t runPeakBytesPerVoxel = 5;
constexpr std::uintmax_t runPeakAddressSpacePerVoxel = 7;

// After the boundary scan has counted its voxels, before the stack takes them:
// the stack (cleanupStackRoom below), up to 4.5 bytes per boundary voxel, and
// more if the flips push more than they pop, beside the mask and the scan's
// marks. On noise, where every voxel is a boundary voxel, the scan's stage
// holds 6.3 bytes per voxel resident and 6.6 of address space.

// The run's peak for an image of `size` beside the stack under a resident
// limit: runPeakBytesPerVoxel, and the distance map's wide scratch on images
// long enough to need it, which comes on top, since the mask and the result
// are alive beside it.
std::uintmax_t runPeakBytesPerVoxelFor(const MaskImage::SizeType& size);

// The most a run on an image of `size` may hold resident at once, whatever
// the mask: the larger of the two steps, the second with every voxel a
// boundary voxel. The cohort recipe's memory request (examples/cohort/
// Snakefile, BYTES_PER_VOXEL) must cover it.
std::uintmax_t largestRunBytes(const MaskImage::SizeType& size);

// The closing's radius: the first voxel spacing less 0.0001.
double closingRadius(const MaskImage::SpacingType& spacing);

// What the run asks of its input before reading any voxel: memory for its
// peak beside the stack (runPeakBytesPerVoxelFor; runPeakAddressSpacePerVoxel
// in its place under an address-space limit), a closing kernel within the limit
// (kernelRadius), and none of its voxels in the files that writing
// `outputName` replaces.
ReadRequirements runRequirements(const std::string& outputName);

// The second step of the budget, for the clean-up of `image`, read from
// `fileName`: grants the stack room beyond what it holds as long as what the
// process may use holds it (BoundaryStack::bytesFor), a little more each time
// than it asks, and fails (itk::MemoryAllocationError), naming the file, when
// it cannot have what it must.
StackRoom cleanupStackRoom(const std::string& fileName, const MaskImage& image);
