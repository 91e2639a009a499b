#pragma once

// The clean-up's steps as the tests call them: the two steps without a
// memory budget, and the removability rule on a block of values rather than
// on bit sets.

#include <array>
#include <cstdint>

#include "SurfaceCleanup.h"

// The 3 x 3 x 3 block around a voxel, by neighbour number.
using VoxelBlock = std::array<MaskPixel, BlockSize>;

// isRemovable of the block's centre, with `block` holding the values (outside
// positions read as the nearest voxel) and `inside` telling which positions
// are in the image.
inline bool isRemovable(const VoxelBlock& block, BlockInside inside) {
  BlockInside same = 0;
  for (unsigned int n = 0; n < BlockSize; ++n) {
    same |= block[n] == block[BlockCentre] ? BlockInside{1} << n : 0;
  }
  return isRemovable(same, inside);
}

inline void findBoundaryVoxels(MaskNeighborhoodIterator& it, BoundaryStack& stack) {
  findBoundaryVoxels(it, stack, StackRoom());
}

inline void erodePimplesAndDimples(MaskNeighborhoodIterator& it, BoundaryStack& stack) {
  erodePimplesAndDimples(it, stack, SIZE_MAX, StackRoom());
}
