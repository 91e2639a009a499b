#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "raster/RasterGrid.h"

// The distance map's column passes (the lower envelope of parabolas of
// Maurer, Qi and Raghavan 2003, SignedDistance.h) on eight neighbouring columns at once, one
// in each 32-bit lane of the processor's AVX2 vectors. The columns hold 32-bit
// encoded squared distances (DistanceEncoding.h), and each pass gives the
// same values as the one-column lower envelope it stands in for. The passes
// run only where processorHasAvx2() and lanesFit() hold.

bool processorHasAvx2();

// Whether columns of n voxels, whose squared distances are at most `largest`,
// keep every value of the lanes within 31 bits (their products may take 64).
bool lanesFit(RasterCoordinate n, std::int64_t largest);

// A thread's scratch for columns of n voxels whose squared distances are at
// most `largest`; empty for n 0.
struct LaneScratch {
  LaneScratch(RasterCoordinate n, std::int64_t largest);
  std::vector<std::int32_t> links;
  std::vector<std::uint32_t> local;
  int bits;
  // Whether the lanes' products fit in 31 bits, and so their links in one word.
  bool packed;
};

// The columns start at first + k, k below width, each of n voxels `step`
// apart. Both passes take whole strips of eight columns from the left and
// return how many columns they took; the rest are left to the one-column
// pass.

// The pass along a plane's columns, in place.
RasterCoordinate planeLanes(std::uint32_t* first, RasterCoordinate width, RasterCoordinate n,
                            std::ptrdiff_t step, LaneScratch& scratch);

// The last pass, and the signed distances in place (as floats); every squared
// distance is below 2^24.
RasterCoordinate depthLanes(std::uint32_t* first, RasterCoordinate width, RasterCoordinate n,
                            std::ptrdiff_t step, LaneScratch& scratch);
