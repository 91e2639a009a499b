#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../base/Failures.h"
#include "InputDescription.h"

// Checks on an image file, made on its description before any voxel is read:
// a file that cannot be read whole, or whose read would harm the run's own
// files, must fail here, with a message that says why, not come back as an
// image of garbage.
//  - every axis holds at least one voxel; the first `imageDimension` axes have
//    a positive, finite spacing, a finite origin and directions that span
//    space; axes past them hold one position only (a second volume would be
//    dropped without a word);
//  - `bytesPerVoxel` times the number of voxels fits in the memory the
//    process may use (usableMemory below), with the stacks of the worker
//    threads under an address-space limit, whose number is fitted to it;
//  - every file the read takes is a regular file (a device or a FIFO would
//    hang the read or feed it anything), none is one of `outputFiles` (by
//    device and inode), and where the encoding lets us count, the files hold
//    all the voxel data that the header announces: raw bytes counted, zlib
//    streams inflated as far as the image needs, text read value by value,
//    each a number its stored type holds.
void checkInput(const InputDescription& description, unsigned int imageDimension,
                std::uintmax_t bytesPerVoxel, const std::vector<std::string>& outputFiles);

// Fails when a file the description names is one of `outputFiles`, by device
// and inode (links of either kind included): the run would replace its input.
void refuseOutputFiles(const InputDescription& description,
                       const std::vector<std::string>& outputFiles);

// Runs `step`, the read and the checks of a header, and turns its running
// out of memory into the refusal of a file that does not fit.
void withinMemory(const std::string& fileName, const std::function<void()>& step);

// Fails unless every file the description names is a regular file.
void checkRegularFiles(const InputDescription& description);

// Fails when what a reader wrote on standard error while it read the voxels
// says it did not read them all (a slice it could not open, a short read,
// bytes it filled with zeros).
void checkReaderReport(const std::string& report, const std::string& fileName);
