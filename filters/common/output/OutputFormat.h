#pragma once

// Whether the format a file name picks for writing can hold the image: the
// toolkit's writers of two-dimensional formats write the first slice of a
// larger image and report success (PNG), and the writers of most formats
// refuse a component type only once the file is open. Asked before anything
// is written, so that writeImage refuses such a file with one line and
// leaves nothing behind.

#include <vector>

#include <itkImageIOBase.h>

// Throws itk::ImageFileWriterException, naming the file, the format and what
// it cannot hold, when `io` (the image IO the toolkit picks for writing
// `fileName`, its pixel type set) cannot hold an image of `size` voxels per
// axis: too many axes, or a component type the format does not store.
// Trailing axes of one voxel need no room: a single slice fits a format of
// two axes. The toolkit's own formats are known by their image IO (most of
// them answer SupportsDimension only for two axes, whatever they write); a
// format from a plug-in is asked SupportsDimension, and its component types
// are left to its writer.
void checkOutputFormat(itk::ImageIOBase& io, const char* fileName,
                       const std::vector<itk::SizeValueType>& size);

// The image IO the toolkit's factory picks for writing `fileName`, or null
// where none claims it (the writer then refuses the file itself).
itk::ImageIOBase::Pointer createWriteIO(const char* fileName);
