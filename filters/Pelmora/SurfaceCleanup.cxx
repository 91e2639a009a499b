#include "SurfaceCleanup.h"

#include <iostream>

namespace {

constexpr BlockInside bit(unsigned int n) {
  return BlockInside{1} << n;
}

constexpr int offsetAlong(unsigned int n, unsigned int axis) {
  const unsigned int steps[] = {1, 3, 9};
  return static_cast<int>((n / steps[axis]) % 3) - 1;
}

constexpr bool isCorner(unsigned int n) {
  return offsetAlong(n, 0) != 0 && offsetAlong(n, 1) != 0 && offsetAlong(n, 2) != 0;
}

// For every position, the corner positions within one step of it along every
// axis: the corners that may vouch for it.
constexpr std::array<BlockInside, BlockSize> makeUsableCorners() {
  std::array<BlockInside, BlockSize> usable{};
  for (unsigned int n = 0; n < BlockSize; ++n) {
    for (unsigned int c = 0; c < BlockSize; ++c) {
      bool reachable = isCorner(c);
      for (unsigned int axis = 0; axis < 3; ++axis) {
        const int d = offsetAlong(n, axis) - offsetAlong(c, axis);
        reachable = reachable && d >= -1 && d <= 1;
      }
      if (reachable) {
        usable[n] |= bit(c);
      }
    }
  }
  return usable;
}

constexpr std::array<BlockInside, BlockSize> UsableCorners = makeUsableCorners();
constexpr std::array<unsigned int, 8> CornerPositions = {0, 2, 6, 8, 18, 20, 24, 26};

// Reads the block around the iterator's centre; outside positions read the
// nearest voxel (the iterator's zero-flux boundary condition) and are left out
// of `inside`.
void readBlock(const MaskNeighborhoodIterator& it, VoxelBlock& block, BlockInside& inside) {
  inside = 0;
  for (unsigned int n = 0; n < BlockSize; ++n) {
    bool isInside = false;
    block[n] = it.GetPixel(n, isInside);
    inside |= isInside ? bit(n) : 0;
  }
}

void writeProgress(std::uint32_t examined, std::uint32_t changed, std::size_t stackSize) {
  std::cout << "\r\tExamined " << examined << ", changed " << changed << " (stack size "
            << stackSize << ")        ";
}

} // namespace

bool isRemovable(const VoxelBlock& block, BlockInside inside) {
  const MaskPixel value = block[BlockCentre];
  BlockInside sameCorners = 0;
  for (const unsigned int c : CornerPositions) {
    sameCorners |= block[c] == value ? bit(c) : 0;
  }
  sameCorners &= inside;
  // The centre itself needs some same-valued corner.
  if (sameCorners == 0) {
    return false;
  }
  // Neither the count nor the corner test depends on the order of the
  // positions, so memory order serves.
  unsigned int count = 0;
  for (unsigned int n = 0; n < BlockSize; ++n) {
    if (block[n] != value) {
      continue;
    }
    if (++count > 9 || (UsableCorners[n] & sameCorners) == 0) {
      return false;
    }
  }
  return true;
}

// For a mask of 0s and 1s every flip lowers the number of unequal
// 26-neighbour pairs by at least 10: a flipped voxel lies off the outermost
// layer, disagreed with at least 18 of its neighbours and, there being only
// two values, agrees with them afterwards, while it now disagrees with at most
// the 8 that shared its value. Each unequal pair joins two boundary voxels and
// a boundary voxel has at most 26 neighbours, so there are at most 13 unequal
// pairs per boundary voxel, hence at most 1.3 flips per boundary voxel. Twice
// the number of boundary voxels is thus never reached by a 0/1 mask; a mask
// with other values, on which flips may undo one another forever, is stopped
// long before its stack exhausts memory.
std::size_t flipLimit(std::size_t boundaryVoxels) {
  return 2 * boundaryVoxels;
}

void findBoundaryVoxels(MaskNeighborhoodIterator& it, BoundaryStack& stack) {
  std::cout << "Finding all boundary voxels ... " << std::flush;
  for (it.GoToBegin(); !it.IsAtEnd(); ++it) {
    const MaskPixel value = it.GetCenterPixel();
    for (unsigned int n = 0; n < BlockSize; ++n) {
      bool isInside = false;
      const MaskPixel neighbour = it.GetPixel(n, isInside);
      if (isInside && neighbour != value) {
        stack.push_back(it.GetIndex());
        break;
      }
    }
  }
  std::cout << stack.size() << " voxels" << std::endl;
}

void erodePimplesAndDimples(MaskNeighborhoodIterator& it, BoundaryStack& stack) {
  std::cout << "Eroding pimples and dimples ... " << std::endl;
  const std::size_t limit = flipLimit(stack.size());
  std::uint32_t examined = 0;
  std::uint32_t changed = 0;
  VoxelBlock block;
  BlockInside inside = 0;
  while (!stack.empty() && changed <= limit) {
    it.SetLocation(stack.back());
    stack.pop_back();
    ++examined;
    readBlock(it, block, inside);
    if (isRemovable(block, inside)) {
      const MaskPixel value = block[BlockCentre];
      it.SetCenterPixel(value == 0 ? 1 : 0);
      ++changed;
      // Only the centre changed, so the block still holds its neighbours'
      // current values.
      for (unsigned int n = 0; n < BlockSize; ++n) {
        if (n != BlockCentre && (inside & bit(n)) != 0 && block[n] == value) {
          stack.push_back(it.GetIndex(n));
        }
      }
    }
    if (examined % 100 == 0) {
      writeProgress(examined, changed, stack.size());
      std::cout << std::flush;
    }
  }
  writeProgress(examined, changed, stack.size());
  std::cout << std::endl;
  if (changed > limit) {
    std::cout << "Stopped after " << changed
              << " changes: the mask holds values other than 0 and 1; the clean-up does not "
                 "settle on such masks"
              << std::endl;
    stack.clear();
  }
}
