#pragma once

#include <cstdint>
#include <string>

#include <itkImageIOBase.h>

// Checks on an image file whose header the IO object has read, made before
// its voxels are: a file that cannot be read whole must fail here, with a
// message that says why, not come back as an image of garbage.
//  - every axis holds at least one voxel and has a positive, finite spacing;
//  - the image fits in this machine's memory (`outputBytesPerVoxel` for the
//    image being filled, plus the file's own voxels where they are converted);
//  - where the format lets us tell, the file holds all the voxel data that
//    its header announces.
void checkImageFile(itk::ImageIOBase* io, const std::string& fileName,
                    std::uintmax_t outputBytesPerVoxel, bool converted);

// The bytes of voxel data that the file(s) behind `io` hold, or -1 where the
// format does not let us tell (compressed data, several data files).
std::intmax_t storedVoxelBytes(itk::ImageIOBase* io, const std::string& fileName);

// Forces a file's contents to the storage device; throws when the system
// reports that they did not get there.
void syncFile(const std::string& fileName);
