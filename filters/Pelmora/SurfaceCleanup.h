#pragma once

#include <deque>

#include <itkNeighborhoodIterator.h>
#include <itkZeroFluxNeumannBoundaryCondition.h>

#include "Types.h"

// Voxel indices still to be examined by the clean-up; used as a stack.
using BoundaryStack = std::deque<MaskImage::IndexType>;

using MaskNeighborhoodIterator =
  itk::NeighborhoodIterator<MaskImage, itk::ZeroFluxNeumannBoundaryCondition<MaskImage>>;

// Pushes, in raster order, every voxel that has a differently valued voxel
// among its 26 neighbours inside the image.
void findBoundaryVoxels(MaskNeighborhoodIterator& it, BoundaryStack& stack);

// Flips loosely attached voxels until the stack is empty.
void erodePimplesAndDimples(MaskNeighborhoodIterator& it, BoundaryStack& stack);
