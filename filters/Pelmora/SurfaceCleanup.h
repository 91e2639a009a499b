#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <itkNeighborhoodIterator.h>
#include <itkZeroFluxNeumannBoundaryCondition.h>

#include "BoundaryStack.h"
#include "raster/Types.h"

using MaskNeighborhoodIterator =
    itk::NeighborhoodIterator<MaskImage, itk::ZeroFluxNeumannBoundaryCondition<MaskImage>>;

// The 3 x 3 x 3 block around a voxel, by neighbour number
// n = (dx + 1) + 3 (dy + 1) + 9 (dz + 1); 13 is the voxel itself.
constexpr unsigned int BlockSize = 27;
constexpr unsigned int BlockCentre = 13;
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

/// \brief What one clean-up did: the boundary voxels it started from, the
/// voxels it examined (a voxel as often as it was popped) and flipped, and
/// whether the flip limit stopped it.
struct CleanupReport {
  std::uint64_t boundaryVoxels = 0;
  std::uint64_t examined = 0;
  std::uint64_t changed = 0;
  bool stopped = false;
};

/// \brief Pushes, in raster order, every voxel that has a differently valued
/// voxel among its 26 neighbours inside the image.
///
/// The scan runs in z slabs on the toolkit's threads; the stack comes out the
/// same whatever their number. Each voxel's 3 x 3 x 3 block is tested by its
/// least and greatest value, each taken separably, over three slices, three
/// lines, then three voxels. The voxels are counted before the stack takes them: `room`, when
/// given, is asked for them first, and its grant is returned.
std::size_t findBoundaryVoxels(MaskNeighborhoodIterator& it, BoundaryStack& stack,
                               const StackRoom& room);

/// \brief Flips loosely attached voxels until the stack is empty, or until
/// the number of flips exceeds flipLimit() (only masks with values other than
/// 0 and 1 get there); either way the stack is left empty.
///
/// A voxel on the image's outermost layer, never removable, is passed without
/// a read. A flip that could take the stack past `granted` entries asks
/// `room` for more first. The report's boundary voxels are the entries the
/// stack held at the start.
CleanupReport erodePimplesAndDimples(MaskNeighborhoodIterator& it, BoundaryStack& stack,
                                     std::size_t granted, const StackRoom& room);

/// \brief The removability rule: whether a voxel holds on to its own value
/// loosely enough to be flipped.
///
/// Bit n of `same` is set when position n of the voxel's 3 x 3 x 3 block
/// (itself included) reads its value, outside positions read as the nearest
/// voxel (zero-flux); bit n of `inside` when position n lies in the image.
/// Removable: at most 9 positions hold the value, and each of them lies within
/// one step of a corner position that is inside the image and holds it.
bool isRemovable(BlockInside same, BlockInside inside);

/// \brief The number of flips the pass may exceed before it gives up, given
/// the number of voxels the boundary scan found.
std::size_t flipLimit(std::size_t boundaryVoxels);

/// \brief The clean-up as the tool runs it, over the image's requested
/// region: the boundary scan, then the flips, the stack's memory asked of
/// `room` (when given) before it is taken.
///
/// The stack and the iterator are freed before it returns, so that their
/// memory is back before the next stage.
CleanupReport cleanSurface(MaskImage* image, const StackRoom& room = {});
