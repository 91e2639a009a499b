#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <itkNeighborhoodIterator.h>
#include <itkZeroFluxNeumannBoundaryCondition.h>

#include "BoundaryStack.h"
#include "Types.h"

using MaskNeighborhoodIterator =
    itk::NeighborhoodIterator<MaskImage, itk::ZeroFluxNeumannBoundaryCondition<MaskImage>>;

// The 3 x 3 x 3 block around a voxel, by neighbour number
// n = (dx + 1) + 3 (dy + 1) + 9 (dz + 1); 13 is the voxel itself.
constexpr unsigned int BlockSize = 27;
constexpr unsigned int BlockCentre = 13;
using VoxelBlock = std::array<MaskPixel, BlockSize>;
// Bit n set: position n of the block lies inside the image.
using BlockInside = std::uint32_t;
constexpr BlockInside WholeBlockInside = (BlockInside{1} << BlockSize) - 1;

// Both steps work on the raw buffer of the iterator's image, and throw
// itk::ExceptionObject unless the buffer holds the whole image and the
// iterator walks all of it, as it does after a read.

// The memory the stack may take, asked before it grows past what was granted:
// called with the entries it holds and the number it must be able to hold,
// returns the number it may grow to (at least that), or throws when they do
// not fit.
using StackRoom = std::function<std::size_t(std::size_t held, std::size_t needed)>;

// Pushes, in raster order, every voxel that has a differently valued voxel
// among its 26 neighbours inside the image. The scan runs in z slabs on the
// toolkit's threads; the stack comes out the same whatever their number. The
// voxels are counted before the stack takes them: `room`, when given, is
// asked for them first, and its grant is returned.
std::size_t findBoundaryVoxels(MaskNeighborhoodIterator& it, BoundaryStack& stack,
                               const StackRoom& room);
void findBoundaryVoxels(MaskNeighborhoodIterator& it, BoundaryStack& stack);

// Flips loosely attached voxels until the stack is empty, or until the number
// of flips exceeds flipLimit() (only masks with values other than 0 and 1 get
// there); either way the stack is left empty. A voxel on the image's
// outermost layer, never removable, is passed without a read. A flip that
// could take the stack past `granted` entries asks `room` for more first.
// Returns the number of flips.
std::size_t erodePimplesAndDimples(MaskNeighborhoodIterator& it, BoundaryStack& stack,
                                   std::size_t granted, const StackRoom& room);
void erodePimplesAndDimples(MaskNeighborhoodIterator& it, BoundaryStack& stack);

// Whether the centre voxel of `block` holds on to its own value loosely enough
// to be flipped: at most 9 positions of the block (itself included) hold its
// value, and each of them lies within one step of a corner position that is
// inside the image and holds that value. `block` holds the values with
// positions outside the image replaced by the nearest voxel's (zero-flux
// reads); `inside` tells which positions are really in the image. A pure
// function of its arguments, so any way of filling the block (iterator, raw
// buffer, several threads) gets the same decisions.
bool isRemovable(const VoxelBlock& block, BlockInside inside);

// The number of flips the pass may exceed before it gives up, given the number
// of voxels the boundary scan found.
std::size_t flipLimit(std::size_t boundaryVoxels);

// The clean-up as the tool runs it, over the image's requested region: the
// boundary scan, then the flips, the stack's memory asked of `room` (when
// given) before it is taken. The stack and the iterator are freed before it
// returns, so that their memory is back before the next stage. Returns the
// number of flips.
std::size_t cleanSurface(MaskImage* image, const StackRoom& room = {});
