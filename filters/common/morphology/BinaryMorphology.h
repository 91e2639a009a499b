#pragma once

#include <itkBinaryBallStructuringElement.h>

#include "../raster/Types.h"

/// \file
/// Binary closing and opening with a ball, the contract of the morphology
/// room. Both work on one bit per voxel, 64 voxels to a word, the ball taken
/// apart into the rows it covers, each row a shift and an OR (or an AND) per
/// word: the bitmapped method of R. van den Boomgaard and R. van Balen,
/// "Methods for fast morphological image transforms using bitmapped binary
/// images", CVGIP: Graphical Models and Image Processing 54(3), 1992. The
/// closing is the dilation followed by the erosion with the same ball, the
/// opening the other way round (J. Serra, "Image Analysis and Mathematical
/// Morphology", 1982), as the toolkit's BinaryDilateImageFilter and
/// BinaryErodeImageFilter compute them, voxel for voxel.

using BallKernel = itk::BinaryBallStructuringElement<MaskPixel, Dimension>;

// The largest kernel, in cells of its box, that kernelRadius accepts. The
// closing's work per voxel grows with the ball's cells (about half its box):
// the usual [1, 1, 1] ball has 19, and 16384 cells of box allow a first voxel
// spacing up to about 36 times the others ([1, 36, 36], 3 x 73 x 73 cells),
// more anisotropy than any real mask has, at some 500 times the usual work.
// Without a bound a spacing of (1, 0.001, 0.001) asks for [1, 1000, 1000],
// some 10^7 cells for every voxel.
constexpr MaskImage::SizeValueType maxKernelCells = 16384;

/// \brief The ball of `radius` (physical units) in whole voxels per axis,
/// ceil(radius / spacing).
///
/// A quotient in (-1, 0] gives 0 on that axis. Throws itk::ExceptionObject
/// when no kernel can be built: a spacing that is not positive and finite, a
/// radius that is not finite, a quotient of -1 or less, a kernel too large to
/// address, or one whose box holds more than maxKernelCells cells.
MaskImage::SizeType kernelRadius(const MaskImage::SpacingType& spacing, double radius);

/// \brief The background added on every side before closing: one voxel more
/// than the largest kernel radius, so the dilation never reaches the
/// outermost layer.
MaskImage::SizeValueType closingMargin(const MaskImage::SizeType& radius);

/// \brief The ball with the given kernel radius, cell for cell the toolkit's
/// (BinaryBallStructuringElement), built in time linear in its box; announces
/// itself on standard output.
BallKernel createBall(const MaskImage::SizeType& radius);

// Binary dilation and erosion with foreground 1, as the closing and the
// opening use them: outside the image counts as background for the dilation
// and as foreground for the erosion. The dilation sets a voxel to 1 when the
// ball around it meets a 1; the erosion clears a 1 when the ball around it
// meets an in-image voxel that is not 1; every other voxel keeps its value.
// Both need the image's buffer to hold its whole region, share the work among
// the toolkit's worker threads and announce each step on standard output.

/// \brief Closing with a ball of `radius` (physical units), on the image
/// surrounded by a margin of background, cropped back to the input's region.
///
/// At the border it behaves as if the image went on with background. The
/// result starts at index 0 and has the input's size, spacing and direction,
/// and every voxel keeps its physical position (so an input starting at index
/// 0, as every image read from a file does, keeps its origin). An input
/// handed over (std::move) that is the closing's to reuse (isHandedOver,
/// HandedOver.h: nothing else refers to it or its buffer, and the buffer is
/// its own, not memory a caller lent it) becomes the result, in its own
/// buffer; any other input is not changed and the result is a new image.
/// Besides the input and a new result the closing holds one bit per voxel of
/// the image widened by the kernel radius on every side (the dilation's margin
/// as far as the erosion reads it), and for the dilation one more bit per
/// voxel of the image, its rows widened by twice the radius along x, and as
/// many again for each length of the runs the ball's rows make along x but 1
/// (one for the usual [1, 1, 1] ball), so that each row of cells costs the
/// dilation one shift and OR per word.
MaskImage::Pointer closeImage(MaskImage::Pointer image, double radius);

/// \brief Opening with a ball of `radius` (physical units), without a margin:
/// an object lying against the image border is not worn away from that side.
///
/// The result is a new image with the input's region, spacing, origin and
/// direction.
MaskImage::Pointer openImage(MaskImage::Pointer image, double radius);
