#pragma once

// The clean-up's first implementation, by the toolkit's neighbourhood
// iterator, one iterator read per position: kept as an oracle for the
// raw-buffer paths the tool runs, with the tool's console lines. It also
// walks an iterator over part of the buffer, which the tool refuses.

#include <cstdint>
#include <iostream>

#include "CleanupCounts.h"
#include "CleanupSteps.h"

namespace iteratorCleanup {

// Reads the block around the iterator's centre; outside positions read the
// nearest voxel (the iterator's zero-flux boundary condition) and are left out
// of `inside`.
inline void readBlock(const MaskNeighborhoodIterator& it, VoxelBlock& block, BlockInside& inside) {
  inside = 0;
  for (unsigned int n = 0; n < BlockSize; ++n) {
    bool isInside = false;
    block[n] = it.GetPixel(n, isInside);
    inside |= isInside ? BlockInside{1} << n : 0;
  }
}

inline void findBoundaryVoxels(MaskNeighborhoodIterator& it, BoundaryStack& stack) {
  const MaskImage* image = it.GetImagePointer();
  std::cout << "Finding all boundary voxels ... " << std::flush;
  for (it.GoToBegin(); !it.IsAtEnd(); ++it) {
    const MaskPixel value = it.GetCenterPixel();
    for (unsigned int n = 0; n < BlockSize; ++n) {
      bool isInside = false;
      const MaskPixel neighbour = it.GetPixel(n, isInside);
      if (isInside && neighbour != value) {
        stack.push_back(image->ComputeOffset(it.GetIndex()));
        break;
      }
    }
  }
  std::cout << stack.size() << " voxels" << std::endl;
}

inline void erodePimplesAndDimples(MaskNeighborhoodIterator& it, BoundaryStack& stack) {
  std::cout << "Eroding pimples and dimples ... " << std::endl;
  const std::size_t limit = flipLimit(stack.size());
  std::uint64_t examined = 0;
  std::uint64_t changed = 0;
  const auto progress = [&] {
    std::cout << "\r\tExamined " << examined << ", changed " << changed << " (stack size "
              << stack.size() << ")        ";
  };
  VoxelBlock block;
  BlockInside inside = 0;
  const MaskImage* image = it.GetImagePointer();
  while (!stack.empty() && changed <= limit) {
    const BoundaryPosition position = stack.back();
    stack.pop_back();
    ++examined;
    it.SetLocation(image->ComputeIndex(position));
    readBlock(it, block, inside);
    if (isRemovable(block, inside)) {
      ++changed;
      const MaskPixel value = block[BlockCentre];
      it.SetCenterPixel(value == 0 ? 1 : 0);
      // Only the centre changed, so the block still holds its neighbours'
      // current values.
      for (unsigned int n = 0; n < BlockSize; ++n) {
        if (n != BlockCentre && (inside & (BlockInside{1} << n)) != 0 && block[n] == value) {
          stack.push_back(image->ComputeOffset(it.GetIndex(n)));
        }
      }
    }
    if (examined % 100 == 0) {
      progress();
    }
  }
  progress();
  std::cout << std::endl;
  if (changed > limit) {
    std::cout << "Stopped after " << changed << " changes: " << StopText << std::endl;
  }
  stack = BoundaryStack();
}

} // namespace iteratorCleanup
