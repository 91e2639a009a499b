#pragma once

#include <cstdint>
#include <string>

#include <itkImageIOBase.h>

// Checks on an image file whose header the IO object has read, made before
// its voxels are: a file that cannot be read whole must fail here, with a
// message that says why, not come back as an image of garbage.
//  - every axis holds at least one voxel and has a positive, finite spacing;
//    axes past the first `imageDimension` hold one position only (a second
//    volume would be dropped without a word);
//  - `bytesPerVoxel` times the number of voxels fits in the memory the
//    process may use (usableMemory below);
//  - every data file is a regular file (a device or a FIFO would hang the read
//    or feed it anything), and where the layout lets us count exactly, the
//    files hold all the voxel data that the header announces. Compressed data
//    is inflated only as far as the image needs.
void checkImageFile(itk::ImageIOBase* io, const std::string& fileName, unsigned int imageDimension,
                    std::uintmax_t bytesPerVoxel);

// Fails when what a reader wrote on standard error while it read the voxels
// says it did not read them all (a slice it could not open, a short read,
// bytes it filled with zeros).
void checkReaderReport(const std::string& report, const std::string& fileName);

// The memory this process may use: the smallest of its cgroup's memory limit
// (v2 or v1, the ancestors' included), what its address-space limit leaves
// free, and the machine's physical memory. `source` says which one it is.
struct MemoryLimit {
  std::uintmax_t bytes;
  std::string source;
};
MemoryLimit usableMemory();
